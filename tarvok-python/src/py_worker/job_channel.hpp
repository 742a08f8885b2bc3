#pragma once
// The bounded channel from the scheduler's run loop to the execution pool. Sends never wait (a
// full or closed channel makes the poller hand the job back); the pool's receive waits.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "scheduler/job_result.hpp"
#include "util/notify_signal.hpp"

namespace tarvok::py {

class JobChannel final : public WorkerChannel {
 public:
  explicit JobChannel(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // A sender told there is no room is woken by the space signal like one whose send was refused:
  // the poller asks before it claims, so it never sends into a full channel.
  std::size_t free_places() const override {
    std::lock_guard lock(mu_);
    const std::size_t free = receiver_open_ ? capacity_ - std::min(capacity_, items_.size()) : 0;
    if (free == 0 && receiver_open_) refused_ = true;
    return free;
  }
  SendResult try_send(DispatchedJob job) override {
    return try_send_then(std::move(job), [] {});
  }
  // `on_sent` runs under the channel's lock, so no receiver takes the job before it returns.
  SendResult try_send_then(DispatchedJob job, const std::function<void()>& on_sent) override {
    {
      std::lock_guard lock(mu_);
      if (!receiver_open_ || !sender_open_) return SendResult::Closed;
      if (items_.size() >= capacity_) {
        refused_ = true;
        return SendResult::Full;
      }
      items_.push_back(std::move(job));
      on_sent();
      if (wakes_held_) {
        ++wakes_owed_;
        return SendResult::Sent;
      }
    }
    ready_.notify_one();
    return SendResult::Sent;
  }
  void hold_wakes() override {
    std::lock_guard lock(mu_);
    wakes_held_ = true;
  }
  void release_wakes() override {
    std::size_t owed = 0;
    {
      std::lock_guard lock(mu_);
      wakes_held_ = false;
      owed = std::exchange(wakes_owed_, 0);
    }
    for (; owed > 0; --owed) ready_.notify_one();
  }
  // Waits for a job; none once the sender closed and nothing is left.
  std::optional<DispatchedJob> recv() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty() || !sender_open_; });
    return pop_and_notify(lock);
  }
  std::optional<DispatchedJob> try_recv() {
    std::unique_lock lock(mu_);
    return pop_and_notify(lock);
  }
  // Notified once a channel that refused a send, or reported no room, is half empty again.
  NotifySignal* space_signal() override { return &space_; }
  // The run loop has ended: no more jobs will come.
  void close_sender() {
    {
      std::lock_guard lock(mu_);
      sender_open_ = false;
    }
    ready_.notify_all();
  }
  // The pool takes nothing more: later sends are refused as Closed.
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_open_ = false;
  }

 private:
  std::optional<DispatchedJob> pop_and_notify(std::unique_lock<std::mutex>& lock) {
    std::optional<DispatchedJob> job = pop_locked();
    if (job && refused_ && items_.size() <= capacity_ / 2) {
      refused_ = false;
      lock.unlock();
      space_.notify_one();
    }
    return job;
  }
  std::optional<DispatchedJob> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<DispatchedJob> job(std::move(items_.front()));
    items_.pop_front();
    return job;
  }

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<DispatchedJob> items_;
  std::size_t capacity_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
  mutable bool refused_ = false;
  bool wakes_held_ = false;
  std::size_t wakes_owed_ = 0;  // sends made while wakes were held
  NotifySignal space_;
};

}  // namespace tarvok::py

#pragma once
// What passes between the scheduler and the execution pool: the jobs handed over on the worker
// channel, and one JobResult per attempt on the result channel.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "job/job.hpp"
#include "link/fd_stream.hpp"
#include "util/bounded_channel.hpp"
#include "util/notify_signal.hpp"

namespace tarvok {

// The dispatch an attempt answers: the job's retry_count when it was handed over and the epoch of
// its execution claim. A result carries it so that, once its in-flight entry is gone, it is still
// fenced against the claim it was produced under.
struct DispatchStamp {
  std::int32_t attempt = 0;
  std::optional<std::int64_t> epoch;

  friend bool operator==(const DispatchStamp&, const DispatchStamp&) = default;
};

// A job handed to the execution pool.
struct DispatchedJob {
  Job job;
  std::int64_t epoch = 0;

  DispatchStamp stamp() const { return DispatchStamp{job.retry_count, epoch}; }
};

// The scheduler's end of the bounded channel into the execution pool. Sends never wait.
class WorkerChannel {
 public:
  virtual ~WorkerChannel() = default;
  // The number of sends that would succeed now (a hint: a send may still find the channel full).
  virtual std::size_t free_places() const = 0;
  virtual SendResult try_send(DispatchedJob job) = 0;
  // try_send, and when the job went in, `on_sent` runs before any receiver can take it: what it
  // publishes then precedes everything the job's run publishes. `on_sent` must not block. This
  // default runs it after the send, without that guarantee.
  virtual SendResult try_send_then(DispatchedJob job, const std::function<void()>& on_sent) {
    const SendResult sent = try_send(std::move(job));
    if (sent == SendResult::Sent) on_sent();
    return sent;
  }
  // Notified once a channel that refused a send or reported no free place has room again, so the
  // run loop refills it at once instead of on its next timer; none for a channel that never says so.
  virtual NotifySignal* space_signal() { return nullptr; }
  // From hold_wakes until release_wakes a send wakes no receiver; release_wakes then wakes one
  // waiting receiver for each job sent meanwhile. A pass of several jobs so hands them all over
  // before a woken receiver takes the sender's processor, instead of one wake and one switch per
  // job. The defaults hold nothing back.
  virtual void hold_wakes() {}
  virtual void release_wakes() {}
};

namespace job_result {
struct Success {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  std::int64_t wall_time_ns = 0;
  std::optional<DispatchStamp> dispatch;
};
struct Failure {
  std::string job_id;
  std::string error;
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  std::int32_t retry_count = 0;  // earlier attempts
  std::int32_t max_retries = 0;
  bool should_retry = true;
  bool timed_out = false;
  std::optional<DispatchStamp> dispatch;
};
struct Cancelled {
  std::string job_id;
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  std::optional<DispatchStamp> dispatch;
};
struct Slept {
  std::string job_id;
  std::string task_name;
  std::int64_t wake_at = 0;  // ms since the epoch
  std::int64_t wall_time_ns = 0;
  std::optional<DispatchStamp> dispatch;
};
}  // namespace job_result

using JobResult = std::variant<job_result::Success, job_result::Failure, job_result::Cancelled, job_result::Slept>;

const std::string& result_job_id(const JobResult& result);

// The one channel every execution pool reports on, holding at most `capacity` results (at least
// 1), so results wait for the worker loop in the pool's threads rather than piling up here. Safe
// from any thread; the one receiver calls recv_batch and, when it goes away, close.
class ResultChannel {
 public:
  explicit ResultChannel(std::size_t capacity);

  // Queues `result`, waiting while the channel is full; a receive that makes room or close ends
  // the wait. Sent once queued; Closed once the channel was closed, the result then discarded.
  // Never call it while holding the interpreter lock: the receiver may need that lock to drain.
  SendResult send(JobResult result);
  // Queues `result` only when there is room now: Sent (moved from), Full (left as it was, for a
  // later try) or Closed (left as it was, for the caller to discard).
  SendResult try_send(JobResult& result);
  // Waits up to `timeout` for a first result, then takes every further one already queued; the
  // room it makes wakes waiting senders.
  std::vector<JobResult> recv_batch(std::chrono::microseconds timeout);
  // Ends the channel: wakes a waiting recv_batch (later ones return what is queued without
  // waiting), every waiting sender and room_fd; every later send answers Closed. The receiver calls
  // it when it goes away, so no sender waits for room nobody will make.
  void close();

  // For a sender that must never wait (an event loop): a descriptor that turns readable once a
  // receive makes room after a try_send answered Full, or once the channel closes, so the sender
  // watches it instead of offering again on a timer. Made on the first call (-1 with errno set when
  // it cannot be made); open as long as the channel. Readiness that nobody refused for is possible
  // (a sender whose refusal someone else's offer already ended), never a missed one.
  int room_fd();
  // Makes room_fd unreadable again. Call it before offering the refused results again: a refusal
  // among those offers is then signalled anew by the next receive, however soon it comes.
  void take_room_signal();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;  // a result queued, or closed
  std::condition_variable room_;   // room made, or closed
  std::deque<JobResult> queued_;
  bool closed_ = false;
  UniqueFd room_fd_;          // an eventfd, once room_fd was asked for
  bool room_wanted_ = false;  // a try_send found the channel full since room_fd was last signalled
};

}  // namespace tarvok

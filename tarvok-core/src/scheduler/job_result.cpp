#include "scheduler/job_result.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace tarvok {

const std::string& result_job_id(const JobResult& result) {
  return std::visit([](const auto& r) -> const std::string& { return r.job_id; }, result);
}

ResultChannel::ResultChannel(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

namespace {

// Adds one to the eventfd's counter; it cannot overflow at our rate, and a full counter is readable
// already, so the write's outcome does not matter.
void signal_eventfd(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

SendResult ResultChannel::send(JobResult result) {
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return closed_ || queued_.size() < capacity_; });
    if (closed_) return SendResult::Closed;
    queued_.push_back(std::move(result));
  }
  ready_.notify_one();
  return SendResult::Sent;
}

SendResult ResultChannel::try_send(JobResult& result) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return SendResult::Closed;
    if (queued_.size() >= capacity_) {
      room_wanted_ = true;
      return SendResult::Full;
    }
    queued_.push_back(std::move(result));
  }
  ready_.notify_one();
  return SendResult::Sent;
}

std::vector<JobResult> ResultChannel::recv_batch(std::chrono::microseconds timeout) {
  std::unique_lock lock(mu_);
  ready_.wait_for(lock, timeout, [this] { return !queued_.empty() || closed_; });
  std::vector<JobResult> batch(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
  queued_.clear();
  // Signalled under the lock, so a refusal that comes after this receive is seen by the next one.
  if (!batch.empty() && room_wanted_ && room_fd_) {
    room_wanted_ = false;
    signal_eventfd(room_fd_.get());
  }
  lock.unlock();
  if (!batch.empty()) room_.notify_all();
  return batch;
}

void ResultChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (room_fd_) signal_eventfd(room_fd_.get());
  }
  ready_.notify_all();
  room_.notify_all();
}

int ResultChannel::room_fd() {
  std::lock_guard lock(mu_);
  if (!room_fd_) {
    room_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!room_fd_) return -1;
    // Made after the room or the close it should announce: readable at once.
    if (closed_ || (room_wanted_ && queued_.size() < capacity_)) {
      room_wanted_ = false;
      signal_eventfd(room_fd_.get());
    }
  }
  return room_fd_.get();
}

void ResultChannel::take_room_signal() {
  std::lock_guard lock(mu_);
  if (!room_fd_ || closed_) return;  // a closed channel stays readable: every later offer is let go
  std::uint64_t count = 0;
  (void)!::read(room_fd_.get(), &count, sizeof count);
}

}  // namespace tarvok

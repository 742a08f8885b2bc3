#include "scheduler/job_result.hpp"

#include <utility>

namespace tarvok {

const std::string& result_job_id(const JobResult& result) {
  return std::visit([](const auto& r) -> const std::string& { return r.job_id; }, result);
}

ResultChannel::ResultChannel(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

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
    if (queued_.size() >= capacity_) return SendResult::Full;
    queued_.push_back(std::move(result));
  }
  ready_.notify_one();
  return SendResult::Sent;
}

std::vector<JobResult> ResultChannel::recv_batch(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  ready_.wait_for(lock, timeout, [this] { return !queued_.empty() || closed_; });
  std::vector<JobResult> batch(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
  queued_.clear();
  lock.unlock();
  if (!batch.empty()) room_.notify_all();
  return batch;
}

void ResultChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
}

}  // namespace tarvok

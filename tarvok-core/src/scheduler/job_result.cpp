#include "scheduler/job_result.hpp"

#include <utility>

namespace tarvok {

const std::string& result_job_id(const JobResult& result) {
  return std::visit([](const auto& r) -> const std::string& { return r.job_id; }, result);
}

void ResultChannel::send(JobResult result) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(result));
  }
  ready_.notify_one();
}

std::vector<JobResult> ResultChannel::recv_batch(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  ready_.wait_for(lock, timeout, [this] { return !queued_.empty() || closed_; });
  std::vector<JobResult> batch(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
  queued_.clear();
  return batch;
}

void ResultChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace tarvok

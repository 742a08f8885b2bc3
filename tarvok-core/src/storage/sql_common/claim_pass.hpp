#pragma once
// The shape of a claim pass both SQL backends share: queue by queue until the limit is reached,
// each queue's share claimed by the backend's own step, and the pass turned into the records the
// Storage claims answer. A queue whose step fails after earlier queues claimed or expired jobs
// ends the pass: what the earlier queues did is kept and returned, and the failure logged, so a
// claimed job is never stranded by a later queue's error.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "util/log.hpp"

namespace tarvok {

struct ClaimPass {
  std::vector<Job> jobs;
  std::vector<std::optional<std::int64_t>> epochs;  // filled only when an owner was given
  std::vector<Job> expired;
};

inline bool lifo_for(const LifoQueues& lifo_queues, const std::string& queue) {
  auto it = lifo_queues.find(queue);
  return it != lifo_queues.end() && it->second;
}

// `claim_queue(queue, wanted)` returns Result<ClaimPass> for one queue's share. The error of the
// first queue that fails is the pass's only when nothing was claimed or expired before it.
template <class ClaimQueue>
Result<ClaimPass> claim_queue_by_queue(const std::vector<std::string>& queues, std::size_t limit,
                                       std::string_view log_target, ClaimQueue&& claim_queue) {
  ClaimPass out;
  for (const std::string& queue : queues) {
    if (out.jobs.size() >= limit) break;
    auto claimed = claim_queue(queue, limit - out.jobs.size());
    if (!claimed) {
      if (out.jobs.empty() && out.expired.empty()) return std::unexpected(std::move(claimed).error());
      logf(LogLevel::Warn, log_target, "claiming queue '{}' failed after earlier queues were claimed: {}", queue,
           claimed.error().display());
      break;
    }
    std::move(claimed->jobs.begin(), claimed->jobs.end(), std::back_inserter(out.jobs));
    out.epochs.insert(out.epochs.end(), claimed->epochs.begin(), claimed->epochs.end());
    std::move(claimed->expired.begin(), claimed->expired.end(), std::back_inserter(out.expired));
  }
  return out;
}

inline ClaimedJob claimed_job_of(ClaimPass pass) {
  ClaimedJob out;
  if (!pass.jobs.empty()) out.job = std::move(pass.jobs.front());
  out.expired = std::move(pass.expired);
  return out;
}

inline ClaimedBatch claimed_batch_of(ClaimPass pass) {
  return ClaimedBatch{.jobs = std::move(pass.jobs), .expired = std::move(pass.expired)};
}

// The pass of an owner: one epoch per job.
inline OwnedClaimBatch owned_batch_of(ClaimPass pass) {
  OwnedClaimBatch out;
  out.jobs.reserve(pass.jobs.size());
  for (std::size_t i = 0; i < pass.jobs.size(); ++i)
    out.jobs.push_back(OwnedJob{.job = std::move(pass.jobs[i]), .epoch = pass.epochs[i]});
  out.expired = std::move(pass.expired);
  return out;
}

// One transaction of an expiry sweep: how many expired jobs it closed, and every job it closed,
// each expired one followed by the Pending dependents closed with it.
struct ExpiryPass {
  std::int64_t expired = 0;
  std::vector<Job> closed;
};

// Runs `close_batch()` (Result<ExpiryPass>, one transaction closing at most `batch` expired jobs)
// until a batch comes back short; each non-empty batch's closed jobs go to `report` when given.
// The number of expired jobs closed (their dependents not counted).
template <class CloseBatch>
Result<std::int64_t> expire_in_batches(std::int64_t batch, const ExpiredJobsCallback& report,
                                       CloseBatch&& close_batch) {
  std::int64_t total = 0;
  while (true) {
    ExpiryPass pass = TRY(close_batch());
    total += pass.expired;
    if (!pass.closed.empty() && report) report(std::move(pass.closed));
    if (pass.expired < batch) return total;
  }
}

}  // namespace tarvok

#pragma once
// The claim of ready jobs on Redis: due, unblocked Pending jobs of one queue and namespace moved to
// Running by one script, so schedulers in many processes never take a job twice. The script reads
// the head of queue:<q>:pending (highest priority, then earliest due time) and, when that window
// claims fewer than asked, one more window from a resume position kept per namespace and queue in
// claim_scan:<seg> (wrapping at the end), so due jobs behind blocked, future or other-namespace
// ones are reached within a bounded number of calls. Expired Pending jobs it meets are archived
// Cancelled "expired before execution" with their Pending dependents (redis_close_pending_job).
// There is no newest-first claim on Redis.
#include "storage/redis/backend_only.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "redis_client/script.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

inline constexpr std::size_t kRedisClaimBatch = 8;

// The claim-ready script (process-wide, built on first use).
const RedisScript& claim_ready_script();

// Candidates one script window reads: 4 * max within 100..400.
std::int64_t claim_scan_limit(std::size_t max);

// Claims up to `max` jobs of `queue` for the namespace (absent: the default namespace only). The
// jobs moved to Running (started_at = now) come back even when a later step fails (an expired
// job's archive, a document that does not decode, a guarded move): that failure is logged. A
// failing script is the error. With max 0 nothing is touched.
Result<ClaimedBatch> redis_claim_ready_jobs(const RedisBackend& backend, const std::string& queue, std::int64_t now,
                                            const std::optional<std::string>& ns, std::size_t max);

// redis_claim_ready_jobs that, with an owner, also writes each claimed job's execution claim
// ("<owner>:<now>.<epoch>", indexed in exec_claims:by_time) in the same script, only where the job
// has none: each job comes back with its new epoch, or none when a claim was there.
Result<OwnedClaimBatch> redis_claim_owned_ready_jobs(const RedisBackend& backend, const std::string& queue,
                                                     std::int64_t now, const std::optional<std::string>& ns,
                                                     std::size_t max, const std::optional<std::string>& owner);

// redis_dequeue_batch with the execution claims of `owner` (redis_claim_owned_ready_jobs).
Result<OwnedClaimBatch> redis_claim_owned_queues(const RedisBackend& backend, const std::vector<std::string>& queues,
                                                 std::int64_t now, const std::optional<std::string>& ns,
                                                 std::size_t limit, const std::string& owner);

// At most one job from the first queue that yields one, with the expired jobs of every queue
// visited.
Result<ClaimedJob> redis_dequeue(const RedisBackend& backend, const std::vector<std::string>& queues, std::int64_t now,
                                 const std::optional<std::string>& ns);

// Up to `limit` jobs, the budget spent greedily in queue order. Once anything was claimed or
// expired, a failing later queue is logged and the jobs so far are returned.
Result<ClaimedBatch> redis_dequeue_batch(const RedisBackend& backend, const std::vector<std::string>& queues,
                                         std::int64_t now, const std::optional<std::string>& ns, std::size_t limit);

}  // namespace tarvok

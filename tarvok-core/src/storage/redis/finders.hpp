#pragma once
// The scans of the maintenance tick on Redis: running jobs past their time-out, running jobs whose
// execution claim belongs to an owner that is gone (both only read), and the expiry of pending jobs
// past expires_at (each archived as Cancelled "expired"). Each scan reads a whole status set and
// loads every member's document with its own GET; a missing document is skipped, one that does not
// decode ends the scan with the decoder's error.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// Running jobs of the namespace (when given) with started_at + timeout_ms below `now`, without
// payload. A timeout of 0 or below never runs out, nor does a deadline past the end of the 64-bit
// range. The flag is true when the job's claim_settle:<id> deadline has passed; a deadline still
// ahead keeps the job out.
Result<std::vector<std::pair<Job, bool>>> redis_find_timed_out_jobs(const RedisBackend& backend, std::int64_t now,
                                                                    const std::optional<std::string>& ns);

// Running jobs whose execution claim's owner (the claim text before its last ':') is none of
// `live_owners`, with that owner. A job without a claim is no orphan; no live owner, no finding.
Result<std::vector<std::pair<Job, std::string>>> redis_find_orphaned_jobs(const RedisBackend& backend,
                                                                          const std::vector<std::string>& live_owners,
                                                                          const std::optional<std::string>& ns);

// Archives every Pending job with expires_at below `now` as Cancelled "expired" (completed_at
// now), each only while it is still Pending at its commit: a job claimed meanwhile keeps running.
// With `report`, the closed jobs reach it in batches of at most 500, on this thread; the batch under
// way when an error ends the scan is not handed over. The number expired.
Result<std::int64_t> redis_expire_pending_jobs(const RedisBackend& backend, std::int64_t now,
                                               const ExpiredJobsCallback& report = {});

}  // namespace tarvok

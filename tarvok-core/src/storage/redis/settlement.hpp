#pragma once
// Moves of a live Redis job back to Pending without finishing it (retry settle, reschedule,
// operator requeue) and the progress write. Each reads the document under WATCH and commits in one
// MULTI/EXEC, so a change made by another writer meanwhile is never overwritten: the plan runs again
// on the new document.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "job/core_error.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// Only while the job is Running in `attempt` (its retry_count; of `ns` when given): back to Pending
// at `retry_at`, retry_count + 1 (saturating at 2147483647), started_at, completed_at and error
// cleared, its execution claim removed. JobNotFound otherwise, nothing written, so a late result
// of an attempt that was reaped or re-claimed changes nothing. With `identity`, also only while that
// claim holds the job, checked in the same commit: ClaimLost otherwise, nothing written.
Result<void> redis_settle_retry(const RedisBackend& backend, const std::string& job_id, std::int64_t retry_at,
                                const std::optional<std::string>& ns, std::int32_t attempt,
                                const std::optional<ClaimIdentity>& identity = std::nullopt);

// The same guard: back to Pending at `scheduled_at` with retry_count and the execution claim kept
// (the caller clears the claim). JobNotFound otherwise.
Result<void> redis_reschedule_job(const RedisBackend& backend, const std::string& job_id, std::int64_t scheduled_at,
                                  const std::optional<std::string>& ns, std::int32_t attempt);

// True when a Running job went back to Pending at `now`: its run fields cleared, its cancel request
// withdrawn, its execution claim removed, its debounce entry back. False, nothing written, for any
// other job.
// Restarts the attempt's clock at `now` only while the job is Running in `attempt` with the listed
// started_at, checked and written in one watched commit: true for the one caller that won it.
Result<bool> redis_take_timed_out_attempt(const RedisBackend& backend, const std::string& job_id, std::int32_t attempt,
                                          std::int64_t started_at, std::int64_t now);
Result<bool> redis_requeue_job(const RedisBackend& backend, const std::string& job_id, std::int64_t now);

// Sets the live job's progress. StepUnavailable "progress must be between 0 and 100" before any
// read; JobNotFound for a job not live (in `ns` when given). Only the progress changes.
Result<void> redis_update_progress(const RedisBackend& backend, const std::string& job_id, std::int32_t progress,
                                   const std::optional<std::string>& ns);

}  // namespace tarvok

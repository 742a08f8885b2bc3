#pragma once
// Job errors on Redis: job_errors:<job_id> is a list of JobError documents, one per failed attempt
// in the order recorded, kept apart from the job so the history survives retries. No expiry: the
// retention purge removes old records, the purge of an archived job its whole list.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job_error.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// Appends one record (new id, failed_at now). With `ns`, a job not found in that namespace records
// nothing and answers ok.
Result<void> redis_record_job_error(const RedisBackend& backend, const std::string& job_id, std::int32_t attempt,
                                    const std::string& error, const std::optional<std::string>& ns);

// The job's records by attempt, records of one attempt in the order recorded; empty for a job not
// found in `ns` when given. One record that does not decode fails the call (Json).
Result<std::vector<JobError>> redis_get_job_errors(const RedisBackend& backend, const std::string& job_id,
                                                   const std::optional<std::string>& ns);

// Removes every record failed before `cutoff` (and every element that does not decode) from every
// job_errors: list under the prefix; the records removed (undecodable ones not counted). Only the
// texts read are removed (LREM), so a record pushed meanwhile is kept.
Result<std::uint64_t> redis_purge_job_errors(const RedisBackend& backend, std::int64_t cutoff);

// What redis_purge_job_errors with that cut-off would count, without writing.
Result<std::uint64_t> redis_count_job_errors_before(const RedisBackend& backend, std::int64_t cutoff);

}  // namespace tarvok

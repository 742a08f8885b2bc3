#pragma once
// The claim on a timed-out attempt that several reaping schedulers race for.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <string>

#include "job/core_error.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// Restarts the attempt's clock at `now` only while the job is still Running in that attempt
// (retry_count = attempt, started_at = the value the caller listed, a positive timeout): true for
// the one caller that won the attempt and may settle it. Every other reaper, and a reaper whose
// listing is older than a settle or a re-claim of the job, gets false and leaves the job alone.
Result<bool> sqlite_take_timed_out_attempt(const SqliteStorage& storage, const std::string& job_id,
                                           std::int32_t attempt, std::int64_t started_at, std::int64_t now);

}  // namespace tarvok

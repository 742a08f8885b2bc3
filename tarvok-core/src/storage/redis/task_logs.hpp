#pragma once
// Task log lines on Redis: log:<id> holds the line as JSON, indexed by logged_at in
// logs:by_job:<job id> and logs:all. Writes are plain pipelines (a failure midway can leave a line
// without its index entries); reads skip index entries whose line is gone and fail on the first
// line that does not decode. Lines come back without their namespace. Nothing expires on its own:
// old lines leave only through the purge.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/task_records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

Result<void> redis_write_task_log(const RedisBackend& backend, const std::string& job_id, const std::string& task_name,
                                  const std::string& level, const std::string& message,
                                  const std::optional<std::string>& extra, const std::optional<std::string>& ns);

// The job's lines, oldest first; with a namespace only lines written in it.
Result<std::vector<LogEntry>> redis_get_task_logs(const RedisBackend& backend, const std::string& job_id,
                                                  const std::optional<std::string>& ns);

// Lines logged at or after `since` matching every given filter, newest first; a limit of 0 gives
// none without a connection, a negative one no limit.
Result<std::vector<LogEntry>> redis_query_task_logs(const RedisBackend& backend,
                                                    const std::optional<std::string>& task_name,
                                                    const std::optional<std::string>& level, std::int64_t since,
                                                    std::int64_t limit, const std::optional<std::string>& ns);

// Deletes every line logged at or before `cutoff`, in batches of 500; an undecodable line goes too
// (its logs:by_job entry stays). The number of ids removed.
Result<std::uint64_t> redis_purge_task_logs(const RedisBackend& backend, std::int64_t cutoff);

// What the purge would remove: the lines logged at or before `cutoff`.
Result<std::int64_t> redis_count_task_logs_before(const RedisBackend& backend, std::int64_t cutoff);

}  // namespace tarvok

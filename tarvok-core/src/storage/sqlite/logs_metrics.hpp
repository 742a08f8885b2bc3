#pragma once
// Task log lines (task_logs) and per-attempt metrics (task_metrics) on SQLite. An absent namespace
// means no namespace filter in the reads.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/task_records.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

Result<void> sqlite_write_task_log(const SqliteStorage& storage, const std::string& job_id,
                                   const std::string& task_name, const std::string& level, const std::string& message,
                                   const std::optional<std::string>& extra,
                                   const std::optional<std::string>& namespace_name);
// One job's lines, oldest first.
Result<std::vector<LogEntry>> sqlite_get_task_logs(const SqliteStorage& storage, const std::string& job_id,
                                                   const std::optional<std::string>& namespace_name);
// Lines logged at or after `since`, newest first, at most `limit`.
Result<std::vector<LogEntry>> sqlite_query_task_logs(const SqliteStorage& storage,
                                                     const std::optional<std::string>& task_name,
                                                     const std::optional<std::string>& level, std::int64_t since,
                                                     std::int64_t limit,
                                                     const std::optional<std::string>& namespace_name);

Result<void> sqlite_record_metric(const SqliteStorage& storage, const std::string& task_name, const std::string& job_id,
                                  std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                                  const std::optional<std::string>& namespace_name);
// Metrics recorded at or after `since`, newest first.
Result<std::vector<MetricEntry>> sqlite_get_metrics(const SqliteStorage& storage,
                                                    const std::optional<std::string>& task_name, std::int64_t since,
                                                    const std::optional<std::string>& namespace_name);

}  // namespace tarvok

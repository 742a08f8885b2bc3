#include "storage/sqlite/logs_metrics.hpp"

#include "storage/sql/statements/history.hpp"
#include "storage/sql_common/admin_ops.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

Result<void> sqlite_write_task_log(const SqliteStorage& storage, const std::string& job_id,
                                   const std::string& task_name, const std::string& level, const std::string& message,
                                   const std::optional<std::string>& extra,
                                   const std::optional<std::string>& namespace_name) {
  return admin::write_task_log(SqliteSide{storage}, job_id, task_name, level, message, extra, namespace_name);
}

Result<std::vector<LogEntry>> sqlite_get_task_logs(const SqliteStorage& storage, const std::string& job_id,
                                                   const std::optional<std::string>& namespace_name) {
  return admin::get_task_logs(SqliteSide{storage}, job_id, namespace_name);
}

Result<std::vector<LogEntry>> sqlite_query_task_logs(const SqliteStorage& storage,
                                                     const std::optional<std::string>& task_name,
                                                     const std::optional<std::string>& level, std::int64_t since,
                                                     std::int64_t limit,
                                                     const std::optional<std::string>& namespace_name) {
  return admin::query_task_logs(SqliteSide{storage}, task_name, level, since, limit, namespace_name);
}

Result<void> sqlite_record_metric(const SqliteStorage& storage, const std::string& task_name, const std::string& job_id,
                                  std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                                  const std::optional<std::string>& namespace_name) {
  const MetricEntry metric{new_uuid_v7(), task_name, job_id,   wall_time_ns,
                           memory_bytes,  succeeded, now_ms(), namespace_name};
  return admin::execute_once(SqliteSide{storage}, sql::insert_task_metrics(SqlDialect::Sqlite, metric));
}

Result<std::vector<MetricEntry>> sqlite_get_metrics(const SqliteStorage& storage,
                                                    const std::optional<std::string>& task_name, std::int64_t since,
                                                    const std::optional<std::string>& namespace_name) {
  return admin::get_metrics(SqliteSide{storage}, task_name, since, namespace_name);
}

}  // namespace tarvok

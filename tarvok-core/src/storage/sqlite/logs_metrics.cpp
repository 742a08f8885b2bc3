#include "storage/sqlite/logs_metrics.hpp"

#include "storage/sql/statements/history.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {
constexpr SqlDialect kDialect = SqlDialect::Sqlite;

Result<void> execute(const SqliteStorage& storage, const sql::Rendered& statement) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<void> {
    TRY(sql::sqlite_execute(conn, statement));
    return {};
  });
}

Result<std::vector<LogEntry>> query_logs(const SqliteStorage& storage, const sql::Rendered& statement) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_query_rows<LogEntry>(conn, statement,
                                            [](sql::SqliteRowReader& r) { return sql::read_log_entry(r); });
  });
}
}  // namespace

Result<void> sqlite_write_task_log(const SqliteStorage& storage, const std::string& job_id,
                                   const std::string& task_name, const std::string& level, const std::string& message,
                                   const std::optional<std::string>& extra,
                                   const std::optional<std::string>& namespace_name) {
  const LogEntry line{new_uuid_v7(), job_id, task_name, level, message, extra, now_ms(), namespace_name};
  return execute(storage, sql::insert_task_logs(kDialect, line));
}

Result<std::vector<LogEntry>> sqlite_get_task_logs(const SqliteStorage& storage, const std::string& job_id,
                                                   const std::optional<std::string>& namespace_name) {
  return query_logs(storage, sql::select_task_logs_by_job(kDialect, job_id, namespace_name));
}

Result<std::vector<LogEntry>> sqlite_query_task_logs(const SqliteStorage& storage,
                                                     const std::optional<std::string>& task_name,
                                                     const std::optional<std::string>& level, std::int64_t since,
                                                     std::int64_t limit,
                                                     const std::optional<std::string>& namespace_name) {
  return query_logs(storage, sql::select_task_logs_since(kDialect, since, task_name, level, namespace_name, limit));
}

Result<void> sqlite_record_metric(const SqliteStorage& storage, const std::string& task_name, const std::string& job_id,
                                  std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                                  const std::optional<std::string>& namespace_name) {
  const MetricEntry metric{new_uuid_v7(), task_name, job_id,   wall_time_ns,
                           memory_bytes,  succeeded, now_ms(), namespace_name};
  return execute(storage, sql::insert_task_metrics(kDialect, metric));
}

Result<std::vector<MetricEntry>> sqlite_get_metrics(const SqliteStorage& storage,
                                                    const std::optional<std::string>& task_name, std::int64_t since,
                                                    const std::optional<std::string>& namespace_name) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_query_rows<MetricEntry>(
        conn, sql::select_task_metrics_since(kDialect, since, task_name, namespace_name),
        [](sql::SqliteRowReader& r) { return sql::read_metric_entry(r); });
  });
}

}  // namespace tarvok

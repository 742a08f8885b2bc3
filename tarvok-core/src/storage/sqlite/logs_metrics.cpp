/*
 * Records one task_metrics row by filling a MetricEntry and passing its insert statement to the
 * shared admin code through SqliteSide.
 */
#include "storage/sqlite/logs_metrics.hpp"

#include "storage/sql/statements/history.hpp"
#include "storage/sql_common/admin_ops.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

Result<void> sqlite_record_metric(const SqliteStorage& storage, const std::string& task_name, const std::string& job_id,
                                  std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                                  const std::optional<std::string>& namespace_name) {
  // The fields are filled by position, and wall time and memory are both 64-bit integers, so
  // swapping them would still compile. The id is new on each call.
  const MetricEntry metric{new_uuid_v7(), task_name, job_id,   wall_time_ns,
                           memory_bytes,  succeeded, now_ms(), namespace_name};
  return admin::execute_once(SqliteSide{storage}, sql::insert_task_metrics(SqlDialect::Sqlite, metric));
}

}  // namespace tarvok

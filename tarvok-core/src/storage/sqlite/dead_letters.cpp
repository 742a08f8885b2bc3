#include "storage/sqlite/dead_letters.hpp"

#include "storage/enqueue_helpers.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql_common/admin_ops.hpp"
#include "storage/sql_common/retention_ops.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {
constexpr SqlDialect kDialect = SqlDialect::Sqlite;
}  // namespace

Result<std::string> sqlite_retry_dead(const SqliteStorage& storage, const std::string& dead_id,
                                      const std::optional<std::string>& namespace_name) {
  return admin::retry_dead(SqliteSide{storage}, dead_id, namespace_name);
}

Result<bool> sqlite_delete_dead(const SqliteStorage& storage, const std::string& dead_id,
                                const std::optional<std::string>& namespace_name) {
  return admin::delete_dead(SqliteSide{storage}, dead_id, namespace_name);
}

Result<std::int64_t> sqlite_purge_dead_by_task(const SqliteStorage& storage, const std::string& task_name,
                                               const std::optional<std::string>& namespace_name) {
  return admin::purge_dead_by_task(SqliteSide{storage}, task_name, namespace_name);
}

Result<std::vector<DeadJobEntry>> sqlite_dead_letters(const SqliteStorage& storage, std::int64_t limit,
                                                      std::int64_t offset,
                                                      const std::optional<std::string>& namespace_name) {
  return admin::dead_letters(SqliteSide{storage}, limit, offset, namespace_name);
}

Result<std::vector<DeadJobEntry>> sqlite_dead_letters_by_task(const SqliteStorage& storage,
                                                              const std::string& task_name, std::int64_t limit,
                                                              std::int64_t offset,
                                                              const std::optional<std::string>& namespace_name) {
  return admin::dead_letters_by_task(SqliteSide{storage}, task_name, limit, offset, namespace_name);
}

Result<std::vector<DeadJobEntry>> sqlite_dead_letters_after(const SqliteStorage& storage,
                                                            const std::optional<std::string>& queue,
                                                            const std::optional<std::string>& task_name,
                                                            std::int64_t limit,
                                                            const std::optional<sql::DeadLetterCursor>& cursor,
                                                            const std::optional<std::string>& namespace_name) {
  return admin::dead_letters_after(SqliteSide{storage}, queue, task_name, limit, cursor, namespace_name);
}

Result<std::vector<DeadJobEntry>> sqlite_list_dead_for_auto_retry(const SqliteStorage& storage, std::int64_t cutoff,
                                                                  std::int32_t max_dlq_retries,
                                                                  const std::optional<std::string>& namespace_name,
                                                                  std::vector<std::string> queues, std::int64_t limit) {
  return admin::list_dead_for_auto_retry(SqliteSide{storage}, cutoff, max_dlq_retries, namespace_name,
                                         std::move(queues), limit);
}

Result<std::uint64_t> sqlite_trim_dead_over(const SqliteStorage& storage,
                                            const std::optional<std::string>& namespace_name, std::int64_t max_rows) {
  return retention::trim_dead_over(SqliteSide{storage}, namespace_name, max_rows);
}

Result<void> sqlite_record_shed_jobs(const SqliteStorage& storage, const std::vector<Job>& jobs,
                                     const std::string& metadata) {
  TRY(check_shed_reasons(jobs));
  const std::int64_t now = now_ms();
  return run_in_immediate_transaction(
      storage, [&](SqliteConnection& conn) { return sqlite_record_shed_jobs_tx(conn, jobs, metadata, now); });
}

Result<void> sqlite_record_shed_jobs_tx(SqliteConnection& conn, const std::vector<Job>& jobs,
                                        const std::string& metadata, std::int64_t now) {
  TRY(check_shed_reasons(jobs));
  for (const Job& job : jobs) {
    Job copy = job;
    copy.unique_key.reset();
    copy.debounce_key.reset();
    TRY(sql::sqlite_execute(conn, sql::insert_jobs(kDialect, copy, topic_origin_from_notes(copy.notes))));
    TRY(sqlite_move_job_to_dead_letter(conn, copy, *copy.error, metadata, true, now));
  }
  return {};
}

}  // namespace tarvok

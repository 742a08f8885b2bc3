#include "storage/sqlite/purge.hpp"

#include <vector>

#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/job_error_writes.hpp"
#include "storage/sql_common/purge.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Sqlite;

// One batch: the ids `select` finds, deleted by `remove(conn, ids)`, in one BEGIN IMMEDIATE.
template <class Remove>
Result<std::int64_t> id_batch(const SqliteStorage& storage, const sql::Rendered& select, Remove&& remove) {
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<std::int64_t> {
    std::vector<std::string> ids = TRY(sqlite_query_texts(conn, select));
    if (ids.empty()) return 0;
    return remove(conn, std::move(ids));
  });
}

Result<std::int64_t> delete_dead(SqliteConnection& conn, std::vector<std::string> ids) {
  return sql::sqlite_execute(conn, sql::delete_dead_letter_by_ids(kDialect, std::move(ids)));
}

auto delete_archived(bool with_history) {
  return [with_history](SqliteConnection& conn, std::vector<std::string> ids) {
    return sqlite_delete_archived_jobs(conn, ids, with_history);
  };
}

}  // namespace

Result<std::int64_t> sqlite_purge_dead_batch(const SqliteStorage& storage,
                                             const std::optional<std::string>& namespace_name, std::int64_t cutoff) {
  return id_batch(storage, sql::select_dead_letter_ids_failed_before(kDialect, cutoff, namespace_name, kPurgeBatchRows),
                  delete_dead);
}

Result<std::int64_t> sqlite_purge_dead_before_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return id_batch(storage, sql::select_dead_letter_ids_no_ttl_before(kDialect, cutoff, kPurgeBatchRows), delete_dead);
}

Result<std::int64_t> sqlite_purge_dead_ttl_batch(const SqliteStorage& storage, std::int64_t now) {
  return id_batch(storage, sql::select_dead_letter_ids_ttl_expired(kDialect, now, kPurgeBatchRows), delete_dead);
}

Result<std::int64_t> sqlite_trim_dead_batch(const SqliteStorage& storage,
                                            const std::optional<std::string>& namespace_name, std::int64_t limit) {
  return id_batch(storage, sql::select_dead_letter_ids_oldest_in_namespace(kDialect, namespace_name, limit),
                  delete_dead);
}

Result<std::int64_t> sqlite_purge_completed_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return id_batch(storage,
                  sql::select_archived_ids_by_status_before(kDialect, static_cast<std::int32_t>(JobStatus::Complete),
                                                            cutoff, kPurgeBatchRows),
                  delete_archived(true));
}

Result<std::int64_t> sqlite_purge_completed_before_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return id_batch(storage, sql::select_archived_ids_no_ttl_before(kDialect, cutoff, kPurgeBatchRows),
                  delete_archived(false));
}

Result<std::int64_t> sqlite_purge_completed_ttl_batch(const SqliteStorage& storage, std::int64_t now) {
  return id_batch(storage, sql::select_archived_ids_ttl_expired(kDialect, now, kPurgeBatchRows),
                  delete_archived(false));
}

Result<std::int64_t> sqlite_trim_archived_batch(const SqliteStorage& storage,
                                                const std::optional<std::string>& namespace_name, std::int64_t limit) {
  return id_batch(storage, sql::select_archived_ids_oldest(kDialect, namespace_name, limit), delete_archived(false));
}

Result<std::int64_t> sqlite_purge_task_logs_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return id_batch(storage, sql::select_task_log_ids_before(kDialect, cutoff, kPurgeBatchRows),
                  [](SqliteConnection& conn, std::vector<std::string> ids) {
                    return sql::sqlite_execute(conn, sql::delete_task_logs_by_ids(kDialect, std::move(ids)));
                  });
}

Result<std::int64_t> sqlite_purge_metrics_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return id_batch(storage, sql::select_task_metric_ids_before(kDialect, cutoff, kPurgeBatchRows),
                  [](SqliteConnection& conn, std::vector<std::string> ids) {
                    return sql::sqlite_execute(conn, sql::delete_task_metrics_by_ids(kDialect, std::move(ids)));
                  });
}

Result<std::int64_t> sqlite_purge_job_errors_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return id_batch(storage, sql::select_job_error_ids_before(kDialect, cutoff, kPurgeBatchRows),
                  [](SqliteConnection& conn, std::vector<std::string> ids) {
                    return sql::sqlite_execute(conn, sql::delete_job_errors_by_ids(kDialect, std::move(ids)));
                  });
}

Result<std::int64_t> sqlite_purge_audit_batch(const SqliteStorage& storage, const std::string& namespace_name,
                                              std::int64_t cutoff, const std::optional<std::string>& access) {
  return id_batch(storage, sql::select_audit_log_ids_before(kDialect, namespace_name, cutoff, access, kPurgeBatchRows),
                  [](SqliteConnection& conn, std::vector<std::string> ids) {
                    return sql::sqlite_execute(conn, sql::delete_audit_log_by_ids(kDialect, std::move(ids)));
                  });
}

Result<std::uint64_t> sqlite_purge_dead(const SqliteStorage& storage, const std::optional<std::string>& namespace_name,
                                        std::int64_t cutoff) {
  return purge_in_batches([&] { return sqlite_purge_dead_batch(storage, namespace_name, cutoff); });
}

Result<std::uint64_t> sqlite_purge_completed(const SqliteStorage& storage, std::int64_t cutoff) {
  return purge_in_batches([&] { return sqlite_purge_completed_batch(storage, cutoff); });
}

Result<std::uint64_t> sqlite_purge_task_logs(const SqliteStorage& storage, std::int64_t cutoff) {
  return purge_in_batches([&] { return sqlite_purge_task_logs_batch(storage, cutoff); });
}

Result<std::uint64_t> sqlite_purge_metrics(const SqliteStorage& storage, std::int64_t cutoff) {
  return purge_in_batches([&] { return sqlite_purge_metrics_batch(storage, cutoff); });
}

Result<std::uint64_t> sqlite_purge_job_errors(const SqliteStorage& storage, std::int64_t cutoff) {
  return purge_in_batches([&] { return sqlite_purge_job_errors_batch(storage, cutoff); });
}

Result<std::uint64_t> sqlite_purge_audit_log_in_batches(const SqliteStorage& storage, const std::string& namespace_name,
                                                        std::int64_t cutoff, const std::optional<std::string>& access) {
  return purge_in_batches([&] { return sqlite_purge_audit_batch(storage, namespace_name, cutoff, access); });
}

Result<std::uint64_t> sqlite_trim_dead_over_in_batches(const SqliteStorage& storage, std::int64_t excess,
                                                       const std::optional<std::string>& namespace_name) {
  return trim_in_batches(excess,
                         [&](std::int64_t limit) { return sqlite_trim_dead_batch(storage, namespace_name, limit); });
}

Result<std::uint64_t> sqlite_trim_archived_over_in_batches(const SqliteStorage& storage, std::int64_t excess,
                                                           const std::optional<std::string>& namespace_name) {
  return trim_in_batches(
      excess, [&](std::int64_t limit) { return sqlite_trim_archived_batch(storage, namespace_name, limit); });
}

Result<std::uint64_t> sqlite_purge_dead_with_ttl(const SqliteStorage& storage,
                                                 const std::optional<std::int64_t>& cutoff, std::int64_t now) {
  return purge_window_then_ttl(
      cutoff, [&](std::int64_t c) { return sqlite_purge_dead_before_batch(storage, c); },
      [&] { return sqlite_purge_dead_ttl_batch(storage, now); });
}

Result<std::uint64_t> sqlite_purge_completed_with_ttl(const SqliteStorage& storage,
                                                      const std::optional<std::int64_t>& cutoff, std::int64_t now) {
  return purge_window_then_ttl(
      cutoff, [&](std::int64_t c) { return sqlite_purge_completed_before_batch(storage, c); },
      [&] { return sqlite_purge_completed_ttl_batch(storage, now); });
}

Result<std::uint64_t> sqlite_trim_archived_over(const SqliteStorage& storage,
                                                const std::optional<std::string>& namespace_name,
                                                std::int64_t max_rows) {
  const std::int64_t rows = TRY(with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sqlite_query_count(conn, sql::count_archived_in_namespace(kDialect, namespace_name));
  }));
  return sqlite_trim_archived_over_in_batches(storage, rows - std::max<std::int64_t>(max_rows, 0), namespace_name);
}

Result<RetentionCounts> sqlite_dry_run_retention(const SqliteStorage& storage, const RetentionCutoffs& cutoffs) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<RetentionCounts> {
    auto count = [&](const sql::Rendered& statement) { return sqlite_query_count(conn, statement); };
    RetentionCounts out;
    if (cutoffs.archived_jobs)
      out.archived_jobs = TRY(count(sql::count_archived_no_ttl_before(kDialect, *cutoffs.archived_jobs)));
    out.archived_jobs += TRY(count(sql::count_archived_ttl_expired(kDialect, cutoffs.now)));
    if (cutoffs.dead_letter)
      out.dead_letter = TRY(count(sql::count_dead_letter_no_ttl_before(kDialect, *cutoffs.dead_letter)));
    out.dead_letter += TRY(count(sql::count_dead_letter_ttl_expired(kDialect, cutoffs.now)));
    if (cutoffs.task_logs) out.task_logs = TRY(count(sql::count_task_logs_before(kDialect, *cutoffs.task_logs)));
    if (cutoffs.task_metrics)
      out.task_metrics = TRY(count(sql::count_task_metrics_before(kDialect, *cutoffs.task_metrics)));
    if (cutoffs.job_errors) out.job_errors = TRY(count(sql::count_job_errors_before(kDialect, *cutoffs.job_errors)));
    return out;
  });
}

}  // namespace tarvok

#pragma once
// The statements of the history kept around jobs: job errors (reads; their writes are with the
// replay writes), task metrics, task logs, replay history and the audit log. Rows are written once
// and deleted by id (retention batches) or by job id (with their archived job); the reads are the
// per-job lookups, the time-bounded listings and the retention selections with their counts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/audit_record.hpp"
#include "job/core_error.hpp"
#include "job/job_error.hpp"
#include "job/task_records.hpp"
#include "storage/sql/statement.hpp"

namespace tarvok::sql {

// The size of one retention batch of these tables (the `limit` of the id selections).
inline constexpr std::int64_t kHistoryPurgeBatch = 500;

// ---- Writes ------------------------------------------------------------------------------------
// Each row is written as the record holds it; an absent namespace or extra is left to the column's
// NULL (DEFAULT on PostgreSQL, column left out on SQLite).
Rendered insert_task_metrics(SqlDialect dialect, const MetricEntry& metric);
Rendered insert_task_logs(SqlDialect dialect, const LogEntry& log);
// Skips, without error, a record whose id is already stored.
Rendered insert_audit_log(SqlDialect dialect, const AuditRecord& record);

Rendered delete_task_metrics_by_ids(SqlDialect dialect, std::vector<std::string> ids);
Rendered delete_task_metrics_by_job_ids(SqlDialect dialect, std::vector<std::string> job_ids);
Rendered delete_task_logs_by_ids(SqlDialect dialect, std::vector<std::string> ids);
Rendered delete_task_logs_by_job_ids(SqlDialect dialect, std::vector<std::string> job_ids);
Rendered delete_audit_log_by_ids(SqlDialect dialect, std::vector<std::string> ids);

// ---- Filter pieces -----------------------------------------------------------------------------
// (namespace = ?) AND (at_ms < ?) over audit_log.
Sql where_audit_log_namespace_before(std::string_view namespace_name, std::int64_t cutoff);
void and_task_metrics_task_name_eq(std::optional<Sql>& filter, std::string_view task_name);
void and_task_metrics_namespace_eq(std::optional<Sql>& filter, std::string_view namespace_name);
void and_task_logs_task_name_eq(std::optional<Sql>& filter, std::string_view task_name);
void and_task_logs_level_eq(std::optional<Sql>& filter, std::string_view level);
void and_task_logs_namespace_eq(std::optional<Sql>& filter, std::string_view namespace_name);
void and_audit_log_access_eq(std::optional<Sql>& filter, std::string_view access);

// ---- Reads -------------------------------------------------------------------------------------
// Retention cut-offs are strict: a row exactly at the cut-off survives. The listings' start times
// are inclusive.

// The errors of one job, lowest attempt first (equal attempts in no defined order).
Rendered select_job_errors_by_job(SqlDialect dialect, std::string_view job_id);
Rendered select_job_error_ids_before(SqlDialect dialect, std::int64_t cutoff, std::int64_t limit);
Rendered count_job_errors_before(SqlDialect dialect, std::int64_t cutoff);

Rendered select_task_metric_ids_before(SqlDialect dialect, std::int64_t cutoff, std::int64_t limit);
Rendered count_task_metrics_before(SqlDialect dialect, std::int64_t cutoff);
// Metrics recorded at or after `since`, newest first; without a namespace those of every namespace.
Rendered select_task_metrics_since(SqlDialect dialect, std::int64_t since, const std::optional<std::string>& task_name,
                                   const std::optional<std::string>& namespace_name);

Rendered select_task_log_ids_before(SqlDialect dialect, std::int64_t cutoff, std::int64_t limit);
Rendered count_task_logs_before(SqlDialect dialect, std::int64_t cutoff);
// The log lines of one job, oldest first.
Rendered select_task_logs_by_job(SqlDialect dialect, std::string_view job_id,
                                 const std::optional<std::string>& namespace_name);
// Log lines logged at or after `since`, newest first, at most `limit` (0 returns nothing).
Rendered select_task_logs_since(SqlDialect dialect, std::int64_t since, const std::optional<std::string>& task_name,
                                const std::optional<std::string>& level,
                                const std::optional<std::string>& namespace_name, std::int64_t limit);

// The replays of one job, newest first.
Rendered select_replay_history_by_job(SqlDialect dialect, std::string_view original_job_id);

// One audit purge batch of a namespace: records before `cutoff`, of one access kind when given.
Rendered select_audit_log_ids_before(SqlDialect dialect, std::string_view namespace_name, std::int64_t cutoff,
                                     const std::optional<std::string>& access, std::int64_t limit);

// ---- Row readers (SqliteRowReader or PgRowReader), in the whole-row column orders -------------

template <class R>
Result<JobError> read_job_error(R& r) {
  JobError e;
  e.id = TRY(r.text());
  e.job_id = TRY(r.text());
  e.attempt = TRY(r.int4());
  e.error = TRY(r.text());
  e.failed_at = TRY(r.int8());
  return e;
}

template <class R>
Result<MetricEntry> read_metric_entry(R& r) {
  MetricEntry m;
  m.id = TRY(r.text());
  m.task_name = TRY(r.text());
  m.job_id = TRY(r.text());
  m.wall_time_ns = TRY(r.int8());
  m.memory_bytes = TRY(r.int8());
  m.succeeded = TRY(r.boolean());
  m.recorded_at = TRY(r.int8());
  m.namespace_ = TRY(r.opt_text());
  return m;
}

template <class R>
Result<LogEntry> read_log_entry(R& r) {
  LogEntry l;
  l.id = TRY(r.text());
  l.job_id = TRY(r.text());
  l.task_name = TRY(r.text());
  l.level = TRY(r.text());
  l.message = TRY(r.text());
  l.extra = TRY(r.opt_text());
  l.logged_at = TRY(r.int8());
  l.namespace_ = TRY(r.opt_text());
  return l;
}

template <class R>
Result<ReplayHistoryEntry> read_replay_history_entry(R& r) {
  ReplayHistoryEntry h;
  h.id = TRY(r.text());
  h.original_job_id = TRY(r.text());
  h.replay_job_id = TRY(r.text());
  h.replayed_at = TRY(r.int8());
  h.original_result = TRY(r.opt_bytes());
  h.replay_result = TRY(r.opt_bytes());
  h.original_error = TRY(r.opt_text());
  h.replay_error = TRY(r.opt_text());
  return h;
}

}  // namespace tarvok::sql

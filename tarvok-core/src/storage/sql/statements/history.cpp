/*
 * Renders the statements that record, read and prune the history tables: metrics, task logs, job
 * errors, replays and the audit log. Pruning takes two steps: a limited SELECT collects ids older
 * than a cutoff, then a DELETE removes rows by id. The selects and counts of the tables pruned
 * without regard to namespace share the helpers below, while audit rows are selected one namespace
 * at a time. Reads start from one mandatory condition and add the optional ones to it before
 * rendering.
 */
#include "storage/sql/statements/history.hpp"

#include <utility>

#include "storage/sql/assembled_select.hpp"
#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace {

// The comparison is strict: with cutoff 1000 a row stamped 999 is selected and one stamped 1000 is
// kept. There is no ORDER BY, so when more rows match than the limit allows, which of them come
// back is undefined; a caller that wants them all has to delete a batch and select again.
Rendered ids_before(std::string_view table, Column id, Column at, std::int64_t cutoff, std::int64_t limit,
                    SqlDialect dialect) {
  return Select(table).columns(columns({id})).where(lt(at, int8(cutoff))).limit(limit).render(dialect);
}

// Uses the same strict comparison as ids_before, so a count and a selection with the same cutoff
// agree on which rows are old. The count has no limit and may therefore exceed what one selection
// returns.
Rendered count_before(std::string_view table, Column at, std::int64_t cutoff, SqlDialect dialect) {
  return Select(table).columns(select_count_star()).where(lt(at, int8(cutoff))).render(dialect);
}

// Serves both id and job_id deletes. No age condition is added, so every row whose column holds a
// listed value goes, however recent it is.
Rendered delete_in(std::string_view table, Column column, std::vector<std::string> values, SqlDialect dialect) {
  return Delete(table).where(in_texts(column, std::move(values))).render(dialect);
}

}  // namespace

// ---- Writes ------------------------------------------------------------------------------------

Rendered insert_task_metrics(SqlDialect dialect, const MetricEntry& m) {
  // Each value is paired with its column here, then the row goes to the overload that takes an
  // InsertRow, so the call below is not a recursion. A metric without a namespace is stored with
  // NULL, which an equality filter on namespace never matches.
  InsertRow row;
  row.value(task_metrics::id, text(m.id))
      .value(task_metrics::task_name, text(m.task_name))
      .value(task_metrics::job_id, text(m.job_id))
      .value(task_metrics::wall_time_ns, int8(m.wall_time_ns))
      .value(task_metrics::memory_bytes, int8(m.memory_bytes))
      .value(task_metrics::succeeded, boolean(m.succeeded))
      .value(task_metrics::recorded_at, int8(m.recorded_at))
      .value(task_metrics::namespace_, opt_text(m.namespace_));
  return insert_task_metrics(dialect, std::move(row));
}

Rendered insert_task_logs(SqlDialect dialect, const LogEntry& l) {
  // Follows the same path as the metrics insert: extra and the namespace may be NULL, the other
  // values are bound as present.
  InsertRow row;
  row.value(task_logs::id, text(l.id))
      .value(task_logs::job_id, text(l.job_id))
      .value(task_logs::task_name, text(l.task_name))
      .value(task_logs::level, text(l.level))
      .value(task_logs::message, text(l.message))
      .value(task_logs::extra, opt_text(l.extra))
      .value(task_logs::logged_at, int8(l.logged_at))
      .value(task_logs::namespace_, opt_text(l.namespace_));
  return insert_task_logs(dialect, std::move(row));
}

Rendered insert_audit_log(SqlDialect dialect, const AuditRecord& a) {
  // The table's column order, not the record's: principal_kind and access come last.
  InsertRow row;
  // Unlike metrics and logs, an audit row always carries a namespace, which is what lets its
  // retention run per namespace. Only target_kind and target may be NULL.
  row.value(audit_log::id, text(a.id))
      .value(audit_log::namespace_, text(a.namespace_))
      .value(audit_log::at_ms, int8(a.at_ms))
      .value(audit_log::token_id, text(a.token_id))
      .value(audit_log::principal, text(a.principal))
      .value(audit_log::operation, text(a.operation))
      .value(audit_log::target_kind, opt_text(a.target_kind))
      .value(audit_log::target, opt_text(a.target))
      .value(audit_log::outcome, text(a.outcome))
      .value(audit_log::principal_kind, text(a.principal_kind))
      .value(audit_log::access, text(a.access));
  return insert_audit_log(dialect, std::move(row));
}

Rendered delete_task_metrics_by_ids(SqlDialect dialect, std::vector<std::string> ids) {
  return delete_in(task_metrics::table, task_metrics::id, std::move(ids), dialect);
}
// Removes the metrics of whole jobs: one job id can match many rows, unlike the delete by row id
// above.
Rendered delete_task_metrics_by_job_ids(SqlDialect dialect, std::vector<std::string> job_ids) {
  return delete_in(task_metrics::table, task_metrics::job_id, std::move(job_ids), dialect);
}
Rendered delete_task_logs_by_ids(SqlDialect dialect, std::vector<std::string> ids) {
  return delete_in(task_logs::table, task_logs::id, std::move(ids), dialect);
}
Rendered delete_task_logs_by_job_ids(SqlDialect dialect, std::vector<std::string> job_ids) {
  return delete_in(task_logs::table, task_logs::job_id, std::move(job_ids), dialect);
}
Rendered delete_audit_log_by_ids(SqlDialect dialect, std::vector<std::string> ids) {
  return delete_in(audit_log::table, audit_log::id, std::move(ids), dialect);
}

// ---- Filter pieces -----------------------------------------------------------------------------

Sql where_audit_log_namespace_before(std::string_view namespace_name, std::int64_t cutoff) {
  // Both conditions are needed: the cutoff applies to this namespace alone, so another namespace
  // can keep its audit rows for a different time.
  return and_(eq(audit_log::namespace_, text(namespace_name)), lt(audit_log::at_ms, int8(cutoff)));
}
// This and the following extenders change the caller's filter in place, so conditions can be added
// one by one, each narrowing the result further.
void and_task_metrics_task_name_eq(std::optional<Sql>& filter, std::string_view task_name) {
  and_extend(filter, eq(task_metrics::task_name, text(task_name)));
}
void and_task_metrics_namespace_eq(std::optional<Sql>& filter, std::string_view namespace_name) {
  and_extend(filter, eq(task_metrics::namespace_, text(namespace_name)));
}
void and_task_logs_task_name_eq(std::optional<Sql>& filter, std::string_view task_name) {
  and_extend(filter, eq(task_logs::task_name, text(task_name)));
}
void and_task_logs_level_eq(std::optional<Sql>& filter, std::string_view level) {
  // Matches the level text exactly; it is not a threshold, so asking for one level does not bring
  // in more severe ones.
  and_extend(filter, eq(task_logs::level, text(level)));
}
void and_task_logs_namespace_eq(std::optional<Sql>& filter, std::string_view namespace_name) {
  and_extend(filter, eq(task_logs::namespace_, text(namespace_name)));
}
void and_audit_log_access_eq(std::optional<Sql>& filter, std::string_view access) {
  and_extend(filter, eq(audit_log::access, text(access)));
}

// ---- Reads -------------------------------------------------------------------------------------

Rendered select_job_errors_by_job(SqlDialect dialect, std::string_view job_id) {
  // Ordering by attempt lists the errors in the sequence in which the job's tries failed.
  return Select(job_errors::table)
      .columns(job_errors_select_all())
      .where(eq(job_errors::job_id, text(job_id)))
      .order_by(order_job_errors_by_attempt_asc())
      .render(dialect);
}

Rendered select_job_error_ids_before(SqlDialect dialect, std::int64_t cutoff, std::int64_t limit) {
  return ids_before(job_errors::table, job_errors::id, job_errors::failed_at, cutoff, limit, dialect);
}
Rendered count_job_errors_before(SqlDialect dialect, std::int64_t cutoff) {
  return count_before(job_errors::table, job_errors::failed_at, cutoff, dialect);
}

Rendered select_task_metric_ids_before(SqlDialect dialect, std::int64_t cutoff, std::int64_t limit) {
  return ids_before(task_metrics::table, task_metrics::id, task_metrics::recorded_at, cutoff, limit, dialect);
}
Rendered count_task_metrics_before(SqlDialect dialect, std::int64_t cutoff) {
  return count_before(task_metrics::table, task_metrics::recorded_at, cutoff, dialect);
}

Rendered select_task_metrics_since(SqlDialect dialect, std::int64_t since, const std::optional<std::string>& task_name,
                                   const std::optional<std::string>& namespace_name) {
  // The lower bound is inclusive, the counterpart of the strict retention cutoff: with 1000 for
  // both, a row stamped 1000 survives the pruning and is still returned here.
  std::optional<Sql> filter = ge(task_metrics::recorded_at, int8(since));
  if (task_name) and_task_metrics_task_name_eq(filter, *task_name);
  // Without a namespace no condition is added, so rows of every namespace are returned, including
  // those whose namespace is NULL.
  if (namespace_name) and_task_metrics_namespace_eq(filter, *namespace_name);
  return assembled_select_task_metrics()
      .where(std::move(filter))
      .order_by(desc(task_metrics::recorded_at))
      .render(dialect);
}

Rendered select_task_log_ids_before(SqlDialect dialect, std::int64_t cutoff, std::int64_t limit) {
  return ids_before(task_logs::table, task_logs::id, task_logs::logged_at, cutoff, limit, dialect);
}
Rendered count_task_logs_before(SqlDialect dialect, std::int64_t cutoff) {
  return count_before(task_logs::table, task_logs::logged_at, cutoff, dialect);
}

Rendered select_task_logs_by_job(SqlDialect dialect, std::string_view job_id,
                                 const std::optional<std::string>& namespace_name) {
  // The job id is the mandatory condition. A given namespace narrows it, so a job's logs stored
  // under another namespace, or under none, yield no rows.
  std::optional<Sql> filter = eq(task_logs::job_id, text(job_id));
  if (namespace_name) and_task_logs_namespace_eq(filter, *namespace_name);
  // Oldest first, so one job's log reads in the order it was written; the listing across jobs
  // below runs newest first.
  return assembled_select_task_logs().where(std::move(filter)).order_by(asc(task_logs::logged_at)).render(dialect);
}

Rendered select_task_logs_since(SqlDialect dialect, std::int64_t since, const std::optional<std::string>& task_name,
                                const std::optional<std::string>& level,
                                const std::optional<std::string>& namespace_name, std::int64_t limit) {
  std::optional<Sql> filter = ge(task_logs::logged_at, int8(since));
  if (task_name) and_task_logs_task_name_eq(filter, *task_name);
  if (level) and_task_logs_level_eq(filter, *level);
  if (namespace_name) and_task_logs_namespace_eq(filter, *namespace_name);
  // The descending order decides what the limit cuts off: with limit 100 and 250 matching lines,
  // the 100 newest are returned and the older 150 are dropped.
  return assembled_select_task_logs()
      .where(std::move(filter))
      .order_by(desc(task_logs::logged_at))
      .limit(limit)
      .render(dialect);
}

Rendered select_replay_history_by_job(SqlDialect dialect, std::string_view original_job_id) {
  // Looks up by the job that was replayed, not by the job a replay created, and puts the latest
  // replay first.
  return Select(replay_history::table)
      .columns(replay_history_select_all())
      .where(eq(replay_history::original_job_id, text(original_job_id)))
      .order_by(order_replay_history_by_replayed_at_desc())
      .render(dialect);
}

Rendered select_audit_log_ids_before(SqlDialect dialect, std::string_view namespace_name, std::int64_t cutoff,
                                     const std::optional<std::string>& access, std::int64_t limit) {
  // Does not use ids_before because its filter has more than the cutoff. Without an access value,
  // rows of every access kind in the namespace are selected; with one, each kind can be given its
  // own cutoff by separate calls.
  std::optional<Sql> filter = where_audit_log_namespace_before(namespace_name, cutoff);
  if (access) and_audit_log_access_eq(filter, *access);
  return Select(audit_log::table)
      .columns(columns({audit_log::id}))
      .where(std::move(filter))
      .limit(limit)
      .render(dialect);
}

}  // namespace tarvok::sql

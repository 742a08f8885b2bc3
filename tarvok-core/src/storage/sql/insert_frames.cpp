/*
 * Renders the INSERT statements of the storage tables for a given dialect, each function fixing
 * the table and what happens when a row's key already exists. The caller supplies the row values
 * and, for upserts, the assignments to apply to the existing row. Four conflict policies occur:
 * none, update, skip, and replacement on SQLite. The functions only produce a Rendered statement;
 * running it, and reading the affected or returned rows, is left to the caller.
 */
#include "storage/sql/insert_frames.hpp"

#include <utility>

#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace {

// No conflict clause is requested, so a duplicate key surfaces as a database error when the
// statement runs.
Rendered plain(std::string_view table, SqlDialect dialect, InsertRow row) {
  return Insert(table, std::move(row)).render(dialect);
}

// The dialects differ in what survives a conflict. SQLite's REPLACE deletes the old row and
// inserts `row`, so columns missing from it fall back to their defaults and `changes` is not used;
// PostgreSQL keeps the old row and applies only `changes`. Both must therefore describe the same
// final state.
Rendered replace_on_sqlite(std::string_view table, std::string_view key, SqlDialect dialect, InsertRow row,
                           Assignments changes) {
  Insert ins(table, std::move(row));
  if (dialect == SqlDialect::Sqlite) {
    ins.replace();
  } else {
    ins.on_conflict_do_update({key}, std::move(changes));
  }
  return ins.render(dialect);
}

}  // namespace

Rendered insert_jobs(SqlDialect d, InsertRow row) {
  return plain(jobs::table, d, std::move(row));
}
Rendered insert_job_dependencies(SqlDialect d, InsertRow row) {
  return plain(job_dependencies::table, d, std::move(row));
}
Rendered insert_archived_jobs(SqlDialect d, InsertRow row) {
  return plain(archived_jobs::table, d, std::move(row));
}
Rendered insert_dead_letter(SqlDialect d, InsertRow row) {
  return plain(dead_letter::table, d, std::move(row));
}
Rendered insert_job_errors(SqlDialect d, InsertRow row) {
  return plain(job_errors::table, d, std::move(row));
}
Rendered insert_replay_history(SqlDialect d, InsertRow row) {
  return plain(replay_history::table, d, std::move(row));
}
Rendered insert_execution_claims(SqlDialect d, InsertRow row) {
  return plain(execution_claims::table, d, std::move(row));
}
Rendered insert_topic_messages(SqlDialect d, InsertRow row) {
  return plain(topic_messages::table, d, std::move(row));
}
Rendered insert_periodic_tasks(SqlDialect d, InsertRow row) {
  return plain(periodic_tasks::table, d, std::move(row));
}
Rendered insert_queue_state(SqlDialect d, InsertRow row) {
  return plain(queue_state::table, d, std::move(row));
}
Rendered insert_task_metrics(SqlDialect d, InsertRow row) {
  return plain(task_metrics::table, d, std::move(row));
}
Rendered insert_task_logs(SqlDialect d, InsertRow row) {
  return plain(task_logs::table, d, std::move(row));
}
Rendered insert_job_steps(SqlDialect d, InsertRow row) {
  return plain(job_steps::table, d, std::move(row));
}

// Both dialects update in place here, so columns outside `changes` keep their stored values on a
// repeated registration.
Rendered upsert_workers(SqlDialect d, InsertRow row, Assignments changes) {
  return Insert(workers::table, std::move(row))
      .on_conflict_do_update({workers::worker_id.name}, std::move(changes))
      .render(d);
}
Rendered upsert_circuit_breakers(SqlDialect d, InsertRow row, Assignments changes) {
  return replace_on_sqlite(circuit_breakers::table, circuit_breakers::task_name.name, d, std::move(row),
                           std::move(changes));
}
Rendered upsert_rate_limits(SqlDialect d, InsertRow row, Assignments changes) {
  return replace_on_sqlite(rate_limits::table, rate_limits::key.name, d, std::move(row), std::move(changes));
}
// On SQLite the new row displaces an existing lock of that name; on PostgreSQL the existing row
// stays and nothing is inserted, which shows as zero affected rows.
Rendered insert_distributed_locks(SqlDialect d, InsertRow row) {
  Insert ins(distributed_locks::table, std::move(row));
  if (d == SqlDialect::Sqlite) {
    ins.replace();
  } else {
    ins.on_conflict_do_nothing({distributed_locks::lock_name.name});
  }
  return ins.render(d);
}

Rendered upsert_topics(SqlDialect d, InsertRow row, Assignments changes) {
  return Insert(topics::table, std::move(row)).on_conflict_do_update({topics::name.name}, std::move(changes)).render(d);
}
// The key is the topic, subscription and message together. An existing delivery is changed only
// where `only_if` holds. The message id comes back for a row inserted or updated, so an empty
// result means the condition held the update off.
Rendered upsert_topic_deliveries(SqlDialect d, InsertRow row, Assignments changes, Sql only_if) {
  return Insert(topic_deliveries::table, std::move(row))
      .on_conflict_do_update(
          {topic_deliveries::topic.name, topic_deliveries::subscription_name.name, topic_deliveries::message_id.name},
          std::move(changes), std::move(only_if))
      .returning(Sql(topic_deliveries::message_id))
      .render(d);
}
Rendered upsert_topic_subscriptions(SqlDialect d, InsertRow row, Assignments changes) {
  return Insert(topic_subscriptions::table, std::move(row))
      .on_conflict_do_update({topic_subscriptions::topic.name, topic_subscriptions::subscription_name.name},
                             std::move(changes))
      .render(d);
}
Rendered upsert_dashboard_settings(SqlDialect d, InsertRow row, Assignments changes) {
  return Insert(dashboard_settings::table, std::move(row))
      .on_conflict_do_update({dashboard_settings::key.name}, std::move(changes))
      .render(d);
}

// Only a conflict on job_id is skipped; other constraint violations still fail. Zero affected rows
// means the job already has a claim.
Rendered insert_execution_claims_if_absent_pg(InsertRow row) {
  return Insert(execution_claims::table, std::move(row))
      .on_conflict_do_nothing({execution_claims::job_id.name})
      .render(SqlDialect::Postgres);
}
// Names no conflict column, so a clash on any unique constraint leaves the stored row as it is.
Rendered insert_dashboard_settings_if_absent(SqlDialect d, InsertRow row) {
  return Insert(dashboard_settings::table, std::move(row)).on_conflict_do_nothing().render(d);
}
Rendered insert_audit_log(SqlDialect d, InsertRow row) {
  return Insert(audit_log::table, std::move(row)).on_conflict_do_nothing().render(d);
}

Rendered insert_jobs_multi_row_pg(std::vector<InsertRow> rows) {
  return insert_jobs_multi_row(SqlDialect::Postgres, std::move(rows));
}
// On SQLite a refused row ends the whole surrounding transaction, including statements before this
// one, so a caller cannot carry on within it after a failure.
Rendered insert_jobs_multi_row(SqlDialect d, std::vector<InsertRow> rows) {
  Insert ins = Insert::batch(jobs::table, std::move(rows));
  // Without it SQLite journals every page the statement touches, to undo its own rows when a later
  // one is refused; its callers roll back the whole batch then anyway.
  if (d == SqlDialect::Sqlite) ins.or_rollback();
  return ins.render(d);
}
// RETURNING lists just the rows really inserted: with claims for jobs A and B where A is already
// claimed, only B comes back. Callers should match the results by job id, not by position in
// `rows`.
Rendered insert_execution_claims_batch_pg(std::vector<InsertRow> rows) {
  Insert ins = Insert::batch(execution_claims::table, std::move(rows));
  ins.on_conflict_do_nothing({execution_claims::job_id.name}).returning(execution_claims_select_job_epoch_pg());
  return ins.render(SqlDialect::Postgres);
}

}  // namespace tarvok::sql

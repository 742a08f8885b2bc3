#pragma once
// The INSERT frame of every table: the verb, the conflict clause with its target and action, and
// for the two PostgreSQL batches the multi-row form. The row (the table's insert form) and the
// assignments of a DO UPDATE action are the caller's; the frame fixes everything around them, so
// each write statement only builds its row:
//
//   Rendered r = insert_job_errors(dialect, InsertRow().value(job_errors::id, text(id)) ...);
#include <vector>

#include "storage/sql/statement.hpp"

namespace tarvok::sql {

// ---- Plain frames: INSERT INTO table (columns) VALUES (tuple) ----------------------------------
Rendered insert_jobs(SqlDialect dialect, InsertRow row);
Rendered insert_job_dependencies(SqlDialect dialect, InsertRow row);
Rendered insert_archived_jobs(SqlDialect dialect, InsertRow row);
Rendered insert_dead_letter(SqlDialect dialect, InsertRow row);
Rendered insert_job_errors(SqlDialect dialect, InsertRow row);
Rendered insert_replay_history(SqlDialect dialect, InsertRow row);
Rendered insert_execution_claims(SqlDialect dialect, InsertRow row);
Rendered insert_topic_messages(SqlDialect dialect, InsertRow row);
Rendered insert_periodic_tasks(SqlDialect dialect, InsertRow row);
Rendered insert_queue_state(SqlDialect dialect, InsertRow row);
Rendered insert_task_metrics(SqlDialect dialect, InsertRow row);
Rendered insert_task_logs(SqlDialect dialect, InsertRow row);
Rendered insert_job_steps(SqlDialect dialect, InsertRow row);

// ---- Upserts that differ by dialect: PostgreSQL updates the listed assignments on a conflict with
// the key, SQLite replaces the whole row (REPLACE INTO; `changes` is not used) ------------------
Rendered upsert_circuit_breakers(SqlDialect dialect, InsertRow row, Assignments changes);  // (task_name)
Rendered upsert_rate_limits(SqlDialect dialect, InsertRow row, Assignments changes);       // (key)
// PostgreSQL keeps an existing lock row (ON CONFLICT (lock_name) DO NOTHING); SQLite replaces it.
Rendered insert_distributed_locks(SqlDialect dialect, InsertRow row);

// ---- Upserts of the same form in both dialects: ON CONFLICT (target) DO UPDATE SET changes, or
// DO NOTHING when no assignment is left ----------------------------------------------------------
Rendered upsert_topics(SqlDialect dialect, InsertRow row, Assignments changes);   // (name)
Rendered upsert_workers(SqlDialect dialect, InsertRow row, Assignments changes);  // (worker_id)
// (topic, subscription_name, message_id); a conflicting row is changed only when `only_if` holds of
// it, and the message_id comes back (RETURNING) only for a row inserted or changed.
Rendered upsert_topic_deliveries(SqlDialect dialect, InsertRow row, Assignments changes, Sql only_if);
Rendered upsert_topic_subscriptions(SqlDialect dialect, InsertRow row,
                                    Assignments changes);  // (topic, subscription_name)
Rendered upsert_dashboard_settings(SqlDialect dialect, InsertRow row, Assignments changes);  // (key)

// ---- Inserts that ignore a conflict ------------------------------------------------------------
Rendered insert_execution_claims_if_absent_pg(InsertRow row);                     // ON CONFLICT (job_id) DO NOTHING
Rendered insert_dashboard_settings_if_absent(SqlDialect dialect, InsertRow row);  // any unique key
Rendered insert_audit_log(SqlDialect dialect, InsertRow row);                     // any unique key

// ---- PostgreSQL multi-row inserts; no rows renders SELECT 1 FROM table WHERE 1=0 ----------------
Rendered insert_jobs_multi_row_pg(std::vector<InsertRow> rows);
// The SQLite form too, for rows that all leave out the same columns (the column list is the first
// row's), as INSERT OR ROLLBACK: a refused row ends the caller's transaction.
Rendered insert_jobs_multi_row(SqlDialect dialect, std::vector<InsertRow> rows);
// ... ON CONFLICT (job_id) DO NOTHING RETURNING execution_claims.job_id, execution_claims.epoch:
// one returned row per claim actually inserted.
Rendered insert_execution_claims_batch_pg(std::vector<InsertRow> rows);

}  // namespace tarvok::sql

// Dead-letter provenance, claim epochs and deadlines, per-namespace identities, the audit log and
// the namespace indexes.
#include "migrations/columns.hpp"
#include "migrations/core_migrations.hpp"

namespace tarvok {

using namespace migration_columns;

std::vector<MigrationStatement> m0014_dead_letter_origin(SqlDialect dialect) {
  return {add_column_statement(dialect, "dead_letter", optional("origin_job_id", K::Text))};
}

std::vector<MigrationStatement> m0015_dead_letter_job_metadata(SqlDialect dialect) {
  return {add_column_statement(dialect, "dead_letter", optional("job_metadata", K::Text))};
}

std::vector<MigrationStatement> m0016_claim_epoch(SqlDialect dialect) {
  return {add_column_statement(dialect, "execution_claims", optional("epoch", K::Int64))};
}

// Identity of a namespaced row: (namespace IS NULL) keeps "no namespace" apart from the empty one.
std::vector<MigrationStatement> m0017_unique_key_namespace(SqlDialect dialect) {
  return {
      add_column_statement(dialect, "jobs", optional("unique_key", K::Text)),
      // Without the drop, the create below would keep the old index of the same name.
      fixed_statement(R"(DROP INDEX IF EXISTS "idx_jobs_unique_key")"),
      fixed_statement("CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), "
                      "COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)"),
  };
}

// Rebuilds `periodic_tasks` without its primary key on `name`, inside the migration's transaction.
std::vector<MigrationStatement> m0018_periodic_task_namespace(SqlDialect dialect) {
  return {
      create_table_statement(dialect, "periodic_tasks_ns",
                             {
                                 required("name", K::Text),
                                 required("task_name", K::Text),
                                 required("cron_expr", K::Text),
                                 optional("args", K::Bytes),
                                 optional("kwargs", K::Bytes),
                                 required("queue", K::Text, text("default")),
                                 required("enabled", K::Bool, boolean(true)),
                                 optional("last_run", K::Int64),
                                 required("next_run", K::Int64),
                                 optional("timezone", K::Text),
                                 optional("namespace", K::Text),
                             }),
      fixed_statement(
          R"(INSERT INTO "periodic_tasks_ns" ("name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "last_run", "next_run", "timezone") SELECT "name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "last_run", "next_run", "timezone" FROM "periodic_tasks")"),
      fixed_statement(R"(DROP TABLE IF EXISTS "periodic_tasks")"),
      fixed_statement(R"(ALTER TABLE "periodic_tasks_ns" RENAME TO "periodic_tasks")"),
      fixed_statement("CREATE UNIQUE INDEX IF NOT EXISTS idx_periodic_tasks_identity ON periodic_tasks ((namespace IS "
                      "NULL), COALESCE(namespace, ''), name)"),
  };
}

std::vector<MigrationStatement> m0019_claim_settle_deadline(SqlDialect dialect) {
  return {add_column_statement(dialect, "execution_claims", optional("settle_deadline_ms", K::Int64))};
}

// Rebuilds `queue_state` without its primary key on `queue_name`.
std::vector<MigrationStatement> m0020_queue_state_namespace(SqlDialect dialect) {
  return {
      create_table_statement(dialect, "queue_state_ns",
                             {
                                 required("queue_name", K::Text),
                                 required("paused", K::Bool, boolean(false)),
                                 optional("paused_at", K::Int64),
                                 optional("namespace", K::Text),
                             }),
      fixed_statement(
          R"(INSERT INTO "queue_state_ns" ("queue_name", "paused", "paused_at") SELECT "queue_name", "paused", "paused_at" FROM "queue_state")"),
      fixed_statement(R"(DROP TABLE IF EXISTS "queue_state")"),
      fixed_statement(R"(ALTER TABLE "queue_state_ns" RENAME TO "queue_state")"),
      fixed_statement("CREATE UNIQUE INDEX IF NOT EXISTS idx_queue_state_identity ON queue_state ((namespace IS NULL), "
                      "COALESCE(namespace, ''), queue_name)"),
  };
}

std::vector<MigrationStatement> m0021_worker_namespace(SqlDialect dialect) {
  return {add_column_statement(dialect, "workers", optional("namespace", K::Text))};
}

std::vector<MigrationStatement> m0022_audit_log(SqlDialect dialect) {
  return {
      create_table_statement(dialect, "audit_log",
                             {
                                 key("id"),
                                 required("namespace", K::Text),
                                 required("at_ms", K::Int64),
                                 required("token_id", K::Text),
                                 required("principal", K::Text),
                                 required("operation", K::Text),
                                 optional("target_kind", K::Text),
                                 optional("target", K::Text),
                                 required("outcome", K::Text),
                             }),
      create_index_statement("idx_audit_log_ns_at", "audit_log", {{"namespace"}, {"at_ms"}}),
      create_index_statement("idx_audit_log_ns_token_at", "audit_log", {{"namespace"}, {"token_id"}, {"at_ms"}}),
      create_index_statement("idx_audit_log_ns_target", "audit_log", {{"namespace"}, {"target_kind"}, {"target"}}),
  };
}

std::vector<MigrationStatement> m0023_jobs_namespace_status(SqlDialect) {
  return {create_index_statement("idx_jobs_namespace_status", "jobs", {{"namespace"}, {"status"}})};
}

// Trimming a namespace to its row quota walks these in time order, `id` breaking ties.
std::vector<MigrationStatement> m0024_namespace_row_trim(SqlDialect) {
  return {
      create_index_statement("idx_archived_jobs_ns_completed", "archived_jobs",
                             {{"namespace"}, {"completed_at"}, {"id"}}),
      create_index_statement("idx_dead_letter_ns_failed", "dead_letter", {{"namespace"}, {"failed_at"}, {"id"}}),
  };
}

std::vector<MigrationStatement> m0025_job_enqueued_by(SqlDialect dialect) {
  return {
      add_column_statement(dialect, "jobs", optional("enqueued_by", K::Text)),
      add_column_statement(dialect, "archived_jobs", optional("enqueued_by", K::Text)),
      add_column_statement(dialect, "dead_letter", optional("enqueued_by", K::Text)),
  };
}

std::vector<MigrationStatement> m0026_audit_principal_kind(SqlDialect dialect) {
  return {add_column_statement(dialect, "audit_log", required("principal_kind", K::Text, text("token")))};
}

std::vector<MigrationStatement> m0027_audit_access(SqlDialect dialect) {
  return {
      add_column_statement(dialect, "audit_log", required("access", K::Text, text("write"))),
      create_index_statement("idx_audit_log_ns_access_at", "audit_log", {{"namespace"}, {"access"}, {"at_ms"}}),
  };
}

// The claim order ends in `id`: without it in the index, every claim read and sorted the whole
// group of jobs sharing a priority and a schedule time (a batch enqueued in one millisecond).
std::vector<MigrationStatement> m0028_claim_order_index(SqlDialect) {
  return {
      fixed_statement(R"(DROP INDEX IF EXISTS "idx_jobs_dequeue")"),
      create_index_statement("idx_jobs_dequeue", "jobs",
                             {{"queue"}, {"status"}, {"priority", true}, {"scheduled_at"}, {"id"}}),
  };
}

// The history listings (archived jobs, dead letters) read their page in sort order straight from
// an index at any depth, each filter column leading an index of its own; the status counts read an
// index that holds `id`, so count(id) visits no row. Widened indexes keep their names and are
// rebuilt in place. The archive keyset page sorts on COALESCE(completed_at, created_at), so its two
// indexes (the whole archive, one namespace) hold that expression.
std::vector<MigrationStatement> m0029_history_listing_indexes(SqlDialect) {
  return {
      fixed_statement(R"(DROP INDEX IF EXISTS "idx_archived_jobs_status")"),
      create_index_statement("idx_archived_jobs_status", "archived_jobs", {{"status"}, {"created_at"}, {"id"}}),
      fixed_statement(R"(DROP INDEX IF EXISTS "idx_archived_jobs_queue_status")"),
      create_index_statement("idx_archived_jobs_queue_status", "archived_jobs",
                             {{"queue"}, {"status"}, {"created_at"}, {"id"}}),
      fixed_statement(R"(DROP INDEX IF EXISTS "idx_archived_jobs_created_at")"),
      create_index_statement("idx_archived_jobs_created_at", "archived_jobs", {{"created_at"}, {"id"}}),
      create_index_statement("idx_archived_jobs_queue_created", "archived_jobs", {{"queue"}, {"created_at"}, {"id"}}),
      create_index_statement("idx_archived_jobs_task_created", "archived_jobs",
                             {{"task_name"}, {"created_at"}, {"id"}}),
      fixed_statement(R"(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_finished" ON "archived_jobs" )"
                      R"(((COALESCE("completed_at", "created_at")), "id"))"),
      fixed_statement(R"(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ns_finished" ON "archived_jobs" )"
                      R"(("namespace", (COALESCE("completed_at", "created_at")), "id"))"),
      fixed_statement(R"(DROP INDEX IF EXISTS "idx_dead_letter_failed_at")"),
      create_index_statement("idx_dead_letter_failed_at", "dead_letter", {{"failed_at"}, {"id"}}),
  };
}

// The status counts of one namespace read an index led by the namespace that holds the queue,
// the status and `id`: with only the status indexes they visited every archived row, of every
// namespace, to test its namespace (700 ms on a million rows for a namespace holding none). One
// index serves the three forms: a namespace's statuses, its queues' statuses, one queue's.
//
// On PostgreSQL those counts are index-only scans, which fetch from the heap every row of a page
// the visibility map does not cover yet. The archive only grows between retention passes, and
// autovacuum's default waits for a fifth of the table in new rows before it vacuums for inserts;
// after 2 % new rows, as 0004 set it for deleted rows, the map stays current at no cost to the
// workers that archive.
std::vector<MigrationStatement> m0030_archive_status_counts(SqlDialect dialect) {
  std::vector<MigrationStatement> out{create_index_statement("idx_archived_jobs_ns_queue_status", "archived_jobs",
                                                             {{"namespace"}, {"queue"}, {"status"}, {"id"}})};
  if (dialect == SqlDialect::Postgres) {
    out.push_back(
        fixed_statement("ALTER TABLE archived_jobs SET (autovacuum_vacuum_insert_scale_factor = 0.02, "
                        "autovacuum_vacuum_insert_threshold = 1000)"));
  }
  return out;
}

// A file where no job carries a namespace, once analysed, tells SQLite's planner that every row
// matches a namespace (all NULLs count as one value), so a namespace's status counts walked the
// status index and read every archived row to test it (half a second on a million rows). Holding
// only rows that have a namespace, the index is what `namespace = ?` picks on either backend, and
// archiving a job without one writes no entry to it.
std::vector<MigrationStatement> m0031_namespaced_status_counts(SqlDialect) {
  return {
      fixed_statement(R"(DROP INDEX IF EXISTS "idx_archived_jobs_ns_queue_status")"),
      create_index_statement("idx_archived_jobs_ns_queue_status", "archived_jobs",
                             {{"namespace"}, {"queue"}, {"status"}, {"id"}}, false, R"("namespace" IS NOT NULL)"),
  };
}

}  // namespace tarvok

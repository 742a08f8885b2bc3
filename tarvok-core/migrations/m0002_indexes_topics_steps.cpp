// Listing and retention indexes, PostgreSQL storage tuning, pub/sub tables, observability
// namespaces, worker reporting columns, debouncing, shed dead letters and durable steps.
#include <fmt/format.h>

#include "migrations/columns.hpp"
#include "migrations/core_migrations.hpp"

namespace tarvok {

using namespace migration_columns;

// The dialect is unnamed because both statements are the same everywhere; the parameter stays so
// that the function fits the table in core_migrations. The namespace column of dead_letter comes
// from the catch-up step of 0001.
std::vector<MigrationStatement> m0002_scaling_indexes(SqlDialect) {
  return {
      create_index_statement("idx_jobs_created_at", "jobs", {{"created_at"}}),
      create_index_statement("idx_dead_letter_namespace", "dead_letter", {{"namespace"}}),
  };
}

// The two ttl indexes hold only rows that carry a result_ttl_ms of their own, ordered by the time
// they failed or completed, so a search for expired ones passes over rows without it.
std::vector<MigrationStatement> m0003_retention_indexes(SqlDialect) {
  return {
      create_index_statement("idx_job_errors_failed_at", "job_errors", {{"failed_at"}}),
      create_index_statement("idx_dead_letter_ttl", "dead_letter", {{"failed_at"}}, false,
                             R"("result_ttl_ms" IS NOT NULL)"),
      create_index_statement("idx_archived_jobs_ttl", "archived_jobs", {{"completed_at"}}, false,
                             R"("result_ttl_ms" IS NOT NULL)"),
      create_index_statement("idx_workers_last_heartbeat", "workers", {{"last_heartbeat"}}),
  };
}

std::vector<MigrationStatement> m0004_postgres_tuning(SqlDialect dialect) {
  // SQLite has no storage parameters for tables, so the migration has no statements there.
  if (dialect == SqlDialect::Sqlite) return {};
  std::vector<MigrationStatement> out;
  // The hot, often-updated tables keep room on each page for updates in place.
  const std::pair<std::string_view, int> fill[] = {{"jobs", 85}, {"workers", 70}};
  // A fillfactor of 85 leaves 15 % of each page free when rows are inserted, and 70 leaves 30 %.
  // It applies to pages filled from now on; existing pages are not rewritten.
  for (const auto& [table, factor] : fill) {
    out.push_back(fixed_statement(fmt::format("ALTER TABLE {} SET (fillfactor = {})", table, factor)));
  }
  // PostgreSQL vacuums a table once its dead rows pass threshold + scale factor * rows. For a
  // million rows that is 1000 + 0.02 * 1000000 = 21000, where the default settings (50 and 0.2)
  // would wait for 200050.
  constexpr std::string_view kAutovacuum =
      "autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, autovacuum_analyze_scale_factor = "
      "0.02";
  for (std::string_view table : {"jobs", "archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"}) {
    out.push_back(fixed_statement(fmt::format("ALTER TABLE {} SET ({})", table, kAutovacuum)));
  }
  return out;
}

std::vector<MigrationStatement> m0005_topic_messages(SqlDialect dialect) {
  // The index on topic and id lets the messages of one topic be read in id order from any starting
  // id. Subscriptions that already exist get the mode "fanout" from the default and a NULL cursor.
  return {
      create_table_statement(dialect, "topic_messages",
                             {
                                 key("id"),
                                 required("topic", K::Text),
                                 required("payload", K::Bytes),
                                 optional("metadata", K::Text),
                                 optional("notes", K::Text),
                                 required("created_at", K::Int64),
                                 optional("expires_at", K::Int64),
                             }),
      create_index_statement("idx_topic_messages_topic_id", "topic_messages", {{"topic"}, {"id"}}),
      create_index_statement("idx_topic_messages_expires_at", "topic_messages", {{"expires_at"}}),
      add_column_statement(dialect, "topic_subscriptions", required("mode", K::Text, text("fanout"))),
      add_column_statement(dialect, "topic_subscriptions", optional("cursor", K::Text)),
  };
}

std::vector<MigrationStatement> m0006_topics(SqlDialect dialect) {
  // The default mode here is "log", unlike the "fanout" that 0005 gives the mode of a
  // subscription.
  return {
      create_table_statement(dialect, "topics",
                             {
                                 key("name"),
                                 required("mode", K::Text, text("log")),
                                 optional("retention_ms", K::Int64),
                                 required("created_at", K::Int64),
                             }),
  };
}

std::vector<MigrationStatement> m0007_topic_deliveries(SqlDialect dialect) {
  // The composite key allows one row for each message and subscription. The lease starts at 0
  // rather than NULL, so a row that was never leased compares as earlier than any current time
  // without a separate NULL test.
  return {
      create_table_statement(dialect, "topic_deliveries",
                             {
                                 required("topic", K::Text),
                                 required("subscription_name", K::Text),
                                 required("message_id", K::Text),
                                 required("acked", K::Bool, boolean(false)),
                                 required("attempts", K::Int32, integer(0)),
                                 required("lease_expires_at", K::Int64, integer(0)),
                                 required("delivered_at", K::Int64, integer(0)),
                             },
                             {"topic", "subscription_name", "message_id"}),
      create_index_statement("idx_topic_deliveries_sub_lease", "topic_deliveries",
                             {{"topic"}, {"subscription_name"}, {"lease_expires_at"}}),
  };
}

std::vector<MigrationStatement> m0008_observability_namespace(SqlDialect dialect) {
  // The columns come before the indexes that use them. Rows already logged keep a NULL namespace.
  return {
      add_column_statement(dialect, "task_logs", optional("namespace", K::Text)),
      add_column_statement(dialect, "task_metrics", optional("namespace", K::Text)),
      create_index_statement("idx_task_logs_namespace_logged_at", "task_logs", {{"namespace"}, {"logged_at"}}),
      create_index_statement("idx_task_metrics_namespace_recorded_at", "task_metrics",
                             {{"namespace"}, {"recorded_at"}}),
  };
}

std::vector<MigrationStatement> m0009_worker_sdk(SqlDialect dialect) {
  return {
      add_column_statement(dialect, "workers", optional("sdk", K::Text)),
      add_column_statement(dialect, "workers", optional("sdk_version", K::Text)),
  };
}

std::vector<MigrationStatement> m0010_debounce(SqlDialect dialect) {
  // A job leaves this index as soon as its status is no longer 0, which keeps it small. It is not
  // unique, so the index alone does not stop two pending jobs from sharing a key.
  return {
      add_column_statement(dialect, "jobs", optional("debounce_key", K::Text)),
      create_index_statement("idx_jobs_debounce_key", "jobs", {{"namespace"}, {"debounce_key"}}, false,
                             R"("debounce_key" IS NOT NULL AND "status" = 0)"),
  };
}

std::vector<MigrationStatement> m0011_dlq_shed(SqlDialect dialect) {
  // Dead letters that load shedding wrote before the column existed carry its reason prefixes.
  auto lit = [dialect](std::string_view s) { return literal_sql(s, dialect); };
  // In LIKE a bare underscore matches any character, so it is escaped: rate\_limit:% matches
  // "rate_limit: x" but not "rate-limit: x". A NULL error matches neither pattern and keeps its
  // row unshed. The test for shed = FALSE leaves rows already marked unwritten.
  std::string backfill = fmt::format(
      R"(UPDATE "dead_letter" SET "shed" = TRUE WHERE "shed" = FALSE AND ("error" LIKE {} ESCAPE {} OR "error" LIKE {} ESCAPE {}))",
      lit("codel:%"), lit("\\"), lit("rate\\_limit:%"), lit("\\"));
  // The column has to exist before the index condition and the update can name it. The text of the
  // update is built above but runs last, and the rows it marks drop out of the partial index.
  return {
      add_column_statement(dialect, "dead_letter", required("shed", K::Bool, boolean(false))),
      create_index_statement("idx_dead_letter_retry", "dead_letter", {{"namespace"}, {"failed_at"}}, false,
                             R"("shed" = FALSE)"),
      {std::move(backfill), kTolerateNone},
  };
}

std::vector<MigrationStatement> m0012_worker_registry_fingerprint(SqlDialect dialect) {
  // Nullable, so workers registered earlier simply have no fingerprint.
  return {add_column_statement(dialect, "workers", optional("registry_fingerprint", K::Text))};
}

std::vector<MigrationStatement> m0013_job_steps(SqlDialect dialect) {
  // The two unique indexes allow each seq and each step_key once per job, so writing the same step
  // of a job twice fails instead of leaving two rows. Different jobs may use the same values.
  return {
      create_table_statement(dialect, "job_steps",
                             {
                                 key("id"),
                                 required("job_id", K::Text),
                                 optional("namespace", K::Text),
                                 required("step_key", K::Text),
                                 required("seq", K::Int32),
                                 required("kind", K::Text, text("run")),
                                 optional("result", K::SmallBlob),
                                 required("result_len", K::Int32, integer(0)),
                                 optional("wake_at", K::Int64),
                                 required("created_at", K::Int64),
                             }),
      create_index_statement("idx_job_steps_job_seq", "job_steps", {{"job_id"}, {"seq"}}, true),
      create_index_statement("idx_job_steps_job_key", "job_steps", {{"job_id"}, {"step_key"}}, true),
      create_index_statement("idx_job_steps_job_id", "job_steps", {{"job_id"}}),
  };
}

}  // namespace tarvok

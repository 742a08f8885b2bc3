// The base tables, the columns older databases may lack, and the first indexes.
#include <algorithm>
#include <cstdlib>

#include "migrations/columns.hpp"
#include "migrations/core_migrations.hpp"

namespace tarvok {

namespace {

using namespace migration_columns;

// One table to create. base_tables fills these, and both the create statements and the catch-up
// additions read them.
struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  // Left empty where a column made by key() carries the primary key. Of the tables below only
  // topic_subscriptions fills it, with topic and subscription_name.
  std::vector<std::string_view> primary_key;  // composite key only
};

// The columns `jobs` and `archived_jobs` share, in table order.
std::vector<ColumnDef> job_columns() {
  // A column added here reaches only tables still to be created; a table that already exists needs
  // an add-column statement for it. Status is stored as a number whose default 0 means pending,
  // and the default timeout of 300000 ms is five minutes.
  return {
      key("id"),
      required("queue", K::Text, text("default")),
      required("task_name", K::Text),
      required("payload", K::Bytes),
      required("status", K::Int32, integer(0)),
      required("priority", K::Int32, integer(0)),
      required("created_at", K::Int64),
      required("scheduled_at", K::Int64),
      optional("started_at", K::Int64),
      optional("completed_at", K::Int64),
      required("retry_count", K::Int32, integer(0)),
      required("max_retries", K::Int32, integer(3)),
      optional("result", K::Bytes),
      optional("error", K::Text),
      required("timeout_ms", K::Int64, integer(300000)),
      optional("unique_key", K::Text),
      optional("progress", K::Int32),
      optional("metadata", K::Text),
      optional("notes", K::Text),
      required("cancel_requested", K::Int32, integer(0)),
      optional("expires_at", K::Int64),
      optional("result_ttl_ms", K::Int64),
  };
}

// Builds the definitions of the tables in the order they are created. Columns that point at
// another table, such as job_id, are plain text with no foreign key, so the order is free and
// deleting a job leaves its rows in the other tables alone.
std::vector<TableDef> base_tables() {
  // A list of its own, extended before it is moved into the result: has_deps belongs to jobs
  // alone, and archived_jobs below takes a second, unextended list from job_columns.
  std::vector<ColumnDef> jobs = job_columns();
  jobs.push_back(required("has_deps", K::Bool, boolean(false)));
  return {
      {"jobs", std::move(jobs), {}},
      {"dead_letter",
       {
           key("id"),
           required("original_job_id", K::Text),
           required("queue", K::Text),
           required("task_name", K::Text),
           required("payload", K::Bytes),
           optional("error", K::Text),
           required("retry_count", K::Int32),
           required("failed_at", K::Int64),
           optional("metadata", K::Text),
           optional("notes", K::Text),
           required("priority", K::Int32, integer(0)),
           required("max_retries", K::Int32, integer(3)),
           required("timeout_ms", K::Int64, integer(300000)),
           optional("result_ttl_ms", K::Int64),
       },
       {}},
      {"rate_limits",
       {
           key("key"),
           required("tokens", K::Double),
           required("max_tokens", K::Double),
           required("refill_rate", K::Double),
           required("last_refill", K::Int64),
       },
       {}},
      {"periodic_tasks",
       {
           key("name"),
           required("task_name", K::Text),
           required("cron_expr", K::Text),
           optional("args", K::Bytes),
           optional("kwargs", K::Bytes),
           required("queue", K::Text, text("default")),
           required("enabled", K::Bool, boolean(true)),
           optional("last_run", K::Int64),
           required("next_run", K::Int64),
       },
       {}},
      {"job_errors",
       {
           key("id"),
           required("job_id", K::Text),
           required("attempt", K::Int32),
           required("error", K::Text),
           required("failed_at", K::Int64),
       },
       {}},
      {"job_dependencies", {key("id"), required("job_id", K::Text), required("depends_on_job_id", K::Text)}, {}},
      {"task_metrics",
       {
           key("id"),
           required("task_name", K::Text),
           required("job_id", K::Text),
           required("wall_time_ns", K::Int64),
           required("memory_bytes", K::Int64, integer(0)),
           required("succeeded", K::Bool, boolean(true)),
           required("recorded_at", K::Int64),
       },
       {}},
      {"replay_history",
       {
           key("id"),
           required("original_job_id", K::Text),
           required("replay_job_id", K::Text),
           required("replayed_at", K::Int64),
           optional("original_result", K::Bytes),
           optional("replay_result", K::Bytes),
           optional("original_error", K::Text),
           optional("replay_error", K::Text),
       },
       {}},
      {"task_logs",
       {
           key("id"),
           required("job_id", K::Text),
           required("task_name", K::Text),
           required("level", K::Text, text("info")),
           required("message", K::Text),
           optional("extra", K::Text),
           required("logged_at", K::Int64),
       },
       {}},
      {"circuit_breakers",
       {
           key("task_name"),
           required("state", K::Int32, integer(0)),
           required("failure_count", K::Int32, integer(0)),
           optional("last_failure_at", K::Int64),
           optional("opened_at", K::Int64),
           optional("half_open_at", K::Int64),
           required("threshold", K::Int32, integer(5)),
           required("window_ms", K::Int64, integer(60000)),
           required("cooldown_ms", K::Int64, integer(300000)),
           required("half_open_max_probes", K::Int32, integer(5)),
           required("half_open_success_rate", K::Double, real(0.8)),
           required("half_open_probe_count", K::Int32, integer(0)),
           required("half_open_success_count", K::Int32, integer(0)),
           required("half_open_failure_count", K::Int32, integer(0)),
       },
       {}},
      {"workers",
       {
           key("worker_id"),
           required("last_heartbeat", K::Int64),
           required("queues", K::Text, text("default")),
           required("status", K::Text, text("active")),
       },
       {}},
      {"queue_state",
       {key("queue_name"), required("paused", K::Bool, boolean(false)), optional("paused_at", K::Int64)},
       {}},
      {"archived_jobs", job_columns(), {}},
      {"distributed_locks",
       {
           key("lock_name"),
           required("owner_id", K::Text),
           required("acquired_at", K::Int64),
           required("expires_at", K::Int64),
       },
       {}},
      {"execution_claims", {key("job_id"), required("worker_id", K::Text), required("claimed_at", K::Int64)}, {}},
      {"dashboard_settings", {key("key"), required("value", K::Text), required("updated_at", K::Int64)}, {}},
      {"topic_subscriptions",
       {
           required("topic", K::Text),
           required("subscription_name", K::Text),
           required("task_name", K::Text),
           required("queue", K::Text, text("default")),
           required("active", K::Bool, boolean(true)),
           required("durable", K::Bool, boolean(true)),
           optional("owner_worker_id", K::Text),
           required("created_at", K::Int64),
           optional("priority", K::Int32),
           optional("max_retries", K::Int32),
           optional("timeout_ms", K::Int64),
       },
       {"topic", "subscription_name"}},
  };
}

// The definition a base table gives `column`; the catch-up additions of columns that fresh tables
// already have must match it exactly.
ColumnDef existing(const std::vector<TableDef>& tables, std::string_view table, std::string_view column) {
  // Finds the table by name, then the column within it, and returns a copy of the definition.
  // Taking it from the base tables means a changed type or default is written in one place, and
  // the create and add-column statements cannot drift apart.
  for (const TableDef& t : tables) {
    if (t.name != table) continue;
    auto it = std::find_if(t.columns.begin(), t.columns.end(), [&](const ColumnDef& c) { return c.name == column; });
    if (it != t.columns.end()) return *it;
  }
  // Reached when the table is unknown or lacks the column: existing(t, "jobs", "topic") would end
  // here, as the base definition of jobs has no topic. Unlike assert, abort also acts in builds
  // with NDEBUG, and because 0001 builds the whole list every time, a wrong name shows on the
  // first run against any database.
  std::abort();  // a typo in the table below
}

// One column to add to one table. The definition is held by value, so it does not depend on the
// table list it was copied from.
struct Addition {
  std::string_view table;
  ColumnDef column;
};

// Columns that databases made before the ledger may lack, in the order they were introduced.
std::vector<Addition> catch_up_columns(const std::vector<TableDef>& t) {
  // Entries that use existing() repeat a column fresh tables already have, so on a new database
  // their statements meet a column that is there. Entries written out in full, such as the tags of
  // workers, are in no base table and are added on new databases too. Each NOT NULL entry carries
  // a default, because the rows already in the table need a value. Added columns land at the end
  // of the table, so column positions differ between old and new databases: queries have to name
  // their columns.
  return {
      {"jobs", existing(t, "jobs", "cancel_requested")},
      {"jobs", existing(t, "jobs", "expires_at")},
      {"jobs", existing(t, "jobs", "result_ttl_ms")},
      {"dead_letter", existing(t, "dead_letter", "priority")},
      {"dead_letter", existing(t, "dead_letter", "max_retries")},
      {"dead_letter", existing(t, "dead_letter", "timeout_ms")},
      {"dead_letter", existing(t, "dead_letter", "result_ttl_ms")},
      {"workers", optional("tags", K::Text)},
      {"workers", optional("resources", K::Text)},
      {"workers", optional("resource_health", K::Text)},
      {"workers", required("threads", K::Int32, integer(0))},
      {"workers", optional("started_at", K::Int64)},
      {"workers", optional("hostname", K::Text)},
      {"workers", optional("pid", K::Int32)},
      {"workers", optional("pool_type", K::Text)},
      {"periodic_tasks", optional("timezone", K::Text)},
      {"jobs", optional("namespace", K::Text)},
      {"circuit_breakers", existing(t, "circuit_breakers", "half_open_max_probes")},
      {"circuit_breakers", existing(t, "circuit_breakers", "half_open_success_rate")},
      {"circuit_breakers", existing(t, "circuit_breakers", "half_open_probe_count")},
      {"circuit_breakers", existing(t, "circuit_breakers", "half_open_success_count")},
      {"circuit_breakers", existing(t, "circuit_breakers", "half_open_failure_count")},
      {"dead_letter", optional("namespace", K::Text)},
      {"archived_jobs", optional("namespace", K::Text)},
      {"jobs", existing(t, "jobs", "notes")},
      {"dead_letter", existing(t, "dead_letter", "notes")},
      {"archived_jobs", existing(t, "archived_jobs", "notes")},
      {"jobs", existing(t, "jobs", "has_deps")},
      {"dead_letter", required("dlq_retry_count", K::Int32, integer(0))},
      {"topic_subscriptions", existing(t, "topic_subscriptions", "priority")},
      {"topic_subscriptions", existing(t, "topic_subscriptions", "max_retries")},
      {"topic_subscriptions", existing(t, "topic_subscriptions", "timeout_ms")},
      {"jobs", optional("topic", K::Text)},
      {"jobs", optional("subscription_name", K::Text)},
      {"dead_letter", optional("topic", K::Text)},
      {"dead_letter", optional("subscription_name", K::Text)},
  };
}

// Appends one create statement for each table. The three helpers here share the out vector and
// only append to it, so the order in which m0001_initial calls them is the order in which the
// statements run.
void m0001_base_tables(SqlDialect dialect, const std::vector<TableDef>& tables, std::vector<MigrationStatement>& out) {
  for (const TableDef& t : tables) out.push_back(create_table_statement(dialect, t.name, t.columns, t.primary_key));
}

// Has to follow m0001_base_tables, since a column can only be added to a table that exists. It
// takes the same table list, from which existing() copies its definitions.
void m0001_catch_up_columns(SqlDialect dialect, const std::vector<TableDef>& tables,
                            std::vector<MigrationStatement>& out) {
  // The list returned by catch_up_columns is a temporary, which the range-for keeps alive until
  // the loop ends.
  for (const Addition& a : catch_up_columns(tables)) out.push_back(add_column_statement(dialect, a.table, a.column));
}

// Has to follow the catch-up step, because several indexes cover columns that only it adds, such
// as the namespace, topic and subscription_name of jobs. It takes no dialect: the index statements
// are the same for both.
void m0001_indexes(std::vector<MigrationStatement>& out) {
  struct IndexDef {
    std::string_view name;
    std::string_view table;
    std::vector<IndexColumn> columns;
    bool unique;
    // The condition of a partial index, or empty for an index over all rows. A query can use a
    // partial index only if its own condition implies this one; a test such as subscription_name =
    // ? implies IS NOT NULL, since equality never holds for NULL.
    std::string_view where;
  };
  // The one unique index is idx_jobs_unique_key, and it covers only jobs with a key whose status
  // is 0 or 1. While a job with key "k" has status 0, a second one with "k" is refused; once the
  // first moves to a status outside 0 and 1 it leaves the index, and "k" can be used again. Later
  // migrations drop and rebuild some of these under the same names, so the definitions here are
  // not the final ones.
  const IndexDef indexes[] = {
      {"idx_jobs_dequeue", "jobs", {{"queue"}, {"status"}, {"priority", true}, {"scheduled_at"}}, false, {}},
      {"idx_jobs_status", "jobs", {{"status"}}, false, {}},
      {"idx_jobs_unique_key", "jobs", {{"unique_key"}}, true, R"("unique_key" IS NOT NULL AND "status" IN (0, 1))"},
      {"idx_job_errors_job_id", "job_errors", {{"job_id"}}, false, {}},
      {"idx_job_deps_job_id", "job_dependencies", {{"job_id"}}, false, {}},
      {"idx_job_deps_depends_on", "job_dependencies", {{"depends_on_job_id"}}, false, {}},
      {"idx_task_metrics_task_name", "task_metrics", {{"task_name"}}, false, {}},
      {"idx_task_metrics_recorded_at", "task_metrics", {{"recorded_at"}}, false, {}},
      {"idx_replay_original", "replay_history", {{"original_job_id"}}, false, {}},
      {"idx_task_logs_job_id", "task_logs", {{"job_id"}}, false, {}},
      {"idx_task_logs_recorded", "task_logs", {{"logged_at"}}, false, {}},
      {"idx_archived_jobs_completed", "archived_jobs", {{"completed_at"}}, false, {}},
      {"idx_archived_jobs_status", "archived_jobs", {{"status"}}, false, {}},
      {"idx_archived_jobs_queue_status", "archived_jobs", {{"queue"}, {"status"}}, false, {}},
      {"idx_distributed_locks_expires", "distributed_locks", {{"expires_at"}}, false, {}},
      {"idx_execution_claims_claimed", "execution_claims", {{"claimed_at"}}, false, {}},
      {"idx_dead_letter_failed_at", "dead_letter", {{"failed_at"}}, false, {}},
      {"idx_dead_letter_task", "dead_letter", {{"task_name"}}, false, {}},
      {"idx_jobs_task_status", "jobs", {{"task_name"}, {"status"}}, false, {}},
      {"idx_jobs_expires_at", "jobs", {{"expires_at"}}, false, R"("expires_at" IS NOT NULL)"},
      {"idx_jobs_namespace", "jobs", {{"namespace"}}, false, R"("namespace" IS NOT NULL)"},
      {"idx_archived_jobs_created_at", "archived_jobs", {{"created_at"}}, false, {}},
      {"idx_archived_jobs_namespace", "archived_jobs", {{"namespace"}}, false, {}},
      {"idx_topic_subs_owner", "topic_subscriptions", {{"owner_worker_id"}}, false, R"("owner_worker_id" IS NOT NULL)"},
      {"idx_jobs_subscription_status",
       "jobs",
       {{"topic"}, {"subscription_name"}, {"status"}},
       false,
       R"("subscription_name" IS NOT NULL)"},
      {"idx_dead_letter_subscription",
       "dead_letter",
       {{"topic"}, {"subscription_name"}},
       false,
       R"("subscription_name" IS NOT NULL)"},
  };
  for (const IndexDef& i : indexes)
    out.push_back(create_index_statement(i.name, i.table, i.columns, i.unique, i.where));
}

}  // namespace

// Creates the tables, adds the missing columns, builds the indexes, then corrects has_deps and
// drops a table. The correction needs both the has_deps column and the job_dependencies table, so
// it cannot move up. For a pending job with has_deps false and a row in job_dependencies, the IN
// test gives true, the two differ, and the flag is written; with no such row both are false and
// the job is left untouched.
std::vector<MigrationStatement> m0001_initial(SqlDialect dialect) {
  // Built once and shared by the next two steps, so the created tables and the catch-up columns
  // come from the same definitions.
  const std::vector<TableDef> tables = base_tables();
  std::vector<MigrationStatement> out;
  m0001_base_tables(dialect, tables, out);
  m0001_catch_up_columns(dialect, tables, out);
  m0001_indexes(out);
  // Only pending jobs are recomputed, and only rows whose flag changes are written.
  out.push_back(fixed_statement(
      R"(UPDATE "jobs" SET "has_deps" = "id" IN (SELECT "job_id" FROM "job_dependencies") WHERE "status" = 0 AND "has_deps" <> ("id" IN (SELECT "job_id" FROM "job_dependencies")))"));
  // A retired table of older versions.
  out.push_back(fixed_statement(R"(DROP TABLE IF EXISTS "job_payloads")"));
  return out;
}

}  // namespace tarvok

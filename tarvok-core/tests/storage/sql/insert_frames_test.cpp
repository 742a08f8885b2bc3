// The frame each table's INSERT takes in each dialect.
#include "storage/sql/insert_frames.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "storage/sql/schema.hpp"

namespace tarvok::sql {
namespace {

// Renders INSERT statements through the frame builders and compares the exact SQL text and the
// cacheable flag, without opening a database. Each case pairs a dialect with a lambda that calls
// one builder on small fixed inputs, and a single loop at the end runs the whole table. SQLite
// texts expect backticks and `?`, while PostgreSQL texts expect double quotes and numbered `$n`
// placeholders.
constexpr SqlDialect PG = SqlDialect::Postgres;
constexpr SqlDialect LITE = SqlDialect::Sqlite;

// A two-column row and a one-item changeset are enough to show each frame.
InsertRow kv(std::string_view a, std::string_view b) {
  // The values are fixed because they reach the statement only as placeholders, so the expected
  // texts depend on the column names alone.
  return InsertRow().value(a, text("x")).value(b, int8(1));
}
// The assigned value is bound after the row's two values, which is why the PostgreSQL upserts
// expect `$3` in their SET clause.
Assignments one(std::string_view col) {
  return Assignments().set(col, int8(2));
}

TEST(InsertFrames, Table) {
  struct Case {
    const char* name;
    SqlDialect dialect;
    // Takes the dialect so that the same lambda can serve both; the `_pg` builders render
    // PostgreSQL only, and their lambdas ignore it.
    std::function<Rendered(SqlDialect)> build;
    std::string sql;
    // Expected true for the single-row SQLite inserts without a named conflict target and for the
    // constant empty-batch statement. PostgreSQL inserts, upserts with a conflict target and
    // multi-row batches expect false.
    bool cacheable;
  };
  const Case cases[] = {
      {"plain", LITE, [](SqlDialect d) { return insert_task_logs(d, kv("id", "logged_at")); },
       "INSERT INTO `task_logs` (`id`, `logged_at`) VALUES (?, ?)", true},
      {"plain", PG, [](SqlDialect d) { return insert_task_logs(d, kv("id", "logged_at")); },
       R"(INSERT INTO "task_logs" ("id", "logged_at") VALUES ($1, $2))", false},
      {"worker upsert updates on SQLite too", LITE,
       [](SqlDialect d) { return upsert_workers(d, kv("worker_id", "last_heartbeat"), one("last_heartbeat")); },
       "INSERT INTO `workers` (`worker_id`, `last_heartbeat`) VALUES (?, ?) ON CONFLICT (`worker_id`) DO UPDATE SET "
       "`last_heartbeat` = ?",
       false},
      {"worker upsert updates on PostgreSQL", PG,
       [](SqlDialect d) { return upsert_workers(d, kv("worker_id", "last_heartbeat"), one("last_heartbeat")); },
       R"(INSERT INTO "workers" ("worker_id", "last_heartbeat") VALUES ($1, $2) ON CONFLICT ("worker_id") DO UPDATE )"
       R"(SET "last_heartbeat" = $3)",
       false},
      {"breaker upsert", PG,
       [](SqlDialect d) { return upsert_circuit_breakers(d, kv("task_name", "state"), one("state")); },
       R"(INSERT INTO "circuit_breakers" ("task_name", "state") VALUES ($1, $2) ON CONFLICT ("task_name") DO UPDATE )"
       R"(SET "state" = $3)",
       false},
      {"rate-limit upsert replaces on SQLite", LITE,
       [](SqlDialect d) { return upsert_rate_limits(d, kv("key", "last_refill"), one("last_refill")); },
       "REPLACE INTO `rate_limits` (`key`, `last_refill`) VALUES (?, ?)", true},
      {"lock insert keeps a held lock on PostgreSQL", PG,
       [](SqlDialect d) { return insert_distributed_locks(d, kv("lock_name", "expires_at")); },
       R"(INSERT INTO "distributed_locks" ("lock_name", "expires_at") VALUES ($1, $2) ON CONFLICT ("lock_name") DO )"
       R"(NOTHING)",
       false},
      {"lock insert replaces on SQLite", LITE,
       [](SqlDialect d) { return insert_distributed_locks(d, kv("lock_name", "expires_at")); },
       "REPLACE INTO `distributed_locks` (`lock_name`, `expires_at`) VALUES (?, ?)", true},
      {"three-column target, guarded, returning the key", LITE,
       [](SqlDialect d) {
         // The row holds two columns, yet the conflict target names three: the target belongs to
         // the frame, not to the row. Placeholders run through VALUES, then SET, then the guard,
         // four in all. When the guard is false for the conflicting row, that row stays as it is
         // and RETURNING gives nothing back.
         return upsert_topic_deliveries(d, kv("topic", "delivered_at"), one("delivered_at"),
                                        eq(topic_deliveries::acked, boolean(false)));
       },
       "INSERT INTO `topic_deliveries` (`topic`, `delivered_at`) VALUES (?, ?) ON CONFLICT (`topic`, "
       "`subscription_name`, `message_id`) DO UPDATE SET `delivered_at` = ? WHERE (`topic_deliveries`.`acked` = ?) "
       "RETURNING `topic_deliveries`.`message_id`",
       false},
      {"two-column target", PG,
       [](SqlDialect d) { return upsert_topic_subscriptions(d, kv("topic", "created_at"), one("created_at")); },
       R"(INSERT INTO "topic_subscriptions" ("topic", "created_at") VALUES ($1, $2) ON CONFLICT ("topic", )"
       R"("subscription_name") DO UPDATE SET "created_at" = $3)",
       false},
      {"topic upsert with nothing to update", LITE,
       [](SqlDialect d) { return upsert_topics(d, kv("name", "created_at"), Assignments()); },
       "INSERT INTO `topics` (`name`, `created_at`) VALUES (?, ?) ON CONFLICT (`name`) DO NOTHING", false},
      {"setting if absent", PG,
       [](SqlDialect d) { return insert_dashboard_settings_if_absent(d, kv("key", "updated_at")); },
       R"(INSERT INTO "dashboard_settings" ("key", "updated_at") VALUES ($1, $2) ON CONFLICT DO NOTHING)", false},
      {"audit records", LITE, [](SqlDialect d) { return insert_audit_log(d, kv("id", "at_ms")); },
       "INSERT INTO `audit_log` (`id`, `at_ms`) VALUES (?, ?) ON CONFLICT DO NOTHING", true},
      {"claim if absent", PG, [](SqlDialect) { return insert_execution_claims_if_absent_pg(kv("job_id", "epoch")); },
       R"(INSERT INTO "execution_claims" ("job_id", "epoch") VALUES ($1, $2) ON CONFLICT ("job_id") DO NOTHING)",
       false},
      {"jobs batch", PG,
       [](SqlDialect) {
         // Numbering runs on across the rows, `$1` to `$4` for two rows of two columns, so the
         // text changes with the length of the batch.
         return insert_jobs_multi_row_pg({kv("id", "created_at"), kv("id", "created_at")});
       },
       R"(INSERT INTO "jobs" ("id", "created_at") VALUES ($1, $2), ($3, $4))", false},
      {"jobs batch", LITE,
       [](SqlDialect d) {
         // On a conflict `OR ROLLBACK` ends the whole current transaction, where a plain INSERT
         // would undo only its own statement.
         return insert_jobs_multi_row(d, {kv("id", "created_at"), kv("id", "created_at")});
       },
       "INSERT OR ROLLBACK INTO `jobs` (`id`, `created_at`) VALUES (?, ?), (?, ?)", false},
      {"empty claims batch", PG, [](SqlDialect) { return insert_execution_claims_batch_pg({}); },
       R"(SELECT 1 FROM "execution_claims" WHERE 1=0)", true},
  };
  for (const Case& c : cases) {
    // Names such as "plain" and "jobs batch" occur once per dialect, so the trace needs the
    // dialect to identify a case.
    SCOPED_TRACE(std::string(c.name) + (c.dialect == PG ? " [pg]" : " [sqlite]"));
    Rendered r = c.build(c.dialect);
    EXPECT_EQ(r.sql, c.sql);
    // The empty claims batch has no row to list and VALUES cannot be empty, so it expects a SELECT
    // that matches nothing; that text is constant and therefore cacheable.
    EXPECT_EQ(r.cacheable, c.cacheable);
  }
}

}  // namespace
}  // namespace tarvok::sql

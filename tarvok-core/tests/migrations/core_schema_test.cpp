// The core migrations on real databases: a fresh file or schema, a second run, a database made
// before the ledger existed, and the per-namespace identities the later migrations build.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "migrations/core_migrations.hpp"
#include "support/sql_test_db.hpp"
#include "support/temp_dir.hpp"

namespace tarvok {
namespace {

using testing::BothDialectsTest;
using testing::SqlTestDb;
using Strings = std::vector<std::string>;

// Runs the core migrations on real SQLite and PostgreSQL databases and reads the resulting tables,
// indexes, columns and rows back through SqlTestDb. The parameterised tests run once per engine,
// and a separate test puts both engines side by side. Expected lists are compared whole, so their
// order counts. ok() unwraps a Result, reports its error text on failure and then returns an empty
// value, so a test goes on and may show further mismatches that stem from the first one.
template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(*r) : T{};
}

// Must stay sorted by bytes, because it is compared with the table list as a whole: job_steps
// comes before jobs since the underscore sorts before s. The ledger schema_migrations belongs to
// it. The names periodic_tasks_ns and queue_state_ns do not, as those tables exist only until a
// migration renames them.
const Strings kCoreTables = {
    "archived_jobs",
    "audit_log",
    "circuit_breakers",
    "dashboard_settings",
    "dead_letter",
    "distributed_locks",
    "execution_claims",
    "job_dependencies",
    "job_errors",
    "job_steps",
    "jobs",
    "periodic_tasks",
    "queue_state",
    "rate_limits",
    "replay_history",
    "schema_migrations",
    "task_logs",
    "task_metrics",
    "topic_deliveries",
    "topic_messages",
    "topic_subscriptions",
    "topics",
    "workers",
};

// Names in list order. A run that applies everything is expected to return exactly this.
Strings core_names() {
  Strings names;
  for (const auto& m : core_migrations()) names.emplace_back(m->name());
  return names;
}

class CoreSchemaTest : public BothDialectsTest {};

TEST_P(CoreSchemaTest, FreshDatabaseGetsEveryTableAndIndexOnce) {
  const MigrationList list = core_migrations();
  // migrate() returns the names it applied in this run, which is why the second run below is
  // expected to return an empty list.
  EXPECT_EQ(ok(db().migrate(kCoreLedger, list)), core_names());

  EXPECT_EQ(ok(db().tables()), kCoreTables);
  const Strings indexes = ok(db().indexes());
  // Counts the indexes left after the last migration; one that was dropped and rebuilt under its
  // name counts once. A migration that adds an index has to raise this number here and in the
  // upgrade test.
  EXPECT_EQ(indexes.size(), 56u);
  EXPECT_TRUE(std::find(indexes.begin(), indexes.end(), "idx_jobs_unique_key") != indexes.end());
  // One ledger row per migration, 0001 to 0031. The count is cast to text because the helper
  // returns strings.
  EXPECT_EQ(ok(db().strings("SELECT CAST(count(*) AS text) FROM schema_migrations")), Strings{"31"});

  EXPECT_EQ(ok(db().migrate(kCoreLedger, list)), Strings{}) << "a second run applies nothing";

  // Columns appended by later migrations follow the created ones, in migration order.
  EXPECT_EQ(ok(db().columns("jobs")), (Strings{"id",           "queue",
                                               "task_name",    "payload",
                                               "status",       "priority",
                                               "created_at",   "scheduled_at",
                                               "started_at",   "completed_at",
                                               "retry_count",  "max_retries",
                                               "result",       "error",
                                               "timeout_ms",   "unique_key",
                                               "progress",     "metadata",
                                               "notes",        "cancel_requested",
                                               "expires_at",   "result_ttl_ms",
                                               "has_deps",     "namespace",
                                               "topic",        "subscription_name",
                                               "debounce_key", "enqueued_by"}));
  const Strings dead_letter = ok(db().columns("dead_letter"));
  // Fatal, since end() - 9 would point before the beginning of a shorter list.
  ASSERT_GE(dead_letter.size(), 9u);
  // result_ttl_ms is the last column of the CREATE TABLE text; the other eight were appended by
  // ALTER TABLE. notes is missing from this tail although it is added too, because the table was
  // already created with it.
  EXPECT_EQ(Strings(dead_letter.end() - 9, dead_letter.end()),
            (Strings{"result_ttl_ms", "namespace", "dlq_retry_count", "topic", "subscription_name", "shed",
                     "origin_job_id", "job_metadata", "enqueued_by"}));
}

// The same tables, indexes and column order on both engines.
TEST(CoreSchemaBothEngines, SameShape) {
  testing::TempDir dir;
  auto lite_conn = SqliteConnection::open(dir.file("a.db"));
  ASSERT_TRUE(lite_conn) << lite_conn.error().display();
  testing::SqliteTestDb lite(std::move(*lite_conn));

  TARVOK_PG_TEST_SCHEMA(schema);
  auto pg_conn = schema.connect();
  ASSERT_TRUE(pg_conn) << pg_conn.error().display();
  testing::PgTestDb pg(std::move(*pg_conn));

  // The casts give both elements the same pointer type, without which the braced list has no
  // common element type.
  for (SqlTestDb* db : {static_cast<SqlTestDb*>(&lite), static_cast<SqlTestDb*>(&pg)}) {
    ok(db->migrate(kCoreLedger, core_migrations()));
  }
  EXPECT_EQ(ok(lite.tables()), ok(pg.tables()));
  EXPECT_EQ(ok(lite.indexes()), ok(pg.indexes()));
  // Only names and their order are compared. The types cannot match, since a bigint on PostgreSQL
  // is an integer on SQLite.
  for (const std::string& table : kCoreTables) EXPECT_EQ(ok(lite.columns(table)), ok(pg.columns(table))) << table;
}

// A database from before the ledger: old tables missing later columns, rows in them, and the
// retired payload table.
TEST_P(CoreSchemaTest, PreLedgerDatabaseUpgradesInPlace) {
  const std::string bytes(db().bytes_type());
  // {0} is the dialect's type for bytes and {1} its literal for a single zero byte. The job rows
  // are chosen for has_deps: j1 is pending with a dependency but marked FALSE, j2 is pending
  // without one but marked TRUE, and j3 has status 1 and a TRUE that nothing supports. After the
  // upgrade j1 and j2 have swapped values and j3 keeps its own. Of the dead letters, dl3 has a
  // NULL error, for which LIKE gives NULL, so it is not marked as shed.
  const std::string fixture = fmt::format(
      R"(CREATE TABLE jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default', task_name text NOT NULL, payload {0} NOT NULL, status integer NOT NULL DEFAULT 0, priority integer NOT NULL DEFAULT 0, created_at bigint NOT NULL, scheduled_at bigint NOT NULL, started_at bigint, completed_at bigint, retry_count integer NOT NULL DEFAULT 0, max_retries integer NOT NULL DEFAULT 3, result {0}, error text, timeout_ms bigint NOT NULL DEFAULT 300000, unique_key text, progress integer, metadata text, has_deps boolean NOT NULL DEFAULT FALSE);
CREATE TABLE job_dependencies (id text NOT NULL PRIMARY KEY, job_id text NOT NULL, depends_on_job_id text NOT NULL);
CREATE TABLE workers (worker_id text NOT NULL PRIMARY KEY, last_heartbeat bigint NOT NULL, queues text NOT NULL DEFAULT 'default', status text NOT NULL DEFAULT 'active');
CREATE TABLE periodic_tasks (name text NOT NULL PRIMARY KEY, task_name text NOT NULL, cron_expr text NOT NULL, args {0}, kwargs {0}, queue text NOT NULL DEFAULT 'default', enabled boolean NOT NULL DEFAULT TRUE, last_run bigint, next_run bigint NOT NULL);
CREATE TABLE queue_state (queue_name text NOT NULL PRIMARY KEY, paused boolean NOT NULL DEFAULT FALSE, paused_at bigint);
CREATE TABLE dead_letter (id text NOT NULL PRIMARY KEY, original_job_id text NOT NULL, queue text NOT NULL, task_name text NOT NULL, payload {0} NOT NULL, error text, retry_count integer NOT NULL, failed_at bigint NOT NULL, metadata text);
CREATE TABLE job_payloads (job_id text NOT NULL PRIMARY KEY, payload {0});
INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, has_deps) VALUES ('j1', 't', {1}, 0, 1, 1, FALSE), ('j2', 't', {1}, 0, 1, 1, TRUE), ('j3', 't', {1}, 1, 1, 1, TRUE);
INSERT INTO job_dependencies VALUES ('d1', 'j1', 'j0');
INSERT INTO workers VALUES ('w1', 5, 'default', 'active');
INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run) VALUES ('p1', 't', '* * * * *', 9);
INSERT INTO queue_state VALUES ('q1', TRUE, 3);
INSERT INTO dead_letter VALUES ('dl1', 'x', 'q', 't', {1}, 'codel: sojourn 900ms exceeded target 100ms under sustained overload', 0, 1, NULL), ('dl2', 'y', 'q', 't', {1}, 'rate-limit: t is over', 0, 1, NULL), ('dl3', 'z', 'q', 't', {1}, NULL, 0, 1, NULL);
INSERT INTO job_payloads VALUES ('j1', NULL))",
      bytes, db().dialect() == SqlDialect::Postgres ? "'\\x00'::bytea" : "x'00'");
  auto loaded = db().execute(fixture);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // Has to be read before the migration, as it is the baseline for the column order checked
  // afterwards.
  const Strings old_job_columns = ok(db().columns("jobs"));

  // Without a ledger every migration runs, even over tables that already exist. CREATE TABLE IF
  // NOT EXISTS leaves an old table as it is, so the columns it lacks can come only from the ADD
  // COLUMN statements.
  EXPECT_EQ(ok(db().migrate(kCoreLedger, core_migrations())), core_names());

  const Strings tables = ok(db().tables());
  EXPECT_EQ(tables, kCoreTables) << "job_payloads is dropped, the rest created";
  EXPECT_EQ(ok(db().indexes()).size(), 56u);

  // Old columns keep their places; the missing ones are appended, empty or defaulted.
  const Strings job_columns = ok(db().columns("jobs"));
  // Fatal, because the next check takes old_job_columns.size() elements from the start of
  // job_columns.
  ASSERT_GT(job_columns.size(), old_job_columns.size());
  EXPECT_EQ(Strings(job_columns.begin(), job_columns.begin() + old_job_columns.size()), old_job_columns);
  for (const char* added : {"namespace", "topic", "subscription_name", "notes", "cancel_requested"}) {
    EXPECT_TRUE(std::find(job_columns.begin(), job_columns.end(), added) != job_columns.end()) << added;
  }
  EXPECT_EQ(ok(db().strings("SELECT id FROM jobs WHERE namespace IS NULL AND topic IS NULL AND cancel_requested = 0 "
                            "ORDER BY id")),
            (Strings{"j1", "j2", "j3"}));
  // threads is NOT NULL, so the existing row gets the column's default 0.
  EXPECT_EQ(ok(db().strings("SELECT worker_id FROM workers WHERE threads = 0")), Strings{"w1"});

  // has_deps recomputed for pending jobs only.
  EXPECT_EQ(ok(db().strings("SELECT id FROM jobs WHERE has_deps ORDER BY id")), (Strings{"j1", "j3"}));

  // The rebuilt tables keep their rows, without a namespace.
  EXPECT_EQ(ok(db().strings("SELECT name FROM periodic_tasks WHERE namespace IS NULL AND timezone IS NULL")),
            Strings{"p1"});
  EXPECT_EQ(ok(db().strings("SELECT queue_name FROM queue_state WHERE paused AND namespace IS NULL")), Strings{"q1"});

  // Shed dead letters are recognised by their reason's prefix; a hyphen is not the underscore.
  EXPECT_EQ(ok(db().strings("SELECT id FROM dead_letter WHERE shed ORDER BY id")), Strings{"dl1"});
}

TEST_P(CoreSchemaTest, NamespacedIdentities) {
  ASSERT_TRUE(db().migrate(kCoreLedger, core_migrations()));
  const std::string payload = db().dialect() == SqlDialect::Postgres ? "'\\x00'::bytea" : "x'00'";
  // All jobs share the unique key k, so only namespace and status decide whether a row is
  // accepted. A null pointer becomes SQL NULL, while "" becomes the empty string.
  auto insert_job = [&](const std::string& id, const char* ns, int status) {
    return db().execute(fmt::format(
        "INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, unique_key, namespace) VALUES "
        "('{}', 't', {}, {}, 1, 1, 'k', {})",
        id, payload, status, ns == nullptr ? "NULL" : fmt::format("'{}'", ns)));
  };
  struct Case {
    const char* id;
    const char* ns;
    int status;
    bool accepted;
  };
  // Accepted rows stay in the table, so the order of the cases matters. The unique index sees a as
  // (true, '', k), and b gives the same triple and is refused. c gives (false, '', k), which
  // differs only in the IS NULL part. e repeats d, and f has status 2, outside the index's
  // condition status IN (0, 1).
  const Case cases[] = {
      {"a", nullptr, 0, true}, {"b", nullptr, 1, false},  // no namespace is one namespace of its own
      {"c", "", 0, true},                                 // the empty namespace is another
      {"d", "x", 0, true},     {"e", "x", 0, false},     {"f", "x", 2, true},  // finished jobs hold no key
  };
  for (const Case& c : cases) {
    auto done = insert_job(c.id, c.ns, c.status);
    EXPECT_EQ(done.has_value(), c.accepted) << c.id;
    // A refusal must come from the unique index. Any other database error, such as a mistake in
    // the INSERT, would also make has_value() false and pass the check above.
    if (!done) {
      const auto* storage = done.error().get<core_error::Storage>();
      ASSERT_NE(storage, nullptr);
      EXPECT_EQ(storage->kind, StorageErrorKind::UniqueViolation) << done.error().display();
    }
  }

  auto insert_periodic = [&](const char* ns) {
    return db().execute(
        fmt::format("INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run, namespace) VALUES ('p', 't', "
                    "'* * * * *', 1, {})",
                    ns == nullptr ? "NULL" : fmt::format("'{}'", ns)));
  };
  EXPECT_TRUE(insert_periodic(nullptr));
  // Refused although both namespaces are NULL. An ordinary unique index treats NULLs as different
  // and would accept the second row.
  EXPECT_FALSE(insert_periodic(nullptr));
  EXPECT_TRUE(insert_periodic("x"));
}

// Without this line the TEST_P bodies would not run. dialect_name supplies the suffix that tells
// the two runs apart.
INSTANTIATE_TEST_SUITE_P(Dialects, CoreSchemaTest, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         testing::dialect_name);

}  // namespace
}  // namespace tarvok

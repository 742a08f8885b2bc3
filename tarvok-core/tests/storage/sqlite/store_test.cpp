#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "migrations/core_migrations.hpp"
#include "storage/sql_common/claim_ops.hpp"
#include "storage/sql_common/coordination.hpp"
#include "storage/sql_common/settlement.hpp"
#include "storage/sql_connection.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/sqlite/transaction.hpp"
#include "storage/storage.hpp"
#include "support/temp_dir.hpp"

namespace tarvok::testing {
namespace {

using namespace std::chrono_literals;

std::string pragma(SqliteConnection& conn, std::string_view sql) {
  auto stmt = conn.prepare_uncached(sql);
  EXPECT_TRUE(stmt);
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return std::string(stmt->column_text(0));
}

TEST(SqliteOpen, EveryConnectionRunsTheFourPragmas) {
  TempDir dir;
  auto storage = sqlite_open(dir.file("a.db"), 8, false);
  ASSERT_TRUE(storage) << storage.error().display();
  EXPECT_EQ(storage->pool->size(), 8u);
  std::vector<PooledSqliteConnection> held;
  for (int i = 0; i < 8; ++i) {
    auto conn = storage->pool->get();
    ASSERT_TRUE(conn) << conn.error().display();
    held.push_back(std::move(*conn));
  }
  for (auto& conn : held) {
    EXPECT_EQ(pragma(*conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma(*conn, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(pragma(*conn, "PRAGMA journal_size_limit"), "67108864");
    EXPECT_EQ(pragma(*conn, "PRAGMA synchronous"), "1");  // NORMAL
  }
}

TEST(SqliteOpen, ANinthCheckoutTimesOutWithThePoolText) {
  TempDir dir;
  auto storage = sqlite_open(dir.file("a.db"), 8, false, {.checkout_timeout = 50ms, .clock = {}});
  ASSERT_TRUE(storage) << storage.error().display();
  std::vector<PooledSqliteConnection> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::move(*storage->pool->get()));
  auto ninth = storage->pool->get();
  ASSERT_FALSE(ninth);
  ASSERT_TRUE(ninth.error().is<core_error::Pool>());
  EXPECT_EQ(ninth.error().display(), "connection pool error: timed out waiting for connection");
  // An operation through the store fails the same way, before doing anything.
  auto migrated = sqlite_is_migrated(*storage);
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(migrated.error().is<core_error::Pool>());
}

TEST(SqliteOpen, AWaitingCheckoutGetsAReturnedConnection) {
  TempDir dir;
  auto storage = sqlite_open(dir.file("a.db"), 2, false);
  ASSERT_TRUE(storage);
  std::optional<PooledSqliteConnection> a(std::move(*storage->pool->get()));
  std::optional<PooledSqliteConnection> b(std::move(*storage->pool->get()));
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = storage->pool->get().has_value(); });
  a.reset();
  waiter.join();
  EXPECT_TRUE(got);
}

// A per-connection marker: temporary tables live and die with their connection.
bool has_marker(SqliteConnection& conn) {
  return pragma(conn, "SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'") == "1";
}

TEST(SqliteOpen, OldIdleAndBrokenConnectionsAreReplacedOnCheckout) {
  struct Case {
    const char* what;
    std::chrono::minutes age;  // how far the clock moves while the connection sits idle
    bool leave_transaction_open;
    bool replaced;
  };
  const Case cases[] = {
      {"fresh", 1min, false, false},
      {"idle ten minutes", 10min, false, true},
      {"left inside a transaction", 0min, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto storage = sqlite_open(dir.file("a.db"), 1, false, {.checkout_timeout = 30s, .clock = [now] { return *now; }});
    ASSERT_TRUE(storage);
    {
      auto conn = storage->pool->get();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute("CREATE TEMP TABLE marker (x)"));
      if (c.leave_transaction_open) {
        ASSERT_TRUE((*conn)->execute("BEGIN"));
      }
    }
    *now += c.age;
    auto conn = storage->pool->get();
    ASSERT_TRUE(conn);
    EXPECT_EQ(!has_marker(**conn), c.replaced);
    EXPECT_FALSE((*conn)->in_transaction());
    EXPECT_EQ(pragma(**conn, "PRAGMA journal_mode"), "wal");  // a replacement runs the set-up again
  }
}

TEST(SqliteOpen, ConnectionsAreReplacedAfterThirtyMinutesOfLifeEvenWhenBusy) {
  TempDir dir;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto storage = sqlite_open(dir.file("a.db"), 1, false, {.checkout_timeout = 30s, .clock = [now] { return *now; }});
  ASSERT_TRUE(storage);
  {
    auto conn = storage->pool->get();
    ASSERT_TRUE((*conn)->execute("CREATE TEMP TABLE marker (x)"));
  }
  for (int i = 0; i < 4; ++i) {  // used every 9 minutes: never idle for 10
    *now += 9min;
    auto conn = storage->pool->get();
    ASSERT_TRUE(conn);
    EXPECT_EQ(has_marker(**conn), i < 3) << "after " << (i + 1) * 9 << " minutes";
  }
}

TEST(SqliteMigrate, ProbeMigrateAndRerun) {
  TempDir dir;
  auto storage = sqlite_open(dir.file("a.db"), 8, false);
  ASSERT_TRUE(storage);
  EXPECT_FALSE(ok(sqlite_is_migrated(*storage)));
  auto tables = with_sqlite_connection(*storage, [](SqliteConnection& conn) -> Result<std::string> {
    return pragma(conn, "SELECT count(*) FROM sqlite_master");
  });
  EXPECT_EQ(ok(std::move(tables)), "0");  // the probe created nothing

  auto first = sqlite_migrate(*storage);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->applied.size(), core_migrations().size());
  EXPECT_TRUE(first->workflow_applied.empty());
  EXPECT_FALSE(first->schemaless);
  EXPECT_TRUE(ok(sqlite_is_migrated(*storage)));

  auto second = sqlite_migrate(*storage);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, MigrationReport{});
}

class SqliteGatedWrites : public SqliteStoreTest {};

// Writers of every thread take turns on the gate's one connection; a failed body must leave it out
// of any transaction, or the next writer would run inside the failed one's leftovers.
TEST_F(SqliteGatedWrites, TakeTurnsOnOneConnectionThatAFailedBodyLeavesClean) {
  exec("CREATE TABLE t (x TEXT)");
  struct Case {
    std::string value;
    bool fails;
  };
  const std::vector<Case> cases = {{"a", true}, {"b", false}, {"c", true}, {"d", false}};
  std::vector<const SqliteConnection*> used;
  for (const Case& c : cases) {
    std::thread writer([&] {
      auto outcome = run_in_immediate_transaction(storage(), [&](SqliteConnection& conn) -> Result<void> {
        used.push_back(&conn);
        TRY(conn.execute("INSERT INTO t VALUES ('" + c.value + "')"));
        if (c.fails) return std::unexpected(storage_error("body failed"));
        return {};
      });
      EXPECT_EQ(outcome.has_value(), !c.fails) << c.value;
      EXPECT_FALSE(used.back()->in_transaction()) << c.value;
    });
    writer.join();
  }
  EXPECT_EQ(strings("SELECT x FROM t ORDER BY x"), (std::vector<std::string>{"b", "d"}));
  for (const SqliteConnection* conn : used) EXPECT_EQ(conn, used.front());
}

// A process busy writing holds SQLite's write lock nearly all the time. Its writes in autocommit
// (heartbeats among them) must queue on the gate with its other writers: polling the lock in the
// busy handler, they would miss the short gaps between transactions until the busy time-out failed
// them with "database is locked".
TEST_F(SqliteGatedWrites, AutocommitWritesGetATurnBetweenBackToBackTransactions) {
  exec("CREATE TABLE t (x INTEGER)");
  WorkerRecord worker;
  worker.worker_id = "w";
  worker.queues = "[\"q\"]";
  ok(coordination::register_worker(SqliteSide{storage()}, worker));
  const std::string job = enqueue(request());
  std::atomic<bool> stop{false};
  // Two threads taking turns at transactions of 2 ms with a little other work between them, as a
  // busy worker's claim and settle threads do (for longer when the process is slowed down): one
  // of them holds the database's write lock nearly all the time.
  auto keep_writing = [&] {
    while (!stop) {
      ok(run_in_immediate_transaction(storage(), [](SqliteConnection& conn) -> Result<void> {
        TRY(conn.execute("INSERT INTO t VALUES (1)"));
        std::this_thread::sleep_for(2ms);
        return {};
      }));
      std::this_thread::sleep_for(20us);
    }
  };
  std::thread claims(keep_writing);
  std::thread settles(keep_writing);
  struct Case {
    std::string name;
    std::function<Result<void>()> write;
  };
  const std::vector<Case> cases = {
      {"heartbeat",
       [&]() -> Result<void> {
         TRY(coordination::worker_heartbeat(SqliteSide{storage()}, "w", std::nullopt));
         return {};
       }},
      {"setting", [&] { return coordination::set_setting(SqliteSide{storage()}, "k", "v"); }},
      {"job error", [&] { return settlement::record_job_error(SqliteSide{storage()}, job, 0, "boom", std::nullopt); }},
      {"claim release", [&] { return claims::release_claim(SqliteSide{storage()}, job, std::nullopt); }},
      // The SQL seam the workflow store writes through, in autocommit and in a transaction.
      {"seam write",
       [&]() -> Result<void> {
         SqlConnection conn = TRY(Storage(storage()).checkout_sql_connection());
         TRY(conn.execute(sql::Rendered{"INSERT INTO t VALUES (2)", {}, false}));
         return {};
       }},
      {"seam transaction",
       [&]() -> Result<void> {
         SqlConnection conn = TRY(Storage(storage()).checkout_sql_connection());
         return conn.transaction([](SqlConnection& c) -> Result<void> {
           TRY(c.execute(sql::Rendered{"INSERT INTO t VALUES (3)", {}, false}));
           TRY(c.execute(sql::Rendered{"INSERT INTO t VALUES (4)", {}, false}));
           return {};
         });
       }},
  };
  for (const Case& c : cases) {
    auto written = c.write();
    EXPECT_TRUE(written) << c.name << ": " << (written ? "" : written.error().display());
  }
  stop = true;
  claims.join();
  settles.join();
}

class SqliteArchiveSweep : public SqliteStoreTest {};

TEST_F(SqliteArchiveSweep, MovesOnlyFinishedJobsWithACompletionTime) {
  // (id, status, completed_at): only c2, d4 and x5 qualify; x5 is already archived.
  exec(
      "INSERT INTO jobs (id, queue, task_name, payload, status, created_at, scheduled_at, completed_at) VALUES "
      "('p0', 'q', 't', x'', 0, 1, 1, 5), ('r1', 'q', 't', x'', 1, 1, 1, 5), ('f3', 'q', 't', x'', 3, 1, 1, 5), "
      "('n2', 'q', 't', x'', 2, 1, 1, NULL), ('c2', 'q', 't', x'01', 2, 1, 1, 5), "
      "('d4', 'q', 't', x'', 4, 1, 1, 5), ('x5', 'q', 't', x'', 5, 1, 1, 5)");
  exec(
      "INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at, completed_at) "
      "VALUES ('x5', 'q', 't', x'', 5, 1, 1, 4)");
  EXPECT_EQ(ok(sqlite_archive_old_jobs(storage(), 5)), 0);  // strictly before the cutoff
  EXPECT_EQ(ok(sqlite_archive_old_jobs(storage(), 6)), 2);
  EXPECT_EQ(strings("SELECT id FROM jobs ORDER BY id"), (std::vector<std::string>{"f3", "n2", "p0", "r1"}));
  EXPECT_EQ(strings("SELECT id || ':' || completed_at || ':' || hex(payload) FROM archived_jobs ORDER BY id"),
            (std::vector<std::string>{"c2:5:01", "d4:5:", "x5:4:"}));

  auto report = sqlite_migrate(storage());  // the sweep of a migration uses the largest cutoff
  ASSERT_TRUE(report);
  EXPECT_EQ(report->archived_jobs, 0);
}

}  // namespace
}  // namespace tarvok::testing

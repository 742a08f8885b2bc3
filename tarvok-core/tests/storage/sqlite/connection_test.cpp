// The SQLite connection wrapper on a real file: binding and reading every value kind, the statement
// cache, and the storage error kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "storage/sqlite/connection.hpp"
#include "support/sqlite_test_file.hpp"

namespace tarvok {
namespace {

class SqliteConnectionTest : public testing::SqliteFileTest {};

TEST_F(SqliteConnectionTest, EveryConnectionWaitsForLocks) {
  auto stmt = conn().prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_int64(0), SqliteConnection::kDefaultBusyTimeoutMs);
}

// Copied or borrowed, a bound value reads back the same.
TEST_F(SqliteConnectionTest, BindsAndReadsEveryKind) {
  ASSERT_TRUE(conn().execute("CREATE TABLE v (i integer, d double, t text, b blob, n text)"));
  const std::string text_with_nul("a\0b", 3);
  const std::vector<std::uint8_t> blob = {0, 1, 255};
  const std::int64_t big = std::numeric_limits<std::int64_t>::min();
  for (const bool borrowed : {false, true}) {
    SCOPED_TRACE(borrowed ? "borrowed" : "copied");
    ASSERT_TRUE(conn().execute("DELETE FROM v"));
    {
      auto insert = conn().prepare("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5), (?1, ?2, ?3, ?6, ?5)");
      ASSERT_TRUE(insert) << insert.error().display();
      EXPECT_EQ(insert->parameter_count(), 6);
      ASSERT_TRUE(insert->bind_int64(1, big));
      ASSERT_TRUE(insert->bind_double(2, 0.25));
      ASSERT_TRUE(borrowed ? insert->bind_text_borrowed(3, text_with_nul) : insert->bind_text(3, text_with_nul));
      ASSERT_TRUE(borrowed ? insert->bind_blob_borrowed(4, blob) : insert->bind_blob(4, blob));
      ASSERT_TRUE(insert->bind_null(5));
      ASSERT_TRUE(borrowed ? insert->bind_blob_borrowed(6, {}) : insert->bind_blob(6, {}));
      auto stepped = insert->step();
      ASSERT_TRUE(stepped) << stepped.error().display();
      EXPECT_FALSE(*stepped);
      EXPECT_EQ(conn().changes(), 2);
    }
    auto select = conn().prepare("SELECT i, d, t, b, n FROM v ORDER BY rowid");
    ASSERT_TRUE(select);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_int64(0), big);
    EXPECT_EQ(select->column_double(1), 0.25);
    EXPECT_EQ(select->column_text(2), text_with_nul);
    auto got = select->column_blob(3);
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), blob);
    EXPECT_TRUE(select->is_null(4));
    EXPECT_EQ(select->column_index("t"), 2);
    EXPECT_EQ(select->column_index("T"), std::nullopt);
    EXPECT_EQ(select->column_name(1), "d");
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_type(3), SqliteColumnType::Blob) << "an empty blob is not NULL";
    EXPECT_TRUE(select->column_blob(3).empty());
    EXPECT_FALSE(*select->step());
  }
}

TEST_F(SqliteConnectionTest, CachedStatementComesBackResetAndUnbound) {
  const char* sql = "SELECT ?1";
  {
    auto first = conn().prepare(sql);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind_int64(1, 7));
    ASSERT_TRUE(*first->step());
    // The same text while the first is still in use is a statement of its own.
    auto second = conn().prepare(sql);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->bind_int64(1, 8));
    ASSERT_TRUE(*second->step());
    EXPECT_EQ(first->column_int64(0), 7);
    EXPECT_EQ(second->column_int64(0), 8);
  }
  auto again = conn().prepare(sql);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again->step());
  EXPECT_TRUE(again->is_null(0)) << "bindings of the earlier use are cleared";
}

// SQLite keeps a statement's text without what follows it, so two texts can compile to one kept
// text: the second gets a statement of its own and leaves the first one's entry alone.
TEST_F(SqliteConnectionTest, TextsCompilingToOneTextShareNoStatement) {
  const char* kept = "SELECT ?1;";
  ASSERT_TRUE(conn().prepare(kept));  // now idle in the cache
  {
    auto trailing = conn().prepare("SELECT ?1;  ");
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->sql(), kept);
    auto first = conn().prepare(kept);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind_int64(1, 10));
    ASSERT_TRUE(*first->step());
    trailing = conn().prepare("SELECT 0");  // the trailing statement goes back
    auto second = conn().prepare(kept);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->bind_int64(1, 11)) << "the statement in use was handed out again";
    ASSERT_TRUE(*second->step());
    EXPECT_EQ(first->column_int64(0), 10);
    EXPECT_EQ(second->column_int64(0), 11);
  }
}

TEST_F(SqliteConnectionTest, FailuresCarryTheirKind) {
  ASSERT_TRUE(conn().execute(
      "PRAGMA foreign_keys = ON; CREATE TABLE p (id integer PRIMARY KEY, u text UNIQUE, n text NOT NULL, c integer "
      "CHECK (c > 0)); CREATE TABLE f (p integer REFERENCES p (id)); INSERT INTO p VALUES (1, 'a', 'x', 1)"));
  struct Case {
    const char* sql;
    StorageErrorKind kind;
  };
  const Case cases[] = {
      {"INSERT INTO p VALUES (1, 'b', 'x', 1)", StorageErrorKind::UniqueViolation},  // primary key, 1555
      {"INSERT INTO p VALUES (2, 'a', 'x', 1)", StorageErrorKind::UniqueViolation},  // unique index, 2067
      {"INSERT INTO p VALUES (3, 'c', NULL, 1)", StorageErrorKind::NotNullViolation},
      {"INSERT INTO p VALUES (4, 'd', 'x', 0)", StorageErrorKind::CheckViolation},
      {"INSERT INTO f VALUES (99)", StorageErrorKind::ForeignKeyViolation},
      {"INSERT INTO nowhere VALUES (1)", StorageErrorKind::Other},
  };
  for (const Case& c : cases) {
    auto done = conn().execute(c.sql);
    ASSERT_FALSE(done) << c.sql;
    const auto* storage = done.error().get<core_error::Storage>();
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->kind, c.kind) << c.sql << ": " << storage->message;
    // Prepared and stepped, the same failure reads the same.
    auto stmt = conn().prepare_uncached(c.sql);
    if (!stmt) continue;  // the missing table fails at prepare
    auto stepped = stmt->step();
    ASSERT_FALSE(stepped);
    EXPECT_EQ(stepped.error().get<core_error::Storage>()->kind, c.kind) << c.sql;
  }
  auto missing = conn().execute("INSERT INTO nowhere VALUES (1)");
  EXPECT_EQ(missing.error().display(), "storage error: no such table: nowhere");
}

// A file that is no database, and one whose schema points at a page that is not there, fail with
// the kind that says waiting will not help; a missing table does not.
TEST_F(SqliteConnectionTest, AFileThatIsNoDatabaseOrIsDamagedIsBeyondRepair) {
  const std::string garbage = dir().file("garbage.db");
  {
    std::ofstream out(garbage, std::ios::binary);
    for (int i = 0; i < 512; ++i) out << "this is not a database file. ";
  }
  ASSERT_TRUE(conn().execute("CREATE TABLE t (v integer); INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(
      conn().execute("PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = 99999 WHERE name = 't'"));
  struct Case {
    std::string path;
    const char* sql;
    bool beyond_repair;
  };
  const Case cases[] = {
      {garbage, "SELECT count(*) FROM sqlite_master", true},
      {dir().file("test.db"), "SELECT v FROM t", true},
      {dir().file("healthy.db"), "SELECT v FROM nowhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto opened = SqliteConnection::open(c.path);
    ASSERT_TRUE(opened) << opened.error().display();
    auto done = opened->execute(c.sql);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().is_store_beyond_repair(), c.beyond_repair) << done.error().display();
    EXPECT_EQ(done.error().is_store_unavailable(), !c.beyond_repair) << done.error().display();
  }
}

TEST_F(SqliteConnectionTest, TransactionStateIsVisible) {
  EXPECT_FALSE(conn().in_transaction());
  ASSERT_TRUE(conn().execute("BEGIN"));
  EXPECT_TRUE(conn().in_transaction());
  ASSERT_TRUE(conn().execute("ROLLBACK"));
  EXPECT_FALSE(conn().in_transaction());
}

// A statement inside a transaction that changes many pages holds its undo journal past any size
// kept in memory: dropping a large index, as a migration on a grown store does, commits. (With
// the journal kept in memory up to a bound and moved to a file past it, this library build failed
// such a statement with "database or disk is full".)
TEST_F(SqliteConnectionTest, ALargeStatementInATransactionCommits) {
  ASSERT_TRUE(conn().execute("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(conn().execute("CREATE TABLE t (id integer PRIMARY KEY, k text)"));
  ASSERT_TRUE(conn().execute("CREATE INDEX t_k ON t (k)"));
  ASSERT_TRUE(
      conn().execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                     "INSERT INTO t (k) SELECT printf('%036d', i) FROM n"));
  ASSERT_TRUE(conn().execute("BEGIN"));
  auto dropped = conn().execute("DROP INDEX t_k");
  ASSERT_TRUE(dropped) << dropped.error().display();
  ASSERT_TRUE(conn().execute("UPDATE t SET k = k || 'x'"));
  ASSERT_TRUE(conn().execute("COMMIT"));
  auto stmt = conn().prepare("SELECT count(*) FROM sqlite_master WHERE name = 't_k'");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_int64(0), 0);
}

// A checkpointer flushes the files before it holds up the writers: with no log opened yet, with
// one in use, and with the log of a closed write transaction, each sync goes through.
TEST_F(SqliteConnectionTest, SyncsWhicheverFilesItHasOpen) {
  EXPECT_TRUE(conn().sync_files());
  ASSERT_TRUE(conn().execute("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(conn().execute("CREATE TABLE t (v integer)"));
  ASSERT_TRUE(conn().execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
  EXPECT_TRUE(conn().sync_files());
  ASSERT_TRUE(conn().execute("COMMIT"));
  EXPECT_TRUE(conn().sync_files());
  auto count = conn().prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(count->column_int64(0), 1);
}

// The log's index read in place agrees with what a checkpoint reports, before and after the copy,
// and after the next writer started the log over; nothing before the log exists.
TEST_F(SqliteConnectionTest, ReadsTheLogsLengthAndCopiedFramesFromItsIndex) {
  EXPECT_FALSE(conn().log_index());
  ASSERT_TRUE(conn().execute("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(conn().execute("CREATE TABLE t (v integer)"));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(conn().execute("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(conn().execute("BEGIN IMMEDIATE"));
  auto before = conn().log_index();
  ASSERT_TRUE(before);
  EXPECT_GE(before->log_frames, 20);
  EXPECT_EQ(before->copied_frames, 0);
  ASSERT_TRUE(conn().execute("ROLLBACK"));
  auto copied = conn().checkpoint_passive();
  ASSERT_TRUE(copied);
  ASSERT_TRUE(conn().execute("BEGIN IMMEDIATE"));
  auto after = conn().log_index();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->log_frames, copied->log_frames);
  EXPECT_EQ(after->copied_frames, copied->copied_frames);
  ASSERT_TRUE(conn().execute("INSERT INTO t VALUES (1); COMMIT"));
  auto over = conn().log_index();
  ASSERT_TRUE(over);
  EXPECT_LT(over->log_frames, before->log_frames) << "the writer did not start the copied log over";
}

TEST(SqliteConnectionOpen, UnopenableFileIsAStorageError) {
  auto opened = SqliteConnection::open("/nonexistent-dir/x/y.db");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<core_error::Storage>());
}

}  // namespace
}  // namespace tarvok

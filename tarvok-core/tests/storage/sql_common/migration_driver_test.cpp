// The migration driver on real databases, with small migrations made for each case.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/postgres/migration_session.hpp"
#include "storage/sql_common/migration_driver.hpp"
#include "storage/sqlite/migration_session.hpp"
#include "support/sql_test_db.hpp"
#include "support/sqlite_test_file.hpp"

namespace tarvok {
namespace {

using testing::BothDialectsTest;
using Strings = std::vector<std::string>;

// A migration with fixed statements for both dialects, and an optional hook run when its
// statements are asked for (inside its transaction).
class TestMigration final : public Migration {
 public:
  TestMigration(std::string name, std::vector<MigrationStatement> statements, std::function<void()> hook = {})
      : name_(std::move(name)), statements_(std::move(statements)), hook_(std::move(hook)) {}
  std::string_view name() const override { return name_; }
  // The hook runs first, so whatever it does comes before this migration's own statements. The
  // statements are returned as a copy, which lets the same object serve more than one run.
  std::vector<MigrationStatement> up(SqlDialect) const override {
    if (hook_) hook_();
    return statements_;
  }

 private:
  std::string name_;
  std::vector<MigrationStatement> statements_;
  // May be empty. Calling an empty std::function throws, hence the check in up().
  std::function<void()> hook_;
};

// The table name goes into the SQL unquoted, so it must be a plain identifier. The name and the
// table are independent, which lets a test give two migrations one name but different tables.
std::unique_ptr<Migration> creating(std::string name, std::string table) {
  return std::make_unique<TestMigration>(
      std::move(name),
      std::vector<MigrationStatement>{fixed_statement(fmt::format("CREATE TABLE {} (x integer)", table))});
}

// Unwraps a result. On failure it records the error text and hands back a default value, so the
// calling test goes on to its comparison instead of reading a value that is not there. T must be
// default constructible.
template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(*r) : T{};
}

// Sorted by version, since SQL promises no row order without ORDER BY and the tests compare whole
// lists.
Strings ledger_rows(testing::SqlTestDb& db) {
  return ok(db.strings("SELECT version FROM ledger ORDER BY version"));
}

class MigrationDriverTest : public BothDialectsTest {};

// The ledger is created even when there is nothing to apply, and nothing is reported as applied.
TEST_P(MigrationDriverTest, EmptyListCreatesOnlyTheLedger) {
  EXPECT_EQ(ok(db().migrate("ledger", {})), Strings{});
  EXPECT_EQ(ok(db().tables()), Strings{"ledger"});
}

TEST_P(MigrationDriverTest, AppliesInNameOrderAndSkipsWhatTheLedgerHolds) {
  // Pushed out of order on purpose: the result must follow the names, not the positions in the
  // list.
  MigrationList items;
  items.push_back(creating("0003_c", "c"));
  items.push_back(creating("0001_a", "a"));
  items.push_back(creating("0002_b", "b"));
  // Recorded by a newer build: unknown here, ignored.
  ASSERT_TRUE(db().execute(migrations_table_statement("ledger", db().dialect())));
  // The ledger table already exists by now, so the run must also cope with finding one.
  ASSERT_TRUE(db().execute(migration_record_insert("ledger", "9999_future", 1, db().dialect())));
  // Recorded without ever creating table b. The absence of b from the tables below shows that the
  // driver trusts the ledger and does not look at the schema.
  ASSERT_TRUE(db().execute(migration_record_insert("ledger", "0002_b", 1, db().dialect())));

  EXPECT_EQ(ok(db().migrate("ledger", items)), (Strings{"0001_a", "0003_c"}));
  EXPECT_EQ(ledger_rows(db()), (Strings{"0001_a", "0002_b", "0003_c", "9999_future"}));
  EXPECT_EQ(ok(db().tables()), (Strings{"a", "c", "ledger"}));
  // The two rows inserted by hand carry the time 1, so only the two rows written by this run, for
  // 0001_a and 0003_c, exceed the bound. The count is cast to text because strings() returns text.
  EXPECT_EQ(ok(db().strings("SELECT CAST(count(*) AS text) FROM ledger WHERE applied_at > 1600000000000")),
            Strings{"2"});
}

// The ledger exists afterwards but neither a, a2 nor b does, so the name check comes after the
// ledger is created and before the first migration is applied. Even 0002_b, whose name is unique,
// is held back.
TEST_P(MigrationDriverTest, DuplicateNamesApplyNothing) {
  MigrationList items;
  items.push_back(creating("0002_b", "b"));
  items.push_back(creating("0001_initial", "a"));
  items.push_back(creating("0001_initial", "a2"));
  auto run = db().migrate("ledger", items);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(), "config error: duplicate migration version: 0001_initial");
  EXPECT_EQ(ok(db().tables()), Strings{"ledger"});
}

// Each migration has its own transaction: 0001_a stays committed, the first two statements of
// 0002_b are undone when its third fails, and 0003_c is not reached.
TEST_P(MigrationDriverTest, FailingStatementLeavesNoTraceAndTheNextRunResumes) {
  MigrationList items;
  items.push_back(creating("0001_a", "a"));
  items.push_back(std::make_unique<TestMigration>(
      "0002_b", std::vector<MigrationStatement>{fixed_statement("CREATE TABLE b (x integer)"),
                                                fixed_statement("INSERT INTO b (x) VALUES (1)"),
                                                fixed_statement("INSERT INTO no_such_table VALUES (1)")}));
  items.push_back(creating("0003_c", "c"));

  auto run = db().migrate("ledger", items);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().is<core_error::Storage>()) << run.error().display();
  EXPECT_EQ(ledger_rows(db()), Strings{"0001_a"});
  EXPECT_EQ(ok(db().tables()), (Strings{"a", "ledger"})) << "table b rolled back with its ledger row";

  // Same name, working statements. The failed attempt left no ledger row, so the name is still
  // pending, and CREATE TABLE b can succeed only because the earlier table b was rolled back.
  items[1] = creating("0002_b", "b");
  EXPECT_EQ(ok(db().migrate("ledger", items)), (Strings{"0002_b", "0003_c"}));
}

// A unique violation the ledger does not explain is the migration's own failure.
TEST_P(MigrationDriverTest, UniqueViolationOutsideTheLedgerFails) {
  MigrationList items;
  // The second value repeats the primary key 1. The driver also meets a unique violation when
  // another process has recorded the same migration, so it has to tell the two apart by looking
  // for the name in the ledger.
  items.push_back(std::make_unique<TestMigration>(
      "0001_a", std::vector<MigrationStatement>{fixed_statement("CREATE TABLE a (x integer PRIMARY KEY)"),
                                                fixed_statement("INSERT INTO a VALUES (1), (1)")}));
  auto run = db().migrate("ledger", items);
  ASSERT_FALSE(run);
  // get() gives null when the error is of another kind; the assertion below stops the test before
  // the pointer is used.
  const auto* storage = run.error().get<core_error::Storage>();
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->kind, StorageErrorKind::UniqueViolation);
  EXPECT_EQ(ledger_rows(db()), Strings{});
}

// A migration with no statements still counts as applied and gets its ledger row, so a later run
// will not see it as pending.
TEST_P(MigrationDriverTest, EmptyStatementListIsStillRecorded) {
  MigrationList items;
  items.push_back(std::make_unique<TestMigration>("0004_nothing_here", std::vector<MigrationStatement>{}));
  EXPECT_EQ(ok(db().migrate("ledger", items)), Strings{"0004_nothing_here"});
  EXPECT_EQ(ledger_rows(db()), Strings{"0004_nothing_here"});
}

// Runs every TEST_P of this fixture once for each dialect, with the dialect in the test's name.
INSTANTIATE_TEST_SUITE_P(Dialects, MigrationDriverTest, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         testing::dialect_name);

// Another process records a migration after this run read the ledger: the run's ledger insert
// meets a unique violation, finds the row on re-reading, and skips the migration.
class PgMigrationDriverTest : public testing::PgSchemaTest {};

TEST_F(PgMigrationDriverTest, MigrationRecordedMeanwhileIsSkipped) {
  auto other = schema().connect();
  ASSERT_TRUE(other) << other.error().display();
  // Called from up() of 0001_a, after the driver has read the ledger and while that migration is
  // in progress. The separate connection commits the row on its own, so the driver still believes
  // 0002_b is pending. The ledger table must already be visible to other connections at this
  // point.
  auto record_b_elsewhere = [&] {
    auto done = other->execute(migration_record_insert("ledger", "0002_b", 1, SqlDialect::Postgres));
    // ASSERT leaves only the lambda, not the test, and needs a lambda that returns nothing.
    ASSERT_TRUE(done) << done.error().display();
  };
  MigrationList items;
  items.push_back(std::make_unique<TestMigration>(
      "0001_a", std::vector<MigrationStatement>{fixed_statement("CREATE TABLE a (x integer)")}, record_b_elsewhere));
  items.push_back(creating("0002_b", "b"));
  items.push_back(creating("0003_c", "c"));

  auto run = run_migrations_pg(db(), "ledger", items);
  ASSERT_TRUE(run) << run.error().display();
  // 0002_b is missing from the list because this run did not apply it, and 0003_c shows that the
  // run carries on after the skip.
  EXPECT_EQ(*run, (Strings{"0001_a", "0003_c"}));
}

class SqliteMigrationTest : public testing::SqliteFileTest {};

// SQLite forgives only the error its tolerance names, matched exactly.
TEST_F(SqliteMigrationTest, SqliteMatchesTheWordsExactly) {
  ASSERT_TRUE(conn().execute("CREATE TABLE t (x integer)"));
  struct Case {
    std::string sql;
    std::uint8_t tolerate;
    bool forgiven;
  };
  // An insert whose trigger fails with exactly `text`.
  int triggers = 0;
  // RAISE(ABORT) makes SQLite report the given text as its error message, so a case can choose the
  // exact wording. Each call makes a new table, m1, m2 and so on, so the triggers stay apart. The
  // text sits in a quoted SQL literal and must hold no single quote.
  auto raise = [&](const char* text) {
    const std::string table = fmt::format("m{}", ++triggers);
    auto made = conn().execute(fmt::format(
        "CREATE TABLE {0} (x integer); CREATE TRIGGER {0}_t BEFORE INSERT ON {0} BEGIN SELECT RAISE(ABORT, '{1}'); END",
        table, text));
    EXPECT_TRUE(made) << made.error().display();
    return fmt::format("INSERT INTO {} VALUES (1)", table);
  };
  // Tolerance 1 forgives a duplicate column, 2 forgives a missing column, and 0 forgives neither.
  // The words may stand anywhere in the message, as in "x duplicate column y", but their case
  // counts: "Duplicate column name: x" is not forgiven. A missing table is not covered by 2.
  const Case cases[] = {
      {"ALTER TABLE t ADD COLUMN x integer", 1, true},  {"ALTER TABLE t ADD COLUMN x integer", 0, false},
      {"ALTER TABLE t ADD COLUMN x integer", 2, false}, {raise("Duplicate column name: x"), 1, false},
      {raise("x duplicate column y"), 1, true},         {"ALTER TABLE t DROP COLUMN nope", 2, true},
      {raise("no such column: y"), 1, false},           {raise("No such column: y"), 2, false},
      {"INSERT INTO missing VALUES (1)", 2, false},
  };
  for (const Case& c : cases) {
    auto done = execute_migration_statement_sqlite(conn(), c.sql, c.tolerate);
    // The cast makes the number printable; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(done.has_value(), c.forgiven) << c.sql << " tolerate " << int(c.tolerate);
  }
}

// When the transaction is already gone, the failed ROLLBACK says nothing useful: the statement's
// own error is reported.
TEST_F(SqliteMigrationTest, BrokenTransactionKeepsTheFirstError) {
  MigrationList items;
  // The first statement ends the transaction the driver opened, so when the second fails there is
  // nothing left to roll back.
  items.push_back(std::make_unique<TestMigration>(
      "0001_a",
      std::vector<MigrationStatement>{fixed_statement("ROLLBACK"), fixed_statement("INSERT INTO nowhere VALUES (1)")}));
  auto run = run_migrations_sqlite(conn(), "ledger", items);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(), "storage error: no such table: nowhere");
  EXPECT_FALSE(conn().in_transaction());
}

// A reader holding its lock past the busy time-out makes COMMIT fail; the migration is rolled back
// rather than left open, and a later run applies it.
TEST_F(SqliteMigrationTest, RefusedCommitLeavesNoOpenTransaction) {
  // Creates the ledger up front, since the reader below needs a table to select from.
  ASSERT_TRUE(run_migrations_sqlite(conn(), "ledger", {}));
  auto impatient = SqliteConnection::open(dir().file("test.db"), /*busy_timeout_ms=*/20);
  ASSERT_TRUE(impatient) << impatient.error().display();
  MigrationList items;
  items.push_back(creating("0001_a", "a"));

  // The transaction stays open after the SELECT, and with it the lock. The other connection can
  // still run its statements, but its COMMIT has to wait for readers to finish.
  ASSERT_TRUE(conn().execute("BEGIN; SELECT count(*) FROM ledger"));  // keeps a shared lock
  auto run = run_migrations_sqlite(*impatient, "ledger", items);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(), "storage error: database is locked");
  // SQLite keeps a transaction open when COMMIT fails as busy, so this holds only if the driver
  // rolls back explicitly.
  EXPECT_FALSE(impatient->in_transaction());
  ASSERT_TRUE(conn().execute("COMMIT"));

  // Uses the same connection again: a BEGIN inside a leftover transaction would fail here.
  auto again = run_migrations_sqlite(*impatient, "ledger", items);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, Strings{"0001_a"});
}

// A forgiven statement keeps the migration going and it commits.
TEST_F(SqliteMigrationTest, ForgivenAdditionCommitsTheMigration) {
  ASSERT_TRUE(conn().execute("CREATE TABLE t (x integer)"));
  // Repeats the column that t already has, so adding it raises the duplicate column error; y is
  // new and must still be added afterwards.
  const ColumnDef x{"x", ColumnKind::Int32, false, std::nullopt, false};
  const ColumnDef y{"y", ColumnKind::Text, false, std::nullopt, false};
  MigrationList items;
  items.push_back(std::make_unique<TestMigration>(
      "0001_add", std::vector<MigrationStatement>{add_column_statement(SqlDialect::Sqlite, "t", x),
                                                  add_column_statement(SqlDialect::Sqlite, "t", y)}));
  auto run = run_migrations_sqlite(conn(), "ledger", items);
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(*run, Strings{"0001_add"});
  auto columns = conn().prepare("SELECT group_concat(name) FROM pragma_table_info('t')");
  ASSERT_TRUE(columns && *columns->step());
  // x appears once and y follows it, so the forgiven statement changed nothing and the one after
  // it was committed.
  EXPECT_EQ(columns->column_text(0), "x,y");
}

}  // namespace
}  // namespace tarvok

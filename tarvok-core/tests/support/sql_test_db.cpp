/*
 * Implements the dialect-neutral test database twice, over a SQLite connection and over a
 * PostgreSQL one, and the fixture that picks one by the test parameter. Schema questions become
 * catalogue queries whose first column is collected into a list of strings, so both dialects
 * answer in the same form and a test can compare them with one expectation. Errors travel back in
 * the Result through TRY. SetUp() creates the storage before it connects, and TearDown() undoes
 * this in reverse.
 */
#include "support/sql_test_db.hpp"

#include "storage/postgres/migration_session.hpp"
#include "storage/sql_common/migration_driver.hpp"
#include "storage/sqlite/migration_session.hpp"

namespace tarvok::testing {

Result<std::vector<std::string>> SqliteTestDb::strings(std::string_view sql) {
  SqliteStatement stmt = TRY(conn_.prepare_uncached(sql));
  std::vector<std::string> out;
  while (TRY(stmt.step())) out.emplace_back(stmt.column_text(0));
  return out;
}

Result<std::vector<std::string>> SqliteTestDb::tables() {
  return strings("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

// Automatic indexes, such as the one behind a UNIQUE constraint, carry the sqlite_autoindex_
// prefix and are filtered out.
Result<std::vector<std::string>> SqliteTestDb::indexes() {
  return strings(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name");
}

Result<std::vector<std::string>> SqliteTestDb::columns(std::string_view table) {
  SqliteStatement stmt = TRY(conn_.prepare_uncached("SELECT name FROM pragma_table_info(?1) ORDER BY cid"));
  TRY(stmt.bind_text(1, table));
  std::vector<std::string> out;
  while (TRY(stmt.step())) out.emplace_back(stmt.column_text(0));
  return out;
}

Result<std::vector<std::string>> SqliteTestDb::migrate(std::string_view ledger, const MigrationList& migrations) {
  return run_migrations_sqlite(conn_, ledger, migrations);
}

Result<std::vector<std::string>> PgTestDb::strings(std::string_view sql) {
  PgResult result = TRY(conn_.query(sql));
  std::vector<std::string> out;
  for (int r = 0; r < result.rows(); ++r) out.emplace_back(result.value(r, 0));
  return out;
}

Result<std::vector<std::string>> PgTestDb::tables() {
  return strings(
      "SELECT CAST(table_name AS text) FROM information_schema.tables WHERE table_schema = current_schema() ORDER BY "
      "1");
}

// The backslash makes the underscore literal in LIKE, where it otherwise matches any one
// character: "jobs_pkey" is left out, while "jobspkey" would be listed.
Result<std::vector<std::string>> PgTestDb::indexes() {
  return strings(
      "SELECT CAST(indexname AS text) FROM pg_indexes WHERE schemaname = current_schema() AND indexname NOT LIKE "
      "'%\\_pkey' ORDER BY 1");
}

Result<std::vector<std::string>> PgTestDb::columns(std::string_view table) {
  const PgParam param{pg_oid::kText, std::string(table), 1};
  PgResult result =
      TRY(conn_.query("SELECT CAST(column_name AS text) FROM information_schema.columns WHERE table_schema = "
                      "current_schema() AND table_name = $1 ORDER BY ordinal_position",
                      std::span(&param, 1)));
  std::vector<std::string> out;
  for (int r = 0; r < result.rows(); ++r) out.emplace_back(result.value(r, 0));
  return out;
}

Result<std::vector<std::string>> PgTestDb::migrate(std::string_view ledger, const MigrationList& migrations) {
  return run_migrations_pg(conn_, ledger, migrations);
}

void BothDialectsTest::SetUp() {
  if (GetParam() == SqlDialect::Sqlite) {
    dir_ = std::make_unique<TempDir>();
    auto conn = SqliteConnection::open(dir_->file("test.db"));
    // A failed assertion returns from SetUp() with db_ still null; GoogleTest then skips the test
    // body but still runs TearDown().
    ASSERT_TRUE(conn) << conn.error().display();
    db_ = std::make_unique<SqliteTestDb>(std::move(*conn));
    return;
  }
  TARVOK_PG_TEST_SCHEMA(schema);
  schema_ = std::make_unique<PgTestSchema>(std::move(schema));
  auto conn = schema_->connect();
  ASSERT_TRUE(conn) << conn.error().display();
  db_ = std::make_unique<PgTestDb>(std::move(*conn));
}

void BothDialectsTest::TearDown() {
  // The connection goes first, because it uses the schema or the file that the next two own.
  // Resetting the pointer the dialect left null does nothing.
  db_.reset();
  schema_.reset();
  dir_.reset();
}

Result<std::unique_ptr<SqlTestDb>> BothDialectsTest::connect_again() {
  // dir_ is set for SQLite alone, so it also tells the dialect. The file name must match the one
  // in SetUp(), or this would open a different database.
  if (dir_) return std::make_unique<SqliteTestDb>(TRY(SqliteConnection::open(dir_->file("test.db"))));
  return std::make_unique<PgTestDb>(TRY(schema_->connect()));
}

std::string dialect_name(const ::testing::TestParamInfo<SqlDialect>& info) {
  return info.param == SqlDialect::Postgres ? "Postgres" : "Sqlite";
}

}  // namespace tarvok::testing

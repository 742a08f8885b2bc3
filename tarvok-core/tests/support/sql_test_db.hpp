#pragma once
// One face for a test database of either dialect, so a schema test is written once and run on a
// fresh SQLite file and on a fresh PostgreSQL schema.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/postgres/connection.hpp"
#include "storage/sql_common/migration.hpp"
#include "storage/sqlite/connection.hpp"
#include "support/pg_test_schema.hpp"
#include "support/temp_dir.hpp"

namespace tarvok {
// Lets test names and messages show the dialect by name.
inline void PrintTo(SqlDialect dialect, std::ostream* os) {
  *os << (dialect == SqlDialect::Postgres ? "Postgres" : "Sqlite");
}
}  // namespace tarvok

namespace tarvok::testing {

class SqlTestDb {
 public:
  virtual ~SqlTestDb() = default;
  virtual SqlDialect dialect() const = 0;
  virtual Result<void> execute(std::string_view sql) = 0;
  // The first column of every row, read as text (write CAST(x AS text) for other types).
  virtual Result<std::vector<std::string>> strings(std::string_view sql) = 0;
  // Tables, and the named indexes without the engine's automatic ones, in name order.
  virtual Result<std::vector<std::string>> tables() = 0;
  virtual Result<std::vector<std::string>> indexes() = 0;
  // The columns of `table` in table order.
  virtual Result<std::vector<std::string>> columns(std::string_view table) = 0;
  virtual Result<std::vector<std::string>> migrate(std::string_view ledger, const MigrationList& migrations) = 0;

  // The type name of a fixture's bytes columns in this dialect.
  std::string_view bytes_type() const { return dialect() == SqlDialect::Postgres ? "bytea" : "blob"; }
};

class SqliteTestDb final : public SqlTestDb {
 public:
  explicit SqliteTestDb(SqliteConnection conn) : conn_(std::move(conn)) {}
  SqlDialect dialect() const override { return SqlDialect::Sqlite; }
  Result<void> execute(std::string_view sql) override { return conn_.execute(sql); }
  Result<std::vector<std::string>> strings(std::string_view sql) override;
  Result<std::vector<std::string>> tables() override;
  Result<std::vector<std::string>> indexes() override;
  Result<std::vector<std::string>> columns(std::string_view table) override;
  Result<std::vector<std::string>> migrate(std::string_view ledger, const MigrationList& migrations) override;
  SqliteConnection& conn() { return conn_; }

 private:
  SqliteConnection conn_;
};

class PgTestDb final : public SqlTestDb {
 public:
  explicit PgTestDb(PgConnection conn) : conn_(std::move(conn)) {}
  SqlDialect dialect() const override { return SqlDialect::Postgres; }
  Result<void> execute(std::string_view sql) override { return conn_.execute(sql); }
  Result<std::vector<std::string>> strings(std::string_view sql) override;
  Result<std::vector<std::string>> tables() override;
  Result<std::vector<std::string>> indexes() override;
  Result<std::vector<std::string>> columns(std::string_view table) override;
  Result<std::vector<std::string>> migrate(std::string_view ledger, const MigrationList& migrations) override;
  PgConnection& conn() { return conn_; }

 private:
  PgConnection conn_;
};

// Parameterised over the dialect: `db()` is a fresh SQLite file or a fresh PostgreSQL schema.
class BothDialectsTest : public ::testing::TestWithParam<SqlDialect> {
 protected:
  void SetUp() override;
  void TearDown() override;
  SqlTestDb& db() { return *db_; }
  // A further connection to the same database, for tests of concurrent writers.
  Result<std::unique_ptr<SqlTestDb>> connect_again();

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<PgTestSchema> schema_;
  std::unique_ptr<SqlTestDb> db_;
};

std::string dialect_name(const ::testing::TestParamInfo<SqlDialect>& info);

}  // namespace tarvok::testing

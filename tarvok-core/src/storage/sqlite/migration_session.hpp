#pragma once
// The migration driver on an SQLite connection.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sql_common/migration_driver.hpp"
#include "storage/sqlite/connection.hpp"

namespace tarvok {

// Runs one statement; with a tolerance, an error whose display text contains its words (exact,
// case-sensitive) counts as success.
Result<void> execute_migration_statement_sqlite(SqliteConnection& connection, std::string_view sql,
                                                std::uint8_t tolerate);

// The `version` of every row of `query`, in the order returned.
Result<std::vector<std::string>> load_applied_versions_sqlite(SqliteConnection& connection, std::string_view query);

// What the driver's session does on an SQLite connection (MigrationSessionOn).
struct SqliteMigrationConnection {
  using Connection = SqliteConnection;
  static constexpr SqlDialect kDialect = SqlDialect::Sqlite;

  static Result<void> execute(Connection& conn, const std::string& sql, std::uint8_t tolerate) {
    return execute_migration_statement_sqlite(conn, sql, tolerate);
  }
  // An error such as a full disk may already have rolled the transaction back.
  static bool transaction_broken(Connection& conn) { return !conn.in_transaction(); }
  static bool in_transaction(Connection& conn) { return conn.in_transaction(); }
  static Result<void> create_ledger(Connection& conn, const std::string& sql) {
    return execute_migration_statement_sqlite(conn, sql, kTolerateNone);
  }
  static Result<std::vector<std::string>> load_versions(Connection& conn, std::string_view query) {
    return load_applied_versions_sqlite(conn, query);
  }
};

// Runs the migrations the ledger lacks on a connection outside any transaction; the names applied
// by this run, in the order applied.
inline Result<std::vector<std::string>> run_migrations_sqlite(SqliteConnection& connection, std::string_view ledger,
                                                              const MigrationList& migrations) {
  return run_migrations_on<SqliteMigrationConnection>(connection, ledger, migrations);
}

}  // namespace tarvok

#pragma once
// The migration driver on a PostgreSQL connection (its search path already set).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/postgres/connection.hpp"
#include "storage/sql_common/migration_driver.hpp"

namespace tarvok {

// The `version` of every row of `query`, in the order returned.
Result<std::vector<std::string>> load_applied_versions_pg(PgConnection& connection, std::string_view query);

// What the driver's session does on a PostgreSQL connection (MigrationSessionOn).
struct PgMigrationConnection {
  using Connection = PgConnection;
  static constexpr SqlDialect kDialect = SqlDialect::Postgres;

  // PostgreSQL forgives no error of a migration statement.
  static Result<void> execute(Connection& conn, const std::string& sql, std::uint8_t) { return conn.execute(sql); }
  static bool transaction_broken(Connection& conn) { return !conn.is_ok(); }
  static bool in_transaction(Connection& conn) { return conn.transaction_state() != PgTransactionState::Idle; }
  // Two first starts can collide in the system catalogue: CREATE TABLE IF NOT EXISTS is not atomic
  // there, and the loser sees a unique violation or "type ... already exists". By the retry the
  // winner's table is visible.
  static Result<void> create_ledger(Connection& conn, const std::string& sql) {
    auto created = conn.execute(sql);
    if (!created && created.error().is_creation_race()) return conn.execute(sql);
    return created;
  }
  static Result<std::vector<std::string>> load_versions(Connection& conn, std::string_view query) {
    return load_applied_versions_pg(conn, query);
  }
};

// Runs the migrations the ledger lacks on a connection outside any transaction; the names applied
// by this run, in the order applied.
inline Result<std::vector<std::string>> run_migrations_pg(PgConnection& connection, std::string_view ledger,
                                                          const MigrationList& migrations) {
  return run_migrations_on<PgMigrationConnection>(connection, ledger, migrations);
}

}  // namespace tarvok

#pragma once
// The migration driver: creates the ledger, reads it, and applies every migration it lacks, in name
// order, each in one transaction whose first write is its ledger row. Several processes may migrate
// one database at once; a migration another process committed first is skipped.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/postgres/connection.hpp"
#include "storage/sql_common/migration.hpp"
#include "storage/sqlite/connection.hpp"

namespace tarvok {

// Runs the migrations of `migrations` that the ledger lacks; returns the names applied by this run,
// in the order applied. The connection must be outside any transaction (PostgreSQL: with its search
// path already set). The caller's list is not changed.
Result<std::vector<std::string>> run_migrations_sqlite(SqliteConnection& connection, std::string_view ledger,
                                                       const MigrationList& migrations);
Result<std::vector<std::string>> run_migrations_pg(PgConnection& connection, std::string_view ledger,
                                                   const MigrationList& migrations);

// Applies one migration in one transaction: ledger row (applied_at = now_ms), then its statements.
// On an error everything is rolled back and the error returned (a failing rollback's error replaces
// it unless the transaction was already gone).
Result<void> apply_migration_sqlite(SqliteConnection& connection, const Migration& migration, std::string_view ledger,
                                    SqlDialect dialect);
Result<void> apply_migration_pg(PgConnection& connection, const Migration& migration, std::string_view ledger,
                                SqlDialect dialect);

// Runs one statement; with a tolerance, an error whose display text contains its words (exact,
// case-sensitive) counts as success.
Result<void> execute_migration_statement_sqlite(SqliteConnection& connection, std::string_view sql,
                                                std::uint8_t tolerate);

// The `version` of every row of `query`, in the order returned.
Result<std::vector<std::string>> load_applied_versions_sqlite(SqliteConnection& connection, std::string_view query);
Result<std::vector<std::string>> load_applied_versions_pg(PgConnection& connection, std::string_view query);

}  // namespace tarvok

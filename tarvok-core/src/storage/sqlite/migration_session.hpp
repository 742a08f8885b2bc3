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

// Runs the migrations the ledger lacks on a connection outside any transaction; the names applied
// by this run, in the order applied.
Result<std::vector<std::string>> run_migrations_sqlite(SqliteConnection& connection, std::string_view ledger,
                                                       const MigrationList& migrations);
Result<void> apply_migration_sqlite(SqliteConnection& connection, const Migration& migration, std::string_view ledger,
                                    SqlDialect dialect);

// Runs one statement; with a tolerance, an error whose display text contains its words (exact,
// case-sensitive) counts as success.
Result<void> execute_migration_statement_sqlite(SqliteConnection& connection, std::string_view sql,
                                                std::uint8_t tolerate);

// The `version` of every row of `query`, in the order returned.
Result<std::vector<std::string>> load_applied_versions_sqlite(SqliteConnection& connection, std::string_view query);

}  // namespace tarvok

#pragma once
// The migration driver on a PostgreSQL connection (its search path already set).
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/postgres/connection.hpp"
#include "storage/sql_common/migration_driver.hpp"

namespace tarvok {

// Runs the migrations the ledger lacks on a connection outside any transaction; the names applied
// by this run, in the order applied.
Result<std::vector<std::string>> run_migrations_pg(PgConnection& connection, std::string_view ledger,
                                                   const MigrationList& migrations);
Result<void> apply_migration_pg(PgConnection& connection, const Migration& migration, std::string_view ledger,
                                SqlDialect dialect);

// The `version` of every row of `query`, in the order returned.
Result<std::vector<std::string>> load_applied_versions_pg(PgConnection& connection, std::string_view query);

}  // namespace tarvok

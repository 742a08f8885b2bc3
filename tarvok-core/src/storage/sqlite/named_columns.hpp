#pragma once
// Reading SQLite result columns by name, for the few fixed queries whose rows are not read by
// position. Every failure is a storage error whose text is the decoding message.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sqlite/connection.hpp"

namespace tarvok {

// The migrated check: one row whose `count` is 1 when the ledger table exists in the database
// file, else 0.
inline constexpr std::string_view kSqliteIsMigratedQuery =
    "SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'";

// On the current row of a stepped statement. Text must be valid UTF-8; a 64-bit integer takes
// SQLite's conversion of whatever is stored. A missing column or NULL fails.
Result<std::string> sqlite_text_by_name(const SqliteStatement& row, std::string_view column);
Result<std::int64_t> sqlite_bigint_by_name(const SqliteStatement& row, std::string_view column);

// The count row: `count` of the first row ("Record not found" when there is none).
Result<std::int64_t> read_count_row_sqlite(SqliteStatement& statement);
// The version rows: `version` of every row, in the order returned.
Result<std::vector<std::string>> read_version_rows_sqlite(SqliteStatement& statement);

}  // namespace tarvok

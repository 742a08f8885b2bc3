#pragma once
// Reading result columns by name, for the few fixed queries whose rows are not read by position.
// Every failure is a storage error whose text is the decoding message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/postgres/connection.hpp"
#include "storage/sqlite/connection.hpp"

namespace tarvok {

// The migrated checks: one row whose `count` is 1 when the ledger table exists in the current
// schema (PostgreSQL, through the search path) or in the database file (SQLite), else 0.
inline constexpr std::string_view kPgIsMigratedQuery =
    "SELECT COUNT(*) AS count FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = "
    "'schema_migrations'";
inline constexpr std::string_view kSqliteIsMigratedQuery =
    "SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'";

// On the current row of a stepped statement. Text must be valid UTF-8; a 64-bit integer takes
// SQLite's conversion of whatever is stored. A missing column or NULL fails.
Result<std::string> sqlite_text_by_name(const SqliteStatement& row, std::string_view column);
Result<std::int64_t> sqlite_bigint_by_name(const SqliteStatement& row, std::string_view column);

// On row `row` of a binary-format result. A 64-bit integer must be exactly 8 big-endian bytes.
Result<std::string> pg_text_by_name(const PgResult& result, int row, std::string_view column);
Result<std::int64_t> pg_bigint_by_name(const PgResult& result, int row, std::string_view column);
// A double must be exactly 8 bytes of an IEEE 754 value, big-endian.
Result<double> pg_double_by_name(const PgResult& result, int row, std::string_view column);

// The count row: `count` of the first row ("Record not found" when there is none).
Result<std::int64_t> read_count_row_sqlite(SqliteStatement& statement);
Result<std::int64_t> read_count_row_pg(const PgResult& result);

// The version rows: `version` of every row, in the order returned.
Result<std::vector<std::string>> read_version_rows_sqlite(SqliteStatement& statement);
Result<std::vector<std::string>> read_version_rows_pg(const PgResult& result);

// Checks that `bytes` are valid UTF-8; the failure names where and how they are not.
Result<void> check_utf8(std::string_view bytes);

}  // namespace tarvok

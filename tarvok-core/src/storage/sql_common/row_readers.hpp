#pragma once
// Reading result columns by name, for the few fixed queries whose rows are not read by position
// (PostgreSQL here; each backend has its own readers on these checks and errors). Every failure is
// a storage error whose text is the decoding message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/postgres/connection.hpp"

namespace tarvok {

// The migrated check: one row whose `count` is 1 when the ledger table exists in the current
// schema (through the search path), else 0.
inline constexpr std::string_view kPgIsMigratedQuery =
    "SELECT COUNT(*) AS count FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = "
    "'schema_migrations'";

// On row `row` of a binary-format result. A 64-bit integer must be exactly 8 big-endian bytes.
Result<std::string> pg_text_by_name(const PgResult& result, int row, std::string_view column);
Result<std::int64_t> pg_bigint_by_name(const PgResult& result, int row, std::string_view column);
// A double must be exactly 8 bytes of an IEEE 754 value, big-endian.
Result<double> pg_double_by_name(const PgResult& result, int row, std::string_view column);

// The count row: `count` of the first row ("Record not found" when there is none).
Result<std::int64_t> read_count_row_pg(const PgResult& result);

// The version rows: `version` of every row, in the order returned.
Result<std::vector<std::string>> read_version_rows_pg(const PgResult& result);

// Checks that `bytes` are valid UTF-8; the failure names where and how they are not.
Result<void> check_utf8(std::string_view bytes);
// `bytes` as text once check_utf8 passes.
Result<std::string> decode_text(std::string_view bytes);

// The errors of a by-name read, the same texts on every backend.
CoreError missing_column_error(std::string_view column);
CoreError unexpected_null_error();
CoreError no_row_error();

}  // namespace tarvok

#include "storage/sql_common/row_readers.hpp"

#include <fmt/format.h>

#include "storage/sql/pg_binding.hpp"

namespace tarvok {

namespace {

CoreError missing_column(std::string_view column) {
  return storage_error(fmt::format("Column `{}` was not present in query", column));
}
CoreError unexpected_null() {
  return storage_error("Unexpected null for non-null column");
}
CoreError no_row() {
  return storage_error("Record not found");
}

// Length of the valid UTF-8 sequence starting at `i`, 0 when the bytes end inside it, or the
// negated length of the invalid prefix.
int utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return len;
}

Result<std::string> decode_text(std::string_view bytes) {
  TRY(check_utf8(bytes));
  return std::string(bytes);
}

Result<int> pg_value_column(const PgResult& result, int row, std::string_view column) {
  auto index = result.column_index(column);
  if (!index) return std::unexpected(missing_column(column));
  if (result.is_null(row, *index)) return std::unexpected(unexpected_null());
  return *index;
}

Result<int> sqlite_value_column(const SqliteStatement& row, std::string_view column) {
  auto index = row.column_index(column);
  if (!index) return std::unexpected(missing_column(column));
  if (row.is_null(*index)) return std::unexpected(unexpected_null());
  return *index;
}

}  // namespace

Result<void> check_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8_sequence(bytes, i);
    if (n == 0) return std::unexpected(storage_error(fmt::format("incomplete utf-8 byte sequence from index {}", i)));
    if (n < 0) {
      return std::unexpected(storage_error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", -n, i)));
    }
    i += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> sqlite_text_by_name(const SqliteStatement& row, std::string_view column) {
  const int index = TRY(sqlite_value_column(row, column));
  return decode_text(row.column_text(index));
}

Result<std::int64_t> sqlite_bigint_by_name(const SqliteStatement& row, std::string_view column) {
  const int index = TRY(sqlite_value_column(row, column));
  return row.column_int64(index);
}

Result<std::string> pg_text_by_name(const PgResult& result, int row, std::string_view column) {
  const int index = TRY(pg_value_column(result, row, column));
  return decode_text(result.value(row, index));
}

Result<std::int64_t> pg_bigint_by_name(const PgResult& result, int row, std::string_view column) {
  const int index = TRY(pg_value_column(result, row, column));
  return sql::pg_decode_int8(result.value(row, index));
}

Result<double> pg_double_by_name(const PgResult& result, int row, std::string_view column) {
  const int index = TRY(pg_value_column(result, row, column));
  return sql::pg_decode_float8(result.value(row, index));
}

Result<std::int64_t> read_count_row_sqlite(SqliteStatement& statement) {
  if (!TRY(statement.step())) return std::unexpected(no_row());
  return sqlite_bigint_by_name(statement, "count");
}

Result<std::int64_t> read_count_row_pg(const PgResult& result) {
  if (result.rows() == 0) return std::unexpected(no_row());
  return pg_bigint_by_name(result, 0, "count");
}

Result<std::vector<std::string>> read_version_rows_sqlite(SqliteStatement& statement) {
  std::vector<std::string> versions;
  while (TRY(statement.step())) versions.push_back(TRY(sqlite_text_by_name(statement, "version")));
  return versions;
}

Result<std::vector<std::string>> read_version_rows_pg(const PgResult& result) {
  std::vector<std::string> versions;
  versions.reserve(static_cast<std::size_t>(result.rows()));
  for (int r = 0; r < result.rows(); ++r) versions.push_back(TRY(pg_text_by_name(result, r, "version")));
  return versions;
}

}  // namespace tarvok

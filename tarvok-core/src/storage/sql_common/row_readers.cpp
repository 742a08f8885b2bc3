/*
 * Reads named columns of a PostgreSQL result into C++ values. Each typed reader gets its column
 * index from pg_value_column, then decodes the raw bytes there; the count and version readers
 * build on those. Failures travel back through Result, and the first one ends the read.
 */
#include "storage/sql_common/row_readers.hpp"

#include <fmt/format.h>

#include "storage/sql/pg_binding.hpp"
#include "util/unicode.hpp"

namespace tarvok {

CoreError missing_column_error(std::string_view column) {
  return storage_error(fmt::format("Column `{}` was not present in query", column));
}
CoreError unexpected_null_error() {
  return storage_error("Unexpected null for non-null column");
}
CoreError no_row_error() {
  return storage_error("Record not found");
}

Result<std::string> decode_text(std::string_view bytes) {
  // Checked before the copy, so a returned string is always valid UTF-8.
  TRY(check_utf8(bytes));
  return std::string(bytes);
}

namespace {

// The name is resolved before the null test, which needs the index. A null is an error here, not
// an empty or zero value.
Result<int> pg_value_column(const PgResult& result, int row, std::string_view column) {
  auto index = result.column_index(column);
  if (!index) return std::unexpected(missing_column_error(column));
  if (result.is_null(row, *index)) return std::unexpected(unexpected_null_error());
  return *index;
}

}  // namespace

Result<void> check_utf8(std::string_view bytes) {
  if (auto fault = utf8_fault(bytes)) return std::unexpected(storage_error(std::move(*fault)));
  return {};
}

Result<std::string> pg_text_by_name(const PgResult& result, int row, std::string_view column) {
  const int index = TRY(pg_value_column(result, row, column));
  return decode_text(result.value(row, index));
}

Result<std::int64_t> pg_bigint_by_name(const PgResult& result, int row, std::string_view column) {
  const int index = TRY(pg_value_column(result, row, column));
  // PostgreSQL's int8 is eight bytes wide, hence the 64-bit result.
  return sql::pg_decode_int8(result.value(row, index));
}

Result<double> pg_double_by_name(const PgResult& result, int row, std::string_view column) {
  const int index = TRY(pg_value_column(result, row, column));
  return sql::pg_decode_float8(result.value(row, index));
}

Result<std::int64_t> read_count_row_pg(const PgResult& result) {
  // COUNT(*) without grouping yields a row even for zero matches, so no row means failure, not 0.
  if (result.rows() == 0) return std::unexpected(no_row_error());
  return pg_bigint_by_name(result, 0, "count");
}

Result<std::vector<std::string>> read_version_rows_pg(const PgResult& result) {
  std::vector<std::string> versions;
  versions.reserve(static_cast<std::size_t>(result.rows()));
  // One bad row discards the whole list; zero rows give an empty list, not an error.
  for (int r = 0; r < result.rows(); ++r) versions.push_back(TRY(pg_text_by_name(result, r, "version")));
  return versions;
}

}  // namespace tarvok

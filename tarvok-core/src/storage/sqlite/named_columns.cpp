/*
 * Reads result columns by name from a stepped statement. The typed readers share one lookup that
 * rejects missing and NULL columns, and the row readers do the stepping themselves.
 */
#include "storage/sqlite/named_columns.hpp"

#include "storage/sql_common/row_readers.hpp"

namespace tarvok {

namespace {

// The NULL check has to come before the typed read, because SQLite converts NULL to 0 when asked
// for an integer.
Result<int> sqlite_value_column(const SqliteStatement& row, std::string_view column) {
  auto index = row.column_index(column);
  if (!index) return std::unexpected(missing_column_error(column));
  if (row.is_null(*index)) return std::unexpected(unexpected_null_error());
  return *index;
}

}  // namespace

Result<std::string> sqlite_text_by_name(const SqliteStatement& row, std::string_view column) {
  const int index = TRY(sqlite_value_column(row, column));
  return decode_text(row.column_text(index));
}

Result<std::int64_t> sqlite_bigint_by_name(const SqliteStatement& row, std::string_view column) {
  const int index = TRY(sqlite_value_column(row, column));
  return row.column_int64(index);
}

Result<std::int64_t> read_count_row_sqlite(SqliteStatement& statement) {
  if (!TRY(statement.step())) return std::unexpected(no_row_error());
  return sqlite_bigint_by_name(statement, "count");
}

Result<std::vector<std::string>> read_version_rows_sqlite(SqliteStatement& statement) {
  // A failed step or a bad version value returns the error and drops the versions gathered so far.
  std::vector<std::string> versions;
  while (TRY(statement.step())) versions.push_back(TRY(sqlite_text_by_name(statement, "version")));
  return versions;
}

}  // namespace tarvok

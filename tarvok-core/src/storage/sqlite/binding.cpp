/*
 * Carries values across the SQLite boundary in both directions. On the way in, a rendered
 * statement is prepared, its value count is checked, and its binds are set in order before
 * anything steps it. On the way out, SqliteRowReader's typed reads go through take(), which
 * advances the column position and applies the null rule before a value is fetched. Reads must
 * therefore follow the select list exactly, since a skipped or extra call shifts the later ones.
 * Failures come back as storage errors in the Result.
 */
#include "storage/sqlite/binding.hpp"

#include <fmt/format.h>

#include <limits>

#include "storage/sql_common/row_readers.hpp"
#include "util/overloaded.hpp"

namespace tarvok::sql {

namespace {

CoreError unexpected_null() {
  return storage_error("Unexpected null for non-null column");
}

}  // namespace

Result<void> sqlite_check_value_count(const SqliteStatement& statement, std::size_t values) {
  if (static_cast<std::size_t>(statement.parameter_count()) != values) {
    return std::unexpected(storage_error(
        fmt::format("statement has {} placeholders but {} values were bound", statement.parameter_count(), values)));
  }
  return {};
}

Result<void> sqlite_bind_all(SqliteStatement& statement, std::span<const Bind> binds) {
  TRY(sqlite_check_value_count(statement, binds.size()));
  for (std::size_t i = 0; i < binds.size(); ++i) {
    // SQLite numbers placeholders from 1 while the span counts from 0, so binds[0] goes to
    // placeholder 1 and binds[2] to placeholder 3.
    const int index = static_cast<int>(i) + 1;
    TRY(std::visit(Overloaded{
                       [&](std::monostate) { return statement.bind_null(index); },
                       [&](const std::string& v) { return statement.bind_text(index, v); },
                       [&](const std::vector<std::uint8_t>& v) { return statement.bind_blob(index, v); },
                       [&](std::int32_t v) { return statement.bind_int64(index, v); },
                       [&](std::int64_t v) { return statement.bind_int64(index, v); },
                       [&](bool v) { return statement.bind_int64(index, v ? 1 : 0); },
                       [&](double v) { return statement.bind_double(index, v); },
                       [&](const std::vector<std::string>&) -> Result<void> {
                         return std::unexpected(storage_error("a list cannot be bound as one SQLite value"));
                       },
                       [&](const std::vector<std::int32_t>&) -> Result<void> {
                         return std::unexpected(storage_error("a list cannot be bound as one SQLite value"));
                       },
                   },
                   binds[i].value));
  }
  return {};
}

Result<SqliteStatement> sqlite_prepare_bound(SqliteConnection& conn, const Rendered& statement) {
  SqliteStatement stmt =
      statement.cacheable ? TRY(conn.prepare(statement.sql)) : TRY(conn.prepare_uncached(statement.sql));
  // A failed bind returns here, so a partly bound statement never reaches the caller.
  TRY(sqlite_bind_all(stmt, statement.binds));
  return stmt;
}

Result<std::int64_t> sqlite_execute(SqliteConnection& conn, const Rendered& statement) {
  SqliteStatement stmt = TRY(sqlite_prepare_bound(conn, statement));
  // Stepping to the end completes the write before the count is read; rows the statement may
  // return are discarded.
  while (TRY(stmt.step())) {
  }
  return conn.changes();
}

// Claims the next column and returns its zero-based index. The position advances even when the
// read fails, so a failed read cannot be retried on the same column. With 3 columns, a fourth call
// gets index 3 and fails.
Result<int> SqliteRowReader::take(bool nullable) {
  const int column = next_++;
  if (column >= row_.column_count()) {
    return std::unexpected(
        storage_error(fmt::format("row has {} columns, column {} was read", row_.column_count(), column)));
  }
  // Recorded before the null check so that the optional readers can tell, right after take(true),
  // whether to return an empty optional.
  last_null_ = row_.is_null(column);
  if (last_null_ && !nullable) return std::unexpected(unexpected_null());
  return column;
}

Result<std::string> SqliteRowReader::text() {
  const int c = TRY(take(false));
  std::string_view v = row_.column_text(c);
  // Checked before the copy, so text that is not valid UTF-8 becomes an error rather than a string
  // handed to callers.
  TRY(check_utf8(v));
  return std::string(v);
}
Result<std::optional<std::string>> SqliteRowReader::opt_text() {
  const int c = TRY(take(true));
  if (last_null_) return std::nullopt;
  std::string_view v = row_.column_text(c);
  TRY(check_utf8(v));
  return std::string(v);
}
Result<std::vector<std::uint8_t>> SqliteRowReader::bytes() {
  const int c = TRY(take(false));
  auto v = row_.column_blob(c);
  return std::vector<std::uint8_t>(v.begin(), v.end());
}
Result<std::optional<std::vector<std::uint8_t>>> SqliteRowReader::opt_bytes() {
  const int c = TRY(take(true));
  if (last_null_) return std::nullopt;
  auto v = row_.column_blob(c);
  return std::vector<std::uint8_t>(v.begin(), v.end());
}
namespace {

// SQLite integers can be 64 bits wide, so a stored 2147483648 is reported as an error here instead
// of wrapping to a negative number.
Result<std::int32_t> narrow_int4(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(storage_error(fmt::format("value {} does not fit a 32-bit integer", v)));
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace

Result<std::int32_t> SqliteRowReader::int4() {
  return narrow_int4(row_.column_int64(TRY(take(false))));
}
Result<std::optional<std::int32_t>> SqliteRowReader::opt_int4() {
  const int c = TRY(take(true));
  if (last_null_) return std::nullopt;
  // TRY unwraps the narrowed value so that it can be wrapped again as an optional; a value out of
  // range stays an error and is not turned into an empty result.
  return TRY(narrow_int4(row_.column_int64(c)));
}
Result<std::int64_t> SqliteRowReader::int8() {
  return row_.column_int64(TRY(take(false)));
}
Result<std::optional<std::int64_t>> SqliteRowReader::opt_int8() {
  const int c = TRY(take(true));
  if (last_null_) return std::nullopt;
  return row_.column_int64(c);
}
Result<bool> SqliteRowReader::boolean() {
  return row_.column_int64(TRY(take(false))) != 0;
}
Result<std::optional<bool>> SqliteRowReader::opt_boolean() {
  const int c = TRY(take(true));
  if (last_null_) return std::nullopt;
  return row_.column_int64(c) != 0;
}
Result<double> SqliteRowReader::float8() {
  return row_.column_double(TRY(take(false)));
}
Result<std::optional<double>> SqliteRowReader::opt_float8() {
  const int c = TRY(take(true));
  if (last_null_) return std::nullopt;
  return row_.column_double(c);
}

}  // namespace tarvok::sql

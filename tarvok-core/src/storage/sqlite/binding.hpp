#pragma once
// Running rendered statements on an SQLite connection: prepare (from the connection's cache when
// the statement is cacheable), bind every value by its type, step, and read rows by position.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sql/bind.hpp"
#include "storage/sql/sql.hpp"
#include "storage/sqlite/connection.hpp"

namespace tarvok::sql {

// Fails with a storage error unless the statement has exactly `values` placeholders, so that no
// placeholder is left unbound and no value is dropped.
Result<void> sqlite_check_value_count(const SqliteStatement& statement, std::size_t values);

// Binds `binds` to placeholders 1..n: text as text, bytes as a blob, the integer types and booleans
// (1 or 0) as integers, doubles as doubles, NULL as NULL. A list bind is refused: lists reach SQLite
// already expanded to one bind per element.
Result<void> sqlite_bind_all(SqliteStatement& statement, std::span<const Bind> binds);

// The prepared statement with its values bound, ready to step.
Result<SqliteStatement> sqlite_prepare_bound(SqliteConnection& conn, const Rendered& statement);

// Runs an INSERT, UPDATE or DELETE; the number of rows it inserted, updated or deleted. (SQLite
// keeps that count from the last write, so for any other statement it is meaningless.)
Result<std::int64_t> sqlite_execute(SqliteConnection& conn, const Rendered& statement);

// Reads the columns of the current row in select-list order, one call per column. A NULL in a
// non-optional read fails with "Unexpected null for non-null column".
class SqliteRowReader {
 public:
  explicit SqliteRowReader(const SqliteStatement& row) : row_(row) {}

  Result<std::string> text();
  Result<std::optional<std::string>> opt_text();
  Result<std::vector<std::uint8_t>> bytes();
  Result<std::optional<std::vector<std::uint8_t>>> opt_bytes();
  Result<std::int32_t> int4();
  Result<std::optional<std::int32_t>> opt_int4();
  Result<std::int64_t> int8();
  Result<std::optional<std::int64_t>> opt_int8();
  Result<bool> boolean();  // any non-zero integer is true
  Result<std::optional<bool>> opt_boolean();
  Result<double> float8();
  Result<std::optional<double>> opt_float8();

  // Columns read so far.
  int position() const { return next_; }

 private:
  Result<int> take(bool nullable);
  const SqliteStatement& row_;
  int next_ = 0;
  bool last_null_ = false;
};

// Steps the statement to the end, turning each row into a T with `read` (called with a reader
// positioned at the row's first column).
template <class T, class F>
Result<std::vector<T>> sqlite_query_rows(SqliteConnection& conn, const Rendered& statement, F&& read) {
  SqliteStatement stmt = TRY(sqlite_prepare_bound(conn, statement));
  std::vector<T> rows;
  while (TRY(stmt.step())) {
    SqliteRowReader reader(stmt);
    rows.push_back(TRY(read(reader)));
  }
  return rows;
}

}  // namespace tarvok::sql

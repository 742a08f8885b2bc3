#pragma once
// The narrow SQL seam of Storage for code that keeps its own tables beside the queue's (the
// workflow store): a pooled connection of the queue's SQL backend, on which rendered statements
// run for rows or for a changed-row count, bodies run in one transaction and migration lists run
// under a ledger of the caller's choosing. Nothing here names a backend's types.
//
//   SqlConnection conn = TRY(storage.checkout_sql_connection());
//   SqlRows rows = TRY(conn.query(select_something(conn.dialect(), id)));
//   for (std::size_t i = 0; i < rows.rows.size(); ++i) {
//     SqlRowReader row(rows, i);
//     std::string name = TRY(row.text("name"));
//   }
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sql/dialect.hpp"
#include "storage/sql/sql.hpp"
#include "storage/sql_common/migration.hpp"

namespace tarvok {

// One column value as the seam hands it out: NULL, an integer (every integer width and booleans as
// 0 or 1), a double, a text or bytes (SQLite blob, PostgreSQL bytea).
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// Every row of one statement, fetched whole; `columns` holds the result's column names in order.
struct SqlRows {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
};

// Reads the columns of one row of an SqlRows by name (the first column of that name). Every read
// fails with the Storage error when the column is missing from the result, NULL where the read is
// not optional, of another kind, or (int4) outside the signed 32-bit range; a text never reads as
// an integer nor the other way round.
class SqlRowReader {
 public:
  SqlRowReader(const SqlRows& rows, std::size_t row) : rows_(rows), row_(row) {}

  Result<std::string> text(std::string_view column) const;
  Result<std::optional<std::string>> opt_text(std::string_view column) const;
  Result<std::vector<std::uint8_t>> bytes(std::string_view column) const;
  Result<std::int32_t> int4(std::string_view column) const;
  Result<std::optional<std::int32_t>> opt_int4(std::string_view column) const;
  Result<std::int64_t> int8(std::string_view column) const;
  Result<std::optional<std::int64_t>> opt_int8(std::string_view column) const;

 private:
  Result<const SqlValue*> value(std::string_view column) const;
  const SqlRows& rows_;
  std::size_t row_;
};

// A checked-out connection of the queue's SQL backend; it goes back to the pool when dropped, on
// every path. On PostgreSQL the checkout has already set the search path to the queue's schema, so
// unqualified table names reach the queue's tables. Used by one thread at a time.
class SqlConnection {
 public:
  // The backend's connection, defined by the facade.
  struct Held;
  explicit SqlConnection(std::unique_ptr<Held> held);
  SqlConnection(SqlConnection&&) noexcept;
  SqlConnection& operator=(SqlConnection&&) noexcept;
  ~SqlConnection();

  SqlDialect dialect() const;

  // Runs one statement rendered for dialect() and fetches every row it returns; a database error
  // (preparing, binding, stepping) is the Storage error with the database's message.
  Result<SqlRows> query(const sql::Rendered& statement);
  // Runs one INSERT, UPDATE or DELETE rendered for dialect(); the number of rows it changed.
  Result<std::int64_t> execute(const sql::Rendered& statement);

  // Runs `body(*this)` (returning Result<T>) in one write transaction: committed when the body
  // succeeds, rolled back on an error of the body or of the commit. A failing rollback's error is
  // returned instead of the body's. SQLite takes the write lock at the start (BEGIN IMMEDIATE), so
  // concurrent writers wait on the busy time-out instead of failing half-way; the transaction, like
  // each write outside one, queues on the process's write gate with its other writers.
  template <class F>
  auto transaction(F&& body) -> std::invoke_result_t<F, SqlConnection&> {
    TRY(begin());
    auto outcome = std::forward<F>(body)(*this);
    if (outcome) {
      auto committed = commit();
      if (committed) return outcome;
      outcome = std::unexpected(std::move(committed).error());
    }
    if (auto rolled = rollback(); !rolled) return std::unexpected(std::move(rolled).error());
    return outcome;
  }

  // Runs the migration driver on this connection (outside any transaction) with `ledger` as its
  // ledger table: the names applied by this call, in order, as the driver reports them.
  Result<std::vector<std::string>> run_migrations(std::string_view ledger, const MigrationList& migrations);

 private:
  Result<void> begin();
  Result<void> commit();
  Result<void> rollback();
  std::unique_ptr<Held> held_;
};

}  // namespace tarvok

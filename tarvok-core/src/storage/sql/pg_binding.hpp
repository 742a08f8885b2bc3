#pragma once
// Running rendered statements on a PostgreSQL connection: every value goes as a binary parameter
// with its type's oid, lists as one array parameter; rows come back in binary and are read by
// position (or, for the few fixed queries, by column name).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/postgres/connection.hpp"
#include "storage/sql/bind.hpp"
#include "storage/sql/sql.hpp"

namespace tarvok::sql {

// One binary parameter per bind, in order; NULL binds have no value.
std::vector<PgParam> pg_params(std::span<const Bind> binds);

// Runs a statement and returns its rows (the rows of a RETURNING list for a write).
Result<PgResult> pg_query(PgConnection& conn, const Rendered& statement);

// Runs a statement that returns no rows; the number of rows it inserted, updated or deleted.
Result<std::int64_t> pg_execute(PgConnection& conn, const Rendered& statement);

// Reads the columns of one result row in select-list order, one call per column. Each fixed-width
// type must arrive in exactly its width (int4 4 bytes, int8 and float8 8, bool 1); a NULL in a
// non-optional read fails with "Unexpected null for non-null column".
class PgRowReader {
 public:
  PgRowReader(const PgResult& result, int row) : result_(result), row_(row) {}

  Result<std::string> text();
  Result<std::optional<std::string>> opt_text();
  Result<std::vector<std::uint8_t>> bytes();
  Result<std::optional<std::vector<std::uint8_t>>> opt_bytes();
  Result<std::int32_t> int4();
  Result<std::optional<std::int32_t>> opt_int4();
  Result<std::int64_t> int8();
  Result<std::optional<std::int64_t>> opt_int8();
  Result<bool> boolean();
  Result<std::optional<bool>> opt_boolean();
  Result<double> float8();
  Result<std::optional<double>> opt_float8();

  int position() const { return next_; }

 private:
  // The next column's bytes; nullopt for NULL when `nullable`.
  Result<std::optional<std::string_view>> take(bool nullable);
  const PgResult& result_;
  int row_;
  int next_ = 0;
};

// Every row of the result, each turned into a T with `read`.
template <class T, class F>
Result<std::vector<T>> pg_query_rows(PgConnection& conn, const Rendered& statement, F&& read) {
  PgResult result = TRY(pg_query(conn, statement));
  std::vector<T> rows;
  rows.reserve(static_cast<std::size_t>(result.rows()));
  for (int r = 0; r < result.rows(); ++r) {
    PgRowReader reader(result, r);
    rows.push_back(TRY(read(reader)));
  }
  return rows;
}

// Decoders of the binary wire forms; the messages say which width was expected.
Result<std::int32_t> pg_decode_int4(std::string_view bytes);
Result<std::int64_t> pg_decode_int8(std::string_view bytes);
Result<double> pg_decode_float8(std::string_view bytes);
Result<bool> pg_decode_bool(std::string_view bytes);

}  // namespace tarvok::sql

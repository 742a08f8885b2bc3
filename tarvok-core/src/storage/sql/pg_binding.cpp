/*
 * Turns a rendered statement's binds into binary PostgreSQL parameters, sends them, and decodes
 * the binary cells that come back. The decoding path runs from a typed reader method through
 * take(), which picks the next cell and settles NULL, to required() or optional(), which hand the
 * bytes to one decoder. Failures travel as error values along that chain, so a width mismatch or
 * an unexpected NULL surfaces from the reader call for that column. The reader's cursor is its
 * only mutable state, so calls must follow the select list exactly.
 */
#include "storage/sql/pg_binding.hpp"

#include <fmt/format.h>

#include <bit>

#include "storage/sql_common/row_readers.hpp"

namespace tarvok::sql {

namespace {

CoreError unexpected_null() {
  return storage_error("Unexpected null for non-null column");
}

// Folds the bytes most significant first, so 00 00 01 02 gives 258. The cast to unsigned char
// stops a byte such as FF from sign-extending and setting the higher bits. Input longer than 8
// bytes would lose its leading bytes, which is why the decoders check the width first.
std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

std::vector<PgParam> pg_params(std::span<const Bind> binds) {
  std::vector<PgParam> params;
  params.reserve(binds.size());
  for (const Bind& b : binds) {
    PgParam p;
    p.oid = pg_type_oid(b.type);
    // A NULL leaves the value unset, but its type oid is still sent, so the server need not infer
    // the parameter's type.
    if (!b.is_null()) p.value = pg_binary_value(b);
    // Format code 1 means binary in the PostgreSQL protocol.
    p.format = 1;
    params.push_back(std::move(p));
  }
  return params;
}

Result<PgResult> pg_query(PgConnection& conn, const Rendered& statement) {
  const std::vector<PgParam> params = pg_params(statement.binds);
  return conn.query(statement.sql, params, statement.cacheable ? PgPlan::Cached : PgPlan::OneShot);
}

Result<std::int64_t> pg_execute(PgConnection& conn, const Rendered& statement) {
  PgResult result = TRY(pg_query(conn, statement));
  return result.affected_rows();
}

Result<std::int32_t> pg_decode_int4(std::string_view bytes) {
  if (bytes.size() < 4) {
    return std::unexpected(
        storage_error("fewer than 4 bytes received while decoding a 32-bit integer: was a smaller integer declared as "
                      "a 32-bit one?"));
  }
  if (bytes.size() > 4) {
    return std::unexpected(storage_error(
        "more than 4 bytes received while decoding a 32-bit integer: was a 64-bit integer declared as a 32-bit one?"));
  }
  // Narrowing through the unsigned type keeps the two's complement pattern: FF FF FF FE becomes
  // -2.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(big_endian(bytes)));
}

Result<std::int64_t> pg_decode_int8(std::string_view bytes) {
  if (bytes.size() < 8) {
    return std::unexpected(
        storage_error("fewer than 8 bytes received while decoding a 64-bit integer: was a 32-bit integer expression "
                      "declared as a 64-bit one?"));
  }
  if (bytes.size() > 8) {
    return std::unexpected(
        storage_error("more than 8 bytes received while decoding a 64-bit integer: was an expression of another type "
                      "declared as a 64-bit integer?"));
  }
  return static_cast<std::int64_t>(big_endian(bytes));
}

Result<double> pg_decode_float8(std::string_view bytes) {
  if (bytes.size() < 8) {
    return std::unexpected(storage_error(
        "fewer than 8 bytes received while decoding a double: was a single-precision value declared as a double?"));
  }
  if (bytes.size() > 8) {
    return std::unexpected(
        storage_error("more than 8 bytes received while decoding a double: was a numeric value declared as a double?"));
  }
  // Reinterprets the assembled bits as an IEEE double; a numeric cast would convert the integer's
  // magnitude instead.
  return std::bit_cast<double>(big_endian(bytes));
}

Result<bool> pg_decode_bool(std::string_view bytes) {
  if (bytes.size() != 1) {
    return std::unexpected(
        storage_error(fmt::format("{} bytes received while decoding a boolean, expected 1", bytes.size())));
  }
  return bytes[0] != 0;
}

Result<std::optional<std::string_view>> PgRowReader::take(bool nullable) {
  // The cursor moves before any check, so a NULL or a failed read still uses up its column.
  const int column = next_++;
  if (column >= result_.columns()) {
    return std::unexpected(
        storage_error(fmt::format("row has {} columns, column {} was read", result_.columns(), column)));
  }
  if (result_.is_null(row_, column)) {
    if (!nullable) return std::unexpected(unexpected_null());
    return std::optional<std::string_view>();
  }
  return std::optional<std::string_view>(result_.value(row_, column));
}

namespace {

// Dereferences twice without testing the inner optional, so it may only be given the outcome of
// take(false), which reports NULL as an error.
template <class T, class Decode>
Result<T> required(Result<std::optional<std::string_view>> v, Decode decode) {
  if (!v) return std::unexpected(std::move(v).error());
  return decode(**v);
}

// Keeps three outcomes apart: a failed read or decode is an error, NULL is an empty optional, and
// other bytes are decoded.
template <class T, class Decode>
Result<std::optional<T>> optional(Result<std::optional<std::string_view>> v, Decode decode) {
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::optional<T>();
  return TRY(decode(**v));
}

Result<std::string> decode_text(std::string_view bytes) {
  // Bytes that fail the UTF-8 check end the read with that error before a string is built.
  TRY(check_utf8(bytes));
  return std::string(bytes);
}

Result<std::vector<std::uint8_t>> decode_bytes(std::string_view bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

Result<std::string> PgRowReader::text() {
  return required<std::string>(take(false), decode_text);
}
Result<std::optional<std::string>> PgRowReader::opt_text() {
  return optional<std::string>(take(true), decode_text);
}
Result<std::vector<std::uint8_t>> PgRowReader::bytes() {
  return required<std::vector<std::uint8_t>>(take(false), decode_bytes);
}
Result<std::optional<std::vector<std::uint8_t>>> PgRowReader::opt_bytes() {
  return optional<std::vector<std::uint8_t>>(take(true), decode_bytes);
}
Result<std::int32_t> PgRowReader::int4() {
  return required<std::int32_t>(take(false), pg_decode_int4);
}
Result<std::optional<std::int32_t>> PgRowReader::opt_int4() {
  return optional<std::int32_t>(take(true), pg_decode_int4);
}
Result<std::int64_t> PgRowReader::int8() {
  return required<std::int64_t>(take(false), pg_decode_int8);
}
Result<std::optional<std::int64_t>> PgRowReader::opt_int8() {
  return optional<std::int64_t>(take(true), pg_decode_int8);
}
Result<bool> PgRowReader::boolean() {
  return required<bool>(take(false), pg_decode_bool);
}
Result<std::optional<bool>> PgRowReader::opt_boolean() {
  return optional<bool>(take(true), pg_decode_bool);
}
Result<double> PgRowReader::float8() {
  return required<double>(take(false), pg_decode_float8);
}
Result<std::optional<double>> PgRowReader::opt_float8() {
  return optional<double>(take(true), pg_decode_float8);
}

}  // namespace tarvok::sql

/*
 * Turns the loosely typed cells of a fetched result row into typed C++ values, reporting a
 * mismatch as a storage error instead of converting. Each public read finds its cell by column
 * name and passes it to a template that checks the held type. The required read is the optional
 * read plus a null check, and the 32-bit reads narrow the result of the 64-bit ones.
 */
#include "storage/sql_connection.hpp"

#include <fmt/format.h>

#include <limits>

namespace tarvok {

namespace {

CoreError wrong_kind(std::string_view column, std::string_view wanted) {
  return storage_error(fmt::format("column \"{}\" does not hold {}", column, wanted));
}

CoreError unexpected_null(std::string_view column) {
  return storage_error(fmt::format("Unexpected null for non-null column \"{}\"", column));
}

template <class T>
Result<std::optional<T>> read_optional(const SqlValue& v, std::string_view column, std::string_view wanted) {
  // NULL is tested before the type, so it comes back as an empty success and only a non-null value
  // of another type is an error.
  if (std::holds_alternative<std::monostate>(v)) return std::optional<T>();
  if (const T* held = std::get_if<T>(&v)) return std::optional<T>(*held);
  return std::unexpected(wrong_kind(column, wanted));
}

template <class T>
Result<T> read_required(const SqlValue& v, std::string_view column, std::string_view wanted) {
  std::optional<T> got = TRY(read_optional<T>(v, column, wanted));
  if (!got) return std::unexpected(unexpected_null(column));
  return std::move(*got);
}

Result<std::optional<std::int32_t>> narrow_int4(std::optional<std::int64_t> v, std::string_view column) {
  if (!v) return std::optional<std::int32_t>();
  // The comparison is made in 64 bits, before the cast: 2147483647 passes, while 2147483648 is
  // refused instead of turning into a negative number.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(storage_error(fmt::format("column \"{}\" holds {}, outside the 32-bit range", column, *v)));
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*v));
}

}  // namespace

Result<const SqlValue*> SqlRowReader::value(std::string_view column) const {
  for (std::size_t i = 0; i < rows_.columns.size(); ++i) {
    // The pointer aims into the caller's SqlRows, so it holds only while that object lives and its
    // rows stay unchanged.
    if (rows_.columns[i] == column) return &rows_.rows.at(row_).at(i);
  }
  return std::unexpected(storage_error(fmt::format("no column \"{}\" in the result", column)));
}

Result<std::string> SqlRowReader::text(std::string_view column) const {
  return read_required<std::string>(*TRY(value(column)), column, "text");
}

Result<std::optional<std::string>> SqlRowReader::opt_text(std::string_view column) const {
  return read_optional<std::string>(*TRY(value(column)), column, "text");
}

Result<std::vector<std::uint8_t>> SqlRowReader::bytes(std::string_view column) const {
  return read_required<std::vector<std::uint8_t>>(*TRY(value(column)), column, "bytes");
}

Result<std::int64_t> SqlRowReader::int8(std::string_view column) const {
  return read_required<std::int64_t>(*TRY(value(column)), column, "an integer");
}

Result<std::optional<std::int64_t>> SqlRowReader::opt_int8(std::string_view column) const {
  return read_optional<std::int64_t>(*TRY(value(column)), column, "an integer");
}

Result<std::int32_t> SqlRowReader::int4(std::string_view column) const {
  std::optional<std::int32_t> v = TRY(narrow_int4(TRY(int8(column)), column));
  // int8 has already failed on NULL, so narrow_int4 was given a value and its successful result is
  // filled.
  return *v;
}

Result<std::optional<std::int32_t>> SqlRowReader::opt_int4(std::string_view column) const {
  return narrow_int4(TRY(opt_int8(column)), column);
}

}  // namespace tarvok

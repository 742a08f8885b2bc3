/*
 * Builds the texts of JSON failures and renders a JsonError for display. The found_* builders give
 * the first half of a mismatch message, which invalid_type and invalid_value join to the
 * expectation. The unknown_* builders let one_of spell out the accepted names. The builders keep
 * no state and add no position; a position lives in the JsonError and shows only through
 * display().
 */
#include "json/json_error.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace tarvok {

std::string JsonError::display() const {
  // Both parts are needed: with either one absent the bare message is returned.
  if (line && column) return fmt::format("{} at line {} column {}", message, *line, *column);
  return message;
}

namespace json {

std::string found_string(std::string_view s) {
  std::string out = "string ";
  // append_quoted adds to the end of its target, so the prefix has to be in place first.
  append_quoted(out, s);
  return out;
}
std::string found_integer(std::int64_t v) {
  return fmt::format("integer `{}`", v);
}
// Separate from found_integer because values above the signed 64-bit maximum would not survive a
// conversion.
std::string found_unsigned(std::uint64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string found_float(double v) {
  return fmt::format("floating point `{}`", format_f64(v));
}
std::string found_boolean(bool v) {
  return fmt::format("boolean `{}`", v ? "true" : "false");
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "nothing";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  // Three or more names: `a`, `b` and `c` give "one of `a`, `b`, `c`".
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return fmt::format("unknown field `{}`, expected {}", name, one_of(expected));
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string struct_with_elements(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

}  // namespace json
}  // namespace tarvok

/*
 * Converts a listing position to cursor text and back. Text from format_list_cursor parses to the
 * same pair as long as the time is not negative and the id is not empty.
 */
#include "storage/sql_common/list_cursor.hpp"

#include <fmt/format.h>

namespace tarvok {

std::optional<ListCursor> parse_list_cursor(std::string_view cursor) {
  const std::size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = cursor.substr(0, colon);
  std::string_view id = cursor.substr(colon + 1);
  if (id.empty()) return std::nullopt;
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  // Both ":a" and "+:a" end here, while a second sign, as in "--1:a", fails the digit test below.
  if (number.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit shifts the value by ten and adds itself, so 9223372036854775807 is accepted and
    // 9223372036854775808 is refused rather than wrapped.
    if (__builtin_mul_overflow(value, std::int64_t{10}, &value) ||
        __builtin_add_overflow(value, std::int64_t{c - '0'}, &value)) {
      return std::nullopt;
    }
  }
  // Only zero may carry a minus sign: every other negative time is refused.
  if (negative && value != 0) return std::nullopt;
  return ListCursor{value, std::string(id)};
}

std::string invalid_cursor_message(std::string_view cursor) {
  return fmt::format("invalid cursor: {}", cursor);
}

std::string format_list_cursor(std::int64_t at, std::string_view id) {
  return fmt::format("{}:{}", at, id);
}

}  // namespace tarvok

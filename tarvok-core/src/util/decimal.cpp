/*
 * Parses whole strings as 64-bit decimals, giving nullopt for anything malformed, partly numeric
 * or out of range.
 */
#include "util/decimal.hpp"

#include <charconv>

namespace tarvok {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows up here: 18446744073709551616 is all digits but one too large.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars reads a minus itself, so without this check "+-5" would parse as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Empty text fails through `ec`, "5x" because `ptr` stops before the end.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace tarvok

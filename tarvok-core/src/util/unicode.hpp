#pragma once
// Small UTF-8 helpers for the checks that speak of Unicode white space and control characters.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvok {

// The UTF-8 sequence starting at `pos` (< s.size()). Well-formed (no overlong forms, surrogates or
// code points above U+10FFFF): `length` is its byte count. Otherwise `length` is the byte count of
// its maximal ill-formed prefix (at least 1), and `truncated` says the text ended inside a prefix
// that was valid so far.
struct Utf8Sequence {
  std::size_t length = 1;
  bool valid = false;
  bool truncated = false;
};
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t pos);

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// Decodes the code point starting at `pos` and advances `pos` past it. An ill-formed sequence yields
// its first byte's value and advances one byte, so callers never stall on bad input.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The decoder's description of the first ill-formed sequence of `s` ("invalid utf-8 sequence of
// {n} bytes from index {i}", or "incomplete utf-8 byte sequence from index {i}" when `s` ends
// inside one); none when `s` is well-formed.
std::optional<std::string> utf8_fault(std::string_view s);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);
// General category Cc: U+0000..U+001F and U+007F..U+009F.
bool is_control_character(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view s);
inline bool is_blank(std::string_view s) {
  return trim_unicode_whitespace(s).empty();
}

}  // namespace tarvok

#include "util/unicode.hpp"

#include <fmt/format.h>

namespace tarvok {

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {1, true, false};
  std::size_t len = 0;
  unsigned char lo = 0x80;  // the range of the second byte
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (pos + k >= s.size()) return {k, false, true};
    const auto b = static_cast<unsigned char>(s[pos + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {k, false, false};
  }
  return {len, true, false};
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const Utf8Sequence seq = utf8_sequence_at(s, pos);
  if (!seq.valid) {
    ++pos;
    return b0;
  }
  constexpr unsigned char kLeadBits[] = {0x7F, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = b0 & kLeadBits[seq.length];
  for (std::size_t i = 1; i < seq.length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += seq.length;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::optional<std::string> utf8_fault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (seq.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!seq.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.length, i);
    i += seq.length;
  }
  return std::nullopt;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_unicode_whitespace(next_code_point(s, next))) break;
    start = next;
  }
  std::size_t end = start;  // end of the last non-white code point
  for (std::size_t pos = start; pos < s.size();) {
    const char32_t c = next_code_point(s, pos);
    if (!is_unicode_whitespace(c)) end = pos;
  }
  return s.substr(start, end - start);
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (seq.valid) {
      out.append(text.substr(i, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += seq.length;
  }
  return out;
}

}  // namespace tarvok

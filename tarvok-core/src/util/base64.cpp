/*
 * Converts between bytes and padded base64 text. Encoding packs three bytes into a 24-bit value
 * and cuts it into four 6-bit symbols; decoding reverses this through a lookup table derived from
 * the same alphabet. The decoder first scans the whole text for bad symbols, misplaced padding and
 * wrong length, so that its second loop can index and look up without checks. Only the unused bits
 * of the last symbol are left for that loop to refuse.
 */
#include "util/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace tarvok {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> t{};
  // -1 marks a byte outside the alphabet. "=" is among them, so the decoder must handle it before
  // the lookup.
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Example: "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, written "TWFu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero: a lone "M" becomes 0x4D0000, giving symbols 19 and 16 and
    // the text "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text) {
  // Symbols first, so a stray byte is reported as such even when the length is also wrong.
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++padding;
      continue;
    }
    if (kDecode[c] < 0) return std::unexpected(fmt::format("invalid base64 symbol {} at offset {}", c, i));
    // A symbol after "=" ends the scan at once, so the padding seen lies directly before i and i -
    // padding is its first "=". For "Zg=g" that is 3 - 1 = 2.
    if (padding > 0) return std::unexpected(fmt::format("invalid base64 padding at offset {}", i - padding));
  }
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid base64 length {}", text.size()));
  if (padding > 2) return std::unexpected(fmt::format("invalid base64 padding at offset {}", text.size() - padding));

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // The scan has placed all padding at the end and capped it at two, so only the last group is
    // short and it still has at least two symbols.
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Shifts for padding too, so the real symbols keep their place at the top of the 24 bits.
      v <<= 6;
      if (k < symbols) v |= static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i + k])]);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(v));
    // With padding the last symbol carries 4 (one "=") or 2 (two "=") bits that belong to no byte.
    const std::uint32_t unused = symbols == 2 ? (v & 0xFFFF) : symbols == 3 ? (v & 0xFF) : 0;
    // "TR==" gives 0x4D1000; its low 16 bits are 0x1000, so it is refused at offset 1, while
    // "TQ==" passes as the one text for "M".
    if (unused != 0) {
      return std::unexpected(
          fmt::format("invalid base64 last symbol {} at offset {}", text[i + symbols - 1], i + symbols - 1));
    }
  }
  return out;
}

}  // namespace tarvok

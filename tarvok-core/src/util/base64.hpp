#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding): always padded on write, and
// only canonical text accepted on read.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Refuses any byte outside the alphabet (white space and "-" / "_" included), a length that is not
// a multiple of four, misplaced or missing padding, and a last symbol whose unused low bits are
// not zero, so every byte string has exactly one accepted text. The error is the decoder's message.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text);

}  // namespace tarvok

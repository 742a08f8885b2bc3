#pragma once
// The one unsigned decimal parse that stored settings and keys use: an optional leading "+", then
// one or more ASCII digits, nothing else, no overflow.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvok {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace tarvok

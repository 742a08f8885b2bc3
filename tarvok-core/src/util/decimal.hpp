#pragma once
// The decimal parses that stored settings, keys and Redis fields use: an optional leading sign
// ("+" only for the unsigned one), then one or more ASCII digits, nothing else, no overflow.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvok {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace tarvok

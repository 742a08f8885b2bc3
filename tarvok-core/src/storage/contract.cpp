#include "storage/contract.hpp"

#include <charconv>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "util/unicode.hpp"

namespace tarvok {

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::uint32_t> parse_contract_floor(const std::optional<std::string>& stored) {
  if (!stored) return kContractLevel;
  if (auto floor = parse_u32(trim_unicode_whitespace(*stored))) return *floor;
  std::string quoted;
  json::append_quoted(quoted, *stored);
  return std::unexpected(config_error(fmt::format(
      "{} holds {}, which is not a contract level;              set it to a whole number to repair the floor",
      kContractFloorKey, quoted)));
}

Result<void> check_contract_floor(std::uint32_t floor) {
  if (floor <= kContractLevel) return {};
  return std::unexpected(core_error::ContractTooNew{floor, kContractLevel});
}

}  // namespace tarvok

/*
 * Reads the stored contract floor and decides whether this build may use the storage: one function
 * turns the setting's text into a level, the other compares it with kContractLevel.
 */
#include "storage/contract.hpp"

#include <limits>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "util/decimal.hpp"
#include "util/unicode.hpp"

namespace tarvok {

Result<std::uint32_t> parse_contract_floor(const std::optional<std::string>& stored) {
  if (!stored) return kContractLevel;
  const auto floor = parse_unsigned_decimal(trim_unicode_whitespace(*stored));
  // The range test must precede the cast: 4294967296 would wrap to 0, a floor that
  // check_contract_floor lets through.
  if (floor && *floor <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*floor);
  std::string quoted;
  json::append_quoted(quoted, *stored);
  return std::unexpected(config_error(
      fmt::format("{} holds {}, which is not a contract level;{:14}set it to a whole number to repair the floor",
                  kContractFloorKey, quoted, "")));
}

Result<void> check_contract_floor(std::uint32_t floor) {
  if (floor <= kContractLevel) return {};
  return std::unexpected(core_error::ContractTooNew{floor, kContractLevel});
}

}  // namespace tarvok

#pragma once
// The contract floor: the oldest protocol level a process must speak to use a storage, kept in the
// setting "contract:min_sdk". This build speaks exactly one level.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "job/core_error.hpp"

namespace tarvok {

inline constexpr std::string_view kContractFloorKey = "contract:min_sdk";
inline constexpr std::uint32_t kContractLevel = 2;

// The floor held by the setting's value: absent is kContractLevel; otherwise the value trimmed of
// Unicode white space must be an unsigned 32-bit decimal ("+" allowed, nothing else), else the
// Config error that quotes the stored value.
Result<std::uint32_t> parse_contract_floor(const std::optional<std::string>& stored);

// Passes a floor this build speaks (at most kContractLevel); ContractTooNew otherwise.
Result<void> check_contract_floor(std::uint32_t floor);

}  // namespace tarvok

#pragma once
// Step names and step keys. A name is 1 to 128 bytes without "#" or ":", so the first separator of
// a key ends its name: "name#occurrence" (numbered) never equals "name:key" (keyed). Keys compare
// byte for byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "job/core_error.hpp"

namespace tarvok {

inline constexpr std::size_t kMaxStepNameBytes = 128;
inline constexpr std::size_t kMaxStepKeyBytes = 256;

// The Config error of the first rule the name breaks: empty, too long, holds "#", holds ":".
Result<void> validate_step_name(std::string_view name);
// "name:key" after checking the name, then the key (non-empty, at most 256 bytes).
Result<std::string> keyed_step_key(std::string_view name, std::string_view key);
// "name#occurrence" after checking the name.
Result<std::string> numbered_step_key(std::string_view name, std::uint32_t occurrence);

}  // namespace tarvok

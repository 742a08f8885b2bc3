#pragma once
// Base64 with the standard alphabet and "=" padding.
#include <cstdint>
#include <span>
#include <string>

namespace tarvok {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace tarvok

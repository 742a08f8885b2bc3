#pragma once
// Texts every backend's connection pool shares.
#include <string_view>

namespace tarvok {

// The message of a checkout that found no usable connection in time; ": " and the last connection
// or set-up error follow it when the pool recorded one.
inline constexpr std::string_view kPoolTimeoutMessage = "timed out waiting for connection";

}  // namespace tarvok

#pragma once
// The target every source of the Redis backend logs under. Declared once here so that sources
// compiled together in one batch do not each define their own.
#include "storage/redis/backend_only.hpp"

#include <string_view>

namespace tarvok::redis_backend {

inline constexpr std::string_view kLogTarget = "tarvok_core::storage::redis_backend";

}  // namespace tarvok::redis_backend

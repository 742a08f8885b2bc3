#pragma once
// Walking the keys under one prefix with SCAN (never KEYS, so the server is not blocked).
#include "storage/redis/backend_only.hpp"

#include <functional>
#include <string>
#include <string_view>

#include "job/core_error.hpp"
#include "redis_client/connection.hpp"

namespace tarvok {

// Visits every key that starts with `key_prefix`, in SCAN order: SCAN MATCH with the prefix's glob
// characters escaped, COUNT 100, from cursor 0 until the server answers cursor 0. A key can come
// twice (SCAN does not deduplicate); a key the server returns that does not start with the prefix is
// skipped. The first failure of SCAN or of `visit` ends the walk with it.
Result<void> redis_scan_keys(RedisConnection& conn, std::string_view key_prefix,
                             const std::function<Result<void>(const std::string& key)>& visit);

}  // namespace tarvok

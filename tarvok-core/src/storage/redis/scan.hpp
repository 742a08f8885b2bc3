#pragma once
// Walking the keys under one prefix with SCAN (never KEYS, so the server is not blocked).
#include "storage/redis/backend_only.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "redis_client/connection.hpp"

namespace tarvok {

// One SCAN reply: the cursor to go on from ("0" once the walk is through) and the keys it named.
struct ScanStep {
  std::string cursor;
  std::vector<std::string> keys;
};

// SCAN <cursor> MATCH <pattern> COUNT <count>, one reply.
Result<ScanStep> redis_scan_step(RedisConnection& conn, const std::string& pattern, const std::string& cursor,
                                 std::int64_t count);

// Visits every key that starts with `key_prefix`, in SCAN order: SCAN MATCH with the prefix's glob
// characters escaped, COUNT 100, from cursor 0 until the server answers cursor 0. A key can come
// twice (SCAN does not deduplicate); a key the server returns that does not start with the prefix is
// skipped. The first failure of SCAN or of `visit` ends the walk with it.
Result<void> redis_scan_keys(RedisConnection& conn, std::string_view key_prefix,
                             const std::function<Result<void>(const std::string& key)>& visit);

}  // namespace tarvok

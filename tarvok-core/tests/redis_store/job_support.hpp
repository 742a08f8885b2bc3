#pragma once
// What the Redis job tests share: a pattern subscription that records every wake PUBLISHed under a
// test's prefix, and direct reads of the keys the job operations write.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "redis_client/connection.hpp"
#include "storage/redis/backend.hpp"
#include "support/redis_test_keys.hpp"

namespace tarvok::testing {

// Subscribed (PSUBSCRIBE <prefix>notify:*) once constructed; ok() tells whether that worked.
class NotifyWatch {
 public:
  explicit NotifyWatch(const std::string& prefix);
  bool ok() const { return client_.has_value(); }
  // The (channel, message) pairs that arrived so far, waiting until none came for `quiet`.
  std::vector<std::pair<std::string, std::string>> messages(
      std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

 private:
  std::optional<RedisClient> client_;
};

// Direct reads on the test's server.
std::vector<std::string> members(RedisConnection& conn, const std::string& key);  // SMEMBERS or ZRANGE, sorted
std::optional<std::string> get(RedisConnection& conn, const std::string& key);
std::optional<double> score(RedisConnection& conn, const std::string& key, const std::string& member);
// Every key under the prefix, sorted.
std::vector<std::string> keys_under(RedisConnection& conn, const std::string& prefix);

}  // namespace tarvok::testing

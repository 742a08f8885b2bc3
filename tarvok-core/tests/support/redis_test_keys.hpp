#pragma once
// Redis for tests: the server of TARVOK_TEST_REDIS_URL (default the local server), a key prefix of
// the test's own, and every key under it deleted afterwards. An unreachable server fails the test
// under CI=true and skips it otherwise. Tests never flush the server or kill other clients.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "redis_client/pool.hpp"
#include "support/pg_test_schema.hpp"

namespace tarvok::testing {

std::string redis_test_url();
std::string redis_unreachable_message(const CoreError& error);

// A pool on the test server and a fresh prefix ("tarvok-test:<random>:"); the destructor deletes
// every key under the prefix.
class RedisTestKeys {
 public:
  static Result<RedisTestKeys> open(RedisPoolOptions options = {});
  RedisTestKeys(RedisTestKeys&&) noexcept = default;
  ~RedisTestKeys();

  const std::shared_ptr<RedisPool>& pool() const { return pool_; }
  const std::string& prefix() const { return prefix_; }
  std::string key(std::string_view name) const { return prefix_ + std::string(name); }
  RedisConnection connection() const;

 private:
  RedisTestKeys(std::shared_ptr<RedisPool> pool, std::string prefix)
      : pool_(std::move(pool)), prefix_(std::move(prefix)) {}
  std::shared_ptr<RedisPool> pool_;
  std::string prefix_;
};

#define TARVOK_REDIS_TEST_KEYS(var, ...)                                                \
  auto var##_opened = ::tarvok::testing::RedisTestKeys::open(__VA_ARGS__);              \
  if (!var##_opened) {                                                                  \
    if (::tarvok::testing::running_under_ci()) {                                        \
      FAIL() << ::tarvok::testing::redis_unreachable_message(var##_opened.error());     \
    }                                                                                   \
    GTEST_SKIP() << ::tarvok::testing::redis_unreachable_message(var##_opened.error()); \
  }                                                                                     \
  ::tarvok::testing::RedisTestKeys& var = *var##_opened

}  // namespace tarvok::testing

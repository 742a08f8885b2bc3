#pragma once
// A Redis backend on the test server under a prefix of the test's own; the keys go with the
// RedisTestKeys declared first (so destroyed last).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "storage/redis/backend.hpp"
#include "support/redis_test_keys.hpp"
#include "util/random.hpp"

#define TARVOK_REDIS_BACKEND(var, ...)                                                                       \
  TARVOK_REDIS_TEST_KEYS(var##_keys);                                                                        \
  auto var##_opened_backend =                                                                                \
      ::tarvok::open_redis_backend(::tarvok::testing::redis_test_url(), var##_keys.prefix(), ##__VA_ARGS__); \
  ASSERT_TRUE(var##_opened_backend) << var##_opened_backend.error().display();                               \
  ::tarvok::RedisBackend& var = *var##_opened_backend

namespace tarvok::testing {

// An ACL user of the test's own, removed at the end.
class AclUser {
 public:
  AclUser(RedisConnection& admin, std::vector<std::string> rules)
      : admin_(admin), name_(fmt::format("tarvok-test-{:016x}", os_random_u64())) {
    RedisCommand setuser{"ACL", "SETUSER", name_, "on", ">secret", "~*", "&*"};
    for (const auto& rule : rules) setuser.arg(rule);
    auto made = admin_.run_command(setuser);
    ok_ = made.has_value();
    if (!made) error_ = made.error().display();
  }
  ~AclUser() {
    if (ok_) (void)admin_.run_command(RedisCommand{"ACL", "DELUSER", name_});
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string url() const { return fmt::format("redis://{}:secret@127.0.0.1:6379", name_); }

 private:
  RedisConnection& admin_;
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace tarvok::testing

#pragma once
// A Redis backend on the test server under a prefix of the test's own; the keys go with the
// RedisTestKeys declared first (so destroyed last).
#include <gtest/gtest.h>

#include "storage/redis/backend.hpp"
#include "support/redis_test_keys.hpp"

#define TARVOK_REDIS_BACKEND(var, ...)                                                                       \
  TARVOK_REDIS_TEST_KEYS(var##_keys);                                                                        \
  auto var##_opened_backend =                                                                                \
      ::tarvok::open_redis_backend(::tarvok::testing::redis_test_url(), var##_keys.prefix(), ##__VA_ARGS__); \
  ASSERT_TRUE(var##_opened_backend) << var##_opened_backend.error().display();                               \
  ::tarvok::RedisBackend& var = *var##_opened_backend

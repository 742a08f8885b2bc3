/*
 * Runs the small Redis stores against a live backend: paused queues, token buckets, settings and
 * circuit breakers. Each test obtains its backend first, writes through the store functions, and
 * reads back through them or through raw commands on a checked-out connection. The raw commands
 * confirm where data lies under the key prefix and plant or remove documents to provoke the error
 * paths. Steps within a test build on the state left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "redis_store/backend_fixture.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/small_stores.hpp"

namespace tarvok {
namespace {

// An empty optional selects the default namespace, which is distinct from a namespace whose name
// is some string.
const std::optional<std::string> kDefault;

std::string raw_get(RedisBackend& backend, const std::string& key) {
  RedisConnection conn = *checkout_redis_connection(backend);
  auto value = conn.run_command(RedisCommand{"GET", key});
  // A nil reply and a failed command both give the marker, which keeps a missing key
  // distinguishable from a stored empty string.
  return value && !value->is_nil() ? value->text : std::string("<nil>");
}

TEST(RedisPausedQueues, LiveInTheirNamespacesSet) {
  TARVOK_REDIS_BACKEND(backend);
  ASSERT_TRUE(redis_pause_queue(backend, kDefault, "a"));
  ASSERT_TRUE(redis_pause_queue(backend, std::string("n"), "b"));
  EXPECT_EQ(*redis_list_paused_queues(backend, kDefault), std::vector<std::string>{"a"});
  EXPECT_EQ(*redis_list_paused_queues(backend, std::string("n")), std::vector<std::string>{"b"});
  // A namespace literally named "-" must come back empty, proving that it does not alias the
  // default namespace.
  EXPECT_EQ(*redis_list_paused_queues(backend, std::string("-")), std::vector<std::string>{});
  RedisConnection conn = *checkout_redis_connection(backend);
  // The default namespace's set carries no suffix, so the raw key ends at queues:paused.
  EXPECT_EQ(conn.run_command(RedisCommand{"SISMEMBER", backend.key_prefix + "queues:paused", "a"})->integer, 1);
  EXPECT_EQ(conn.run_command(RedisCommand{"EXISTS", backend.key_prefix + "queues:paused:-"})->integer, 0);
  ASSERT_TRUE(redis_resume_queue(backend, kDefault, "a"));
  // Resuming is idempotent: a queue that was never paused still yields success.
  ASSERT_TRUE(redis_resume_queue(backend, kDefault, "never-paused"));
  EXPECT_TRUE(redis_list_paused_queues(backend, kDefault)->empty());
}

TEST(RedisTokenBuckets, RefillByElapsedTimeAndTakeAllOrNothing) {
  TARVOK_REDIS_BACKEND(backend);
  const std::string key = redis_key(backend, {"rate_limit", "b"});
  // The rows run in order against one bucket, each starting from the document the previous row
  // stored.
  struct Step {
    std::int64_t now;
    std::uint32_t count;
    bool taken;
    std::string stored;  // the bucket document afterwards
  };
  // max 10 tokens, 0.5 tokens per second.
  const Step steps[] = {
      {1'000'000, 1, true, R"({"key":"b","tokens":9,"max_tokens":10,"refill_rate":0.5,"last_refill":1000000})"},
      {1'000'000, 4, true, R"({"key":"b","tokens":5,"max_tokens":10,"refill_rate":0.5,"last_refill":1000000})"},
      {1'001'000, 5, true, R"({"key":"b","tokens":0.5,"max_tokens":10,"refill_rate":0.5,"last_refill":1001000})"},
      {1'009'000, 5, false, R"({"key":"b","tokens":4.5,"max_tokens":10,"refill_rate":0.5,"last_refill":1009000})"},
      // The clock went back: nothing is added, nothing removed.
      {1'000'000, 5, false, R"({"key":"b","tokens":4.5,"max_tokens":10,"refill_rate":0.5,"last_refill":1000000})"},
      {2'000'000, 10, true, R"({"key":"b","tokens":0,"max_tokens":10,"refill_rate":0.5,"last_refill":2000000})"},
  };
  // A new bucket starts full: 10 - 1 = 9, then 5. One second adds 0.5, so 5.5 - 5 = 0.5. Eight
  // more add 4, and 4.5 cannot cover 5, so the take is refused, yet the refill and the new time
  // are saved. The backward step also moves last_refill back. The last row would gain 500 but is
  // capped at 10, which the take empties.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.now);
    auto taken = redis_take_rate_limit_tokens(backend, "b", step.count, 10, 0.5, step.now);
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_EQ(*taken, step.taken);
    // cjson orders members as it likes: compare member sets.
    std::string stored = raw_get(backend, key), expected = step.stored;
    std::sort(stored.begin(), stored.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected) << raw_get(backend, key);
  }
  RedisConnection conn = *checkout_redis_connection(backend);
  // A bucket whose token count is not a number must surface as a Redis error and not be quietly
  // replaced by a fresh one.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", key, R"({"tokens":"many","last_refill":1})"}));
  auto broken = redis_take_rate_limit_tokens(backend, "b", 1, 10, 0.5, 5);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<core_error::Redis>()) << broken.error().display();
}

TEST(RedisSettings, CommandsAndCompareAndSet) {
  TARVOK_REDIS_BACKEND(backend);
  EXPECT_EQ(*redis_get_setting(backend, "k"), std::nullopt);
  EXPECT_FALSE(*redis_delete_setting(backend, "k"));
  // An empty string is a real value: it reads back as present, unlike the missing key above.
  ASSERT_TRUE(redis_set_setting(backend, "k", ""));
  EXPECT_EQ(*redis_get_setting(backend, "k"), std::optional<std::string>(""));
  ASSERT_TRUE(redis_set_setting(backend, "j", "v"));
  EXPECT_EQ(*redis_list_settings(backend), (std::map<std::string, std::string>{{"j", "v"}, {"k", ""}}));
  EXPECT_TRUE(*redis_delete_setting(backend, "k"));

  struct Case {
    std::optional<std::string> stored, expected;
    bool written;
  };
  // An absent expectation means the key must not exist, so a stored "" refuses it, just as an
  // expected "" refuses a missing key. Otherwise the write needs an exact match.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"old", std::nullopt, false},
      {std::nullopt, "old", false},
      {"other", "old", false},
      {"old", "old", true},
      {"", std::nullopt, false},
      {std::nullopt, "", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stored) + " / " + ::testing::PrintToString(c.expected));
    // Clears the value left by the previous case. The assertion checks that the call succeeded,
    // not that a key was there to delete.
    ASSERT_TRUE(redis_delete_setting(backend, "cas"));
    if (c.stored) {
      ASSERT_TRUE(redis_set_setting(backend, "cas", *c.stored));
    }
    EXPECT_EQ(*redis_set_setting_if(backend, "cas", c.expected, "new"), c.written);
    // A refused write must leave the earlier state untouched, including the absence of the key.
    EXPECT_EQ(*redis_get_setting(backend, "cas"), c.written ? std::optional<std::string>("new") : c.stored);
  }
}

CircuitBreakerState breaker(std::string task, std::int32_t state) {
  CircuitBreakerState s;
  s.task_name = std::move(task);
  s.state = state;
  // The remaining fields are fixed and nonzero, so comparing whole states after a load also shows
  // that these numbers survive storage.
  s.failure_count = 3;
  s.threshold = 5;
  s.window_ms = 60000;
  s.cooldown_ms = 30000;
  s.opened_at = 17;
  return s;
}

TEST(RedisCircuitBreakers, SaveLoadAndListSkippingMissingDocuments) {
  TARVOK_REDIS_BACKEND(backend);
  EXPECT_EQ(*redis_load_circuit_breaker(backend, "t"), std::nullopt);
  EXPECT_TRUE(redis_list_circuit_breakers(backend)->empty());
  // "all" is a task like any other: its document never lands on the set cb:all.
  for (const auto& state : {breaker("t", 1), breaker("all", 2), breaker("gone", 0), breaker("t", 2)}) {
    // Task t is saved twice; the second save replaces the first, and the listing below still names
    // it once.
    ASSERT_TRUE(redis_save_circuit_breaker(backend, state));
  }
  EXPECT_EQ(*redis_load_circuit_breaker(backend, "t"), breaker("t", 2));
  EXPECT_EQ(*redis_load_circuit_breaker(backend, "all"), breaker("all", 2));
  RedisConnection conn = *checkout_redis_connection(backend);
  // Removes only the document, leaving the listing to cope with a task name that no longer has
  // one.
  ASSERT_TRUE(conn.run_command(RedisCommand{"DEL", breaker_key(backend.key_prefix, "gone")}));
  auto listed = redis_list_circuit_breakers(backend);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> tasks;
  for (const auto& s : *listed) tasks.push_back(s.task_name);
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(tasks, (std::vector<std::string>{"all", "t"}));

  // Unlike a missing document, an unreadable one fails the whole listing with a Json error, even
  // though t is still intact.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", breaker_key(backend.key_prefix, "all"), "{broken"}));
  auto failed = redis_list_circuit_breakers(backend);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<core_error::Json>());
}

}  // namespace
}  // namespace tarvok

// The Redis seam of Storage: the key prefix and a pooled guard on Redis, a refusal on the SQL
// backends.
#include <gtest/gtest.h>

#include "support/backend_store.hpp"

namespace tarvok::testing {
namespace {

class RedisSeam : public BackendStoreTest {};

TEST_P(RedisSeam, IsTheRedisBackendsAlone) {
  auto conn = store().checkout_redis_connection();
  if (is_sql()) {
    EXPECT_EQ(store().redis_key_prefix(), std::nullopt);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().display(),
              "config error: the " + backend_name(backend()) + " backend has no Redis connection");
    return;
  }
  EXPECT_EQ(store().redis_key_prefix(), redis_prefix());
  ASSERT_TRUE(conn) << conn.error().display();
  const std::string key = redis_prefix() + "seam:h", text = redis_prefix() + "seam:s";

  auto written = conn->transaction({RedisCommand{"HSET", key, "a", "1"}, RedisCommand{"HGET", key, "a"}});
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, (std::vector<RedisReply>{RedisReply::integer_reply(1), RedisReply::bulk("1")}));
  auto read = conn->pipeline({RedisCommand{"HGET", key, "a"}, RedisCommand{"HGET", key, "b"}});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (std::vector<RedisReply>{RedisReply::bulk("1"), RedisReply::nil()}));
  EXPECT_TRUE(conn->transaction({}));

  // An error reply is the Redis error with the server's text, inside a transaction too.
  ASSERT_TRUE(conn->command(RedisCommand{"SET", text, "x"}));
  auto refused = conn->transaction({RedisCommand{"HSET", text, "a", "1"}});
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<core_error::Redis>(refused.error().value));
  EXPECT_TRUE(std::get<core_error::Redis>(refused.error().value).message.starts_with("WRONGTYPE"))
      << refused.error().display();

  // A script the server does not know is loaded, then run. Its text is this test's own, so the
  // server has never seen it (a SCRIPT FLUSH would be server-wide, and break tests running meanwhile).
  const RedisScript script("-- " + redis_prefix() + "\nreturn redis.call('HGET', KEYS[1], ARGV[1])");
  auto answered = conn->script(script, {key}, {"a"});
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(*answered, RedisReply::bulk("1"));
}

TARVOK_STORAGE_BACKENDS(RedisSeam, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

// Commands and the gathering of batch writes, without a server.
#include <gtest/gtest.h>

#include "redis_client/command.hpp"

namespace tarvok {
namespace {

// Members of one command and key join the first command that named them; other keys, key-less
// commands and commands kept as they are stay where they began.
TEST(RedisCommandGroups, GatherMembersPerCommandAndKeyInTheOrderFirstNamed) {
  RedisCommandGroups writes;
  writes.add("SREM", "s", {"a"});
  writes.add_keyless("DEL", {"k1", "k2"});
  writes.add("SREM", "t", {"a"});
  writes.add_command(RedisCommand{"PUBLISH", "c", "1"});
  writes.add("SADD", "s", {"b"});
  writes.add("SREM", "s", {"b", "c"});
  writes.add_keyless("DEL", {"k3"});
  writes.add("ZADD", "z", {"1", "a"});
  writes.add("ZADD", "z", {"2", "b"});
  RedisPipeline pipeline;
  std::move(writes).append_to(pipeline);
  const std::vector<RedisCommand> expected{
      RedisCommand{"SREM", "s", "a", "b", "c"}, RedisCommand{"DEL", "k1", "k2", "k3"},
      RedisCommand{"SREM", "t", "a"},           RedisCommand{"PUBLISH", "c", "1"},
      RedisCommand{"SADD", "s", "b"},           RedisCommand{"ZADD", "z", "1", "a", "2", "b"},
  };
  ASSERT_EQ(pipeline.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pipeline.entries()[i].command, expected[i]) << i;
    EXPECT_TRUE(pipeline.entries()[i].reply_ignored) << i;
  }
}

}  // namespace
}  // namespace tarvok

/*
 * Exercises connections, pipelines, scripts and the connection pool, nearly all of it against a
 * real Redis server. A RedisConnection is a guard: on leaving scope it goes back to its pool while
 * healthy, and is closed when broken or when the pool is full. The server's CLIENT ID tells
 * sockets apart, so a repeated id shows reuse and a new one shows a fresh connection. The tests
 * scope their guards with care, because idle counts and reuse depend on when each one is released.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "redis_client/pool.hpp"
#include "support/forked_child.hpp"
#include "support/redis_test_keys.hpp"
#include "util/random.hpp"

namespace tarvok {
namespace {

using testing::exit_status_in_child;
using testing::RedisTestKeys;

// A failed command is recorded as a test failure and gives -1, which is no id the server hands
// out, so the caller can go on.
std::int64_t client_id(RedisConnection& conn) {
  auto id = conn.run_command(RedisCommand{"CLIENT", "ID"});
  EXPECT_TRUE(id) << id.error().display();
  return id ? id->integer : -1;
}

// The guard is released on return, so the connection whose id is reported is idle again
// afterwards. On an empty pool this opens one and leaves it there.
std::int64_t pooled_client_id(const RedisTestKeys& keys) {
  RedisConnection conn = keys.connection();
  return client_id(conn);
}

TEST(RedisConnection, AnErrorReplyKeepsTheServersTextAndTheConnection) {
  TARVOK_REDIS_TEST_KEYS(keys);
  const std::string list = keys.key("list");
  std::int64_t id = 0;
  {
    RedisConnection conn = keys.connection();
    id = client_id(conn);
    ASSERT_TRUE(conn.run_command(RedisCommand{"RPUSH", list, "a"}));
    // GET on a list is refused by the server with a complete error reply. The stream stays in
    // step, so the connection may be used and pooled again.
    auto wrong = conn.run_command(RedisCommand{"GET", list});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, RedisErrorKind::ErrorReply);
    EXPECT_TRUE(wrong.error().description.starts_with("WRONGTYPE ")) << wrong.error().description;
    EXPECT_FALSE(conn.broken());
  }
  EXPECT_EQ(keys.pool()->idle_count(), 1u);
  EXPECT_EQ(pooled_client_id(keys), id);
}

TEST(RedisConnection, PipelinesDropIgnoredRepliesButNotTheirErrors) {
  TARVOK_REDIS_TEST_KEYS(keys);
  const std::string a = keys.key("a"), list = keys.key("list");
  RedisConnection conn = keys.connection();
  ASSERT_TRUE(conn.run_command(RedisCommand{"RPUSH", list, "x"}));
  for (bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "transaction" : "plain");
    RedisPipeline ok = transaction ? RedisPipeline::transaction() : RedisPipeline();
    // The key goes 1, 2, 3, but only the first INCR and the GET keep their replies, which leaves 2
    // and nil.
    ok.add_ignored(RedisCommand{"SET", a, "1"}).add(RedisCommand{"INCR", a}).add_ignored(RedisCommand{"INCR", a});
    ok.add(RedisCommand{"GET", keys.key("missing")});
    auto replies = conn.run_pipeline(ok);
    ASSERT_TRUE(replies) << replies.error().display();
    EXPECT_EQ(*replies, (std::vector<RedisReply>{RedisReply::integer_reply(2), RedisReply::nil()}));

    RedisPipeline failing = transaction ? RedisPipeline::transaction() : RedisPipeline();
    // This pipeline runs twice below. Its INCR finds 3 and makes it 4 although the GET fails, and
    // the second run makes it 5.
    failing.add_ignored(RedisCommand{"GET", list}).add(RedisCommand{"INCR", a});
    auto refused = conn.run_pipeline(failing);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().description.starts_with("WRONGTYPE ")) << refused.error().display();
    // The command after the refused one still ran: neither form rolls back.
    auto raw = conn.run_pipeline_replies(failing);
    ASSERT_TRUE(raw);
    // The raw form returns both replies, the ignored one included, and gives an error as an entry
    // instead of failing the call.
    ASSERT_EQ(raw->size(), 2u);
    EXPECT_TRUE((*raw)[0].is_error());
    EXPECT_EQ((*raw)[1], RedisReply::integer_reply(5));
    ASSERT_TRUE(conn.run_command(RedisCommand{"DEL", a}));
  }
  EXPECT_FALSE(conn.broken());
}

// Arguments travel length-prefixed, so bytes that frame the protocol itself (CR LF, '$', '*',
// NUL) and empty arguments come back exactly as sent, in every command of a pipeline.
TEST(RedisConnection, ArgumentsReachTheServerByteForByte) {
  TARVOK_REDIS_TEST_KEYS(keys);
  // The explicit length keeps the NUL inside the string, where the plain constructor would stop;
  // 11 also takes in the literal's closing NUL. The last value, at 70000 bytes, may need more than
  // one read or write on the socket.
  const std::string values[] = {
      std::string("a\r\nb"), std::string("$3\r\nSET\r\n"), std::string("*1\r\n"), std::string("nul\0inside", 11),
      std::string(),         std::string(70000, 'x'),
  };
  RedisConnection conn = keys.connection();
  RedisPipeline writes;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    writes.add_ignored(RedisCommand{"SET", keys.key(fmt::format("v{}", i)), values[i]});
  }
  ASSERT_TRUE(conn.run_pipeline(writes));
  RedisPipeline reads;
  for (std::size_t i = 0; i < std::size(values); ++i) reads.add(RedisCommand{"GET", keys.key(fmt::format("v{}", i))});
  auto replies = conn.run_pipeline(reads);
  ASSERT_TRUE(replies) << replies.error().display();
  ASSERT_EQ(replies->size(), std::size(values));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::string* got = (*replies)[i].as_text();
    // The empty value must come back as a text of length zero, not as nil, which would give a null
    // pointer here.
    ASSERT_NE(got, nullptr) << i;
    EXPECT_EQ(*got, values[i]) << i;
  }
}

TEST(RedisConnection, TransactionsFailWholeOnQueueingErrorsAndAbortOnWatch) {
  TARVOK_REDIS_TEST_KEYS(keys);
  const std::string a = keys.key("a");
  RedisConnection conn = keys.connection();
  RedisPipeline bad = RedisPipeline::transaction();
  // SET without a value is refused while the commands are being queued, so the server discards the
  // whole transaction and the first SET does not run either. This differs from an error during
  // execution, which leaves the other commands in force.
  bad.add(RedisCommand{"SET", a, "1"}).add(RedisCommand{"SET", a});
  auto refused = conn.run_pipeline(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RedisErrorKind::ErrorReply);
  EXPECT_NE(refused.error().description.find("wrong number of arguments"), std::string::npos);
  EXPECT_EQ(conn.run_command(RedisCommand{"EXISTS", a})->integer, 0);

  ASSERT_TRUE(conn.run_command(RedisCommand{"WATCH", a}));
  {
    RedisConnection other = keys.connection();
    // The write comes from a second connection after the WATCH, so the watched key has changed by
    // the time the transaction is executed.
    ASSERT_TRUE(other.run_command(RedisCommand{"SET", a, "other"}));
  }
  RedisPipeline watched = RedisPipeline::transaction();
  watched.add(RedisCommand{"SET", a, "mine"});
  auto aborted = conn.run_pipeline(watched);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, RedisErrorKind::Aborted);
  // The aborted transaction wrote nothing, and its connection remains usable.
  EXPECT_EQ(conn.run_command(RedisCommand{"GET", a})->text, "other");
  EXPECT_FALSE(conn.broken());
}

TEST(RedisConnection, AScriptUnknownToTheServerIsLoadedOnce) {
  TARVOK_REDIS_TEST_KEYS(keys);
  // A text of its own, so the server's script cache cannot know it yet.
  const RedisScript script(fmt::format("-- {:016x}\nreturn redis.call('INCRBY', KEYS[1], ARGV[1])", os_random_u64()));
  RedisConnection conn = keys.connection();
  auto exists = conn.run_command(RedisCommand{"SCRIPT", "EXISTS", script.sha1()});
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->elements.at(0).integer, 0);
  // The first run has to load the script, the second finds it. A first answer of 5 also shows that
  // the script took effect once, not once more after loading.
  for (std::int64_t expected : {5, 10}) {
    auto reply = conn.run_script(script, {keys.key("n")}, {"5"});
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->integer, expected);
  }
  auto failing = conn.run_script(RedisScript("return redis.error_reply('nope')"), {}, {});
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().description.ends_with("nope")) << failing.error().description;
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(RedisConnection, AClosedSocketBreaksTheGuardAndEmptiesThePool) {
  TARVOK_REDIS_TEST_KEYS(keys);
  const std::int64_t idle_id = pooled_client_id(keys);
  std::int64_t closed_id = 0;
  {
    // Taking the idle connection first leaves the pool empty, so the next checkout must open a
    // socket of its own.
    RedisConnection spare = keys.connection();  // the idle one
    RedisConnection conn = keys.connection();   // a second, new one
    closed_id = client_id(conn);
    ASSERT_NE(closed_id, idle_id);
    { RedisConnection returned = std::move(spare); }
    ASSERT_EQ(keys.pool()->idle_count(), 1u);
    ASSERT_TRUE(conn.run_command(RedisCommand{"QUIT"}));  // the server closes the socket
    auto after = conn.run_command(RedisCommand{"PING"});  // and must not kill us with SIGPIPE
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, RedisErrorKind::Io);
    EXPECT_TRUE(conn.broken());
  }
  // One connection was idle before the broken guard was released. Its release drops that one too,
  // so the next checkout starts on a new socket.
  EXPECT_EQ(keys.pool()->idle_count(), 0u);
  const std::int64_t fresh = pooled_client_id(keys);
  EXPECT_NE(fresh, idle_id);
  EXPECT_NE(fresh, closed_id);
}

TEST(RedisConnection, AReadTimeOutBreaksTheGuard) {
  RedisPoolOptions options;
  options.timeouts.read_write = std::chrono::milliseconds(200);
  TARVOK_REDIS_TEST_KEYS(keys, std::move(options));
  {
    RedisConnection conn = keys.connection();
    // Blocks only this connection's reply, never the shared server.
    auto blocked = conn.run_command(RedisCommand{"BLPOP", keys.key("never"), "0"});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(),
              fmt::format("I/O error - Io: {} did not answer within 200 ms (command_timeout_ms)",
                          redis_address_text(keys.pool()->info())));
    // The reply could still arrive later and be taken for the answer to the next command, so this
    // connection must not be used again.
    EXPECT_TRUE(conn.broken());
  }
  EXPECT_EQ(keys.pool()->idle_count(), 0u);
  RedisConnection next = keys.connection();
  EXPECT_TRUE(next.run_command(RedisCommand{"PING"}));
}

TEST(RedisPool, KeepsSixteenIdleAndReusesTheNewestFirst) {
  TARVOK_REDIS_TEST_KEYS(keys);
  std::vector<RedisConnection> held;
  // All seventeen are held at once, so none can be a reused one.
  for (int i = 0; i < 17; ++i) held.push_back(keys.connection());
  const std::int64_t newest = client_id(held[15]);
  const std::int64_t seventeenth = client_id(held[16]);
  for (int i = 0; i < 17; ++i) {
    // Returned in order: the sixteenth back is the newest idle one, the seventeenth finds no room.
    RedisConnection back = std::move(held[i]);
  }
  EXPECT_EQ(keys.pool()->idle_count(), 16u);
  EXPECT_EQ(pooled_client_id(keys), newest);
  // The sixteen idle ones, none of them the seventeenth (which was closed).
  for (int i = 0; i < 16; ++i) held.push_back(keys.connection());
  std::vector<std::int64_t> ids;
  // The first seventeen entries were moved from, so the connections taken again start at index 17.
  for (std::size_t i = 17; i < held.size(); ++i) ids.push_back(client_id(held[i]));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), seventeenth), 0);
}

TEST(RedisPool, ConnectionsIdleForAMinuteAreClosed) {
  // Shared between the test and the pool's clock function, so moving this one value moves the
  // pool's time without waiting.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  RedisPoolOptions options;
  options.monotonic_now = [now] { return *now; };
  TARVOK_REDIS_TEST_KEYS(keys, std::move(options));
  const std::int64_t first = pooled_client_id(keys);
  *now += std::chrono::milliseconds(59'900);
  EXPECT_EQ(pooled_client_id(keys), first);
  *now += std::chrono::seconds(60);
  // The checkout at 59.9 s was a reuse and renewed the idle time; a further 60 s reaches the
  // limit, so the old connection is not handed out.
  const std::int64_t second = pooled_client_id(keys);
  EXPECT_NE(second, first);
  EXPECT_EQ(keys.pool()->idle_count(), 1u);
}

TEST(RedisPool, AForkedChildOpensItsOwnConnectionAndLeavesTheParentsAlone) {
  TARVOK_REDIS_TEST_KEYS(keys);
  const std::int64_t parent_id = pooled_client_id(keys);
  // The child reports through its exit status, since a failed expectation there would not reach
  // the parent: 1 for no connection, 2 for a failed command, 3 for the parent's own connection. A
  // socket shared after a fork would mix the replies of both processes.
  const int status = exit_status_in_child([&] {
    auto conn = checkout_redis_connection(keys.pool());
    if (!conn) return 1;
    auto id = conn->run_command(RedisCommand{"CLIENT", "ID"});
    if (!id) return 2;
    return id->integer != parent_id ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(keys.pool()->idle_count(), 1u);
  EXPECT_EQ(pooled_client_id(keys), parent_id);
}

TEST(RedisPool, AGuardReleasedInAChildLeavesTheParentsConnectionWorking) {
  TARVOK_REDIS_TEST_KEYS(keys);
  // Held by pointer so that the child and the parent can each release their own copy at a chosen
  // moment.
  auto guard = std::make_unique<RedisConnection>(keys.connection());
  const std::int64_t id = client_id(*guard);
  const int status = exit_status_in_child([&] {
    guard.reset();  // closes the child's copy of the socket, sends nothing
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The child's reset changed only its own memory, so the parent's guard still exists and must
  // speak over the same connection.
  EXPECT_EQ(client_id(*guard), id);
  guard.reset();
  EXPECT_EQ(keys.pool()->idle_count(), 1u);
}

TEST(RedisPool, OpeningWhereNothingListensFails) {
  // The failure is reported by the open call itself, so a wrong address shows before the first
  // checkout.
  auto refused = open_redis_pool("redis://127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().display().starts_with("config error: Redis connection error: could not connect to "
                                            "127.0.0.1:1"))
      << refused.error().display();
}

}  // namespace
}  // namespace tarvok

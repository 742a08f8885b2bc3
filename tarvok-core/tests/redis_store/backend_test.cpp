#include <gtest/gtest.h>

#include <fmt/format.h>

#include "job/new_job.hpp"
#include "redis_store/backend_fixture.hpp"
#include "storage/redis/keys.hpp"
#include "storage/storage.hpp"
#include "support/tcp_proxy.hpp"
#include "util/random.hpp"

namespace tarvok {
namespace {

using testing::AclUser;
using testing::redis_test_url;

TEST(RedisBackendOpen, RefusesUrlsItCannotUse) {
  struct Case {
    std::string url;
    std::string display;
  };
  const Case cases[] = {
      {"rediss://127.0.0.1:6379",
       "config error: Redis connection error: can't connect with TLS, the feature is not enabled"},
      {"valkeys://127.0.0.1:6379",
       "config error: Redis connection error: can't connect with TLS, the feature is not enabled"},
      {"https://127.0.0.1:6379", "config error: Redis connection error: Redis URL did not parse"},
      {"no url at all", "config error: Redis connection error: Redis URL did not parse"},
  };
  for (const auto& c : cases) {
    auto opened = open_redis_backend(c.url, "tarvok-test:");
    ASSERT_FALSE(opened) << c.url;
    EXPECT_TRUE(opened.error().is<core_error::Config>()) << c.url;
    EXPECT_TRUE(opened.error().display().starts_with(c.display)) << opened.error().display();
  }
  auto bad_prefix = open_redis_backend(redis_test_url(), "tarvok");
  ASSERT_FALSE(bad_prefix);
  EXPECT_EQ(bad_prefix.error().display(), "config error: redis key prefix 'tarvok' must end in ':'");
}

TEST(RedisBackendOpen, APingTheUserMayNotSendFailsTheOpen) {
  TARVOK_REDIS_TEST_KEYS(keys);
  RedisConnection admin = keys.connection();
  AclUser user(admin, {"+@all", "-ping"});
  ASSERT_TRUE(user.ok()) << user.error();
  auto opened = open_redis_backend(user.url(), keys.prefix());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<core_error::Config>());
  EXPECT_TRUE(opened.error().display().starts_with("config error: Redis ping failed: NOPERM"))
      << opened.error().display();
  auto pool = open_redis_pool(user.url());
  EXPECT_FALSE(pool);  // the same refusal; nothing pooled to leak
}

Job stored_job(std::optional<std::string> ns) {
  EnqueueRequest request;
  request.queue = "q";
  request.task_name = "t";
  request.namespace_ = std::move(ns);
  return new_job_from_request(request);
}

TEST(RedisBackendOpen, FillsTheNamespaceIndexOncePerKeyspace) {
  TARVOK_REDIS_TEST_KEYS(keys);
  const std::string prefix = keys.prefix();
  RedisConnection conn = keys.connection();
  const Job plain = stored_job(std::nullopt);
  const Job billing = stored_job(std::string("billing"));
  for (const Job* job : {&plain, &billing}) {
    ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(prefix, {"job", job->id}), encode_job_json(*job)}));
  }
  for (const char* id : {plain.id.c_str(), billing.id.c_str(), "gone"}) {
    ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", redis_key(prefix, {"jobs:all"}), "-1", id}));
  }
  const auto members = [&](const std::optional<std::string>& ns) {
    auto reply = conn.run_command(RedisCommand{"SMEMBERS", namespace_index_key(prefix, ns)});
    std::vector<std::string> ids;
    for (const auto& m : reply->elements) ids.push_back(m.text);
    return ids;
  };
  ASSERT_TRUE(open_redis_backend(redis_test_url(), prefix));
  EXPECT_EQ(members(std::nullopt), std::vector<std::string>{plain.id});
  EXPECT_EQ(members(std::string("billing")), std::vector<std::string>{billing.id});
  EXPECT_EQ(conn.run_command(RedisCommand{"GET", redis_key(prefix, {"jobs:by_ns:backfilled"})})->text, "1");

  // With the marker present nothing is scanned: a job added to jobs:all now stays unindexed.
  const Job late = stored_job(std::nullopt);
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(prefix, {"job", late.id}), encode_job_json(late)}));
  ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", redis_key(prefix, {"jobs:all"}), "-2", late.id}));
  ASSERT_TRUE(open_redis_backend(redis_test_url(), prefix));
  EXPECT_EQ(members(std::nullopt), std::vector<std::string>{plain.id});
}

TEST(RedisBackendOpen, AnEmptyKeyspaceGetsTheMarkerAndABadDocumentFailsTheFill) {
  TARVOK_REDIS_TEST_KEYS(keys);
  const std::string prefix = keys.prefix();
  RedisConnection conn = keys.connection();
  ASSERT_TRUE(open_redis_backend(redis_test_url(), prefix));
  EXPECT_EQ(conn.run_command(RedisCommand{"GET", redis_key(prefix, {"jobs:by_ns:backfilled"})})->text, "1");

  const std::string other = prefix + "other:";
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(other, {"job", "x"}), "{not json"}));
  ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", redis_key(other, {"jobs:all"}), "-1", "x"}));
  auto opened = open_redis_backend(redis_test_url(), other);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<core_error::Json>()) << opened.error().display();
  EXPECT_EQ(conn.run_command(RedisCommand{"EXISTS", redis_key(other, {"jobs:by_ns:backfilled"})})->integer, 0);
}

TEST(RedisBackendStorage, AnswersFromItsKeyspace) {
  TARVOK_REDIS_TEST_KEYS(keys);
  auto storage = Storage::open_redis(redis_test_url(), keys.prefix());
  ASSERT_TRUE(storage) << storage.error().display();
  auto report = storage->migrate();
  ASSERT_TRUE(report) << report.error().display();
  MigrationReport schemaless;
  schemaless.schemaless = true;
  EXPECT_EQ(*report, schemaless);
  auto migrated = storage->is_migrated();
  ASSERT_TRUE(migrated);
  EXPECT_TRUE(*migrated);
  EXPECT_TRUE(storage->subscribes_push_by_default());
  EXPECT_EQ(storage->default_claim_batch(), std::optional<std::size_t>(8));
  // A contract floor above this build fails the migration's check.
  ASSERT_TRUE(storage->set_setting("contract:min_sdk", "99"));
  EXPECT_FALSE(storage->migrate());
}

TEST(RedisBackendConnections, AStalledServerFailsACallWithinTheTimeOutAndACutOneIsReplaced) {
  TARVOK_REDIS_TEST_KEYS(keys);
  auto info = parse_redis_url(redis_test_url());
  ASSERT_TRUE(info);
  testing::TcpProxy proxy(info->host, info->port);
  RedisPoolOptions options;
  options.timeouts.read_write = std::chrono::milliseconds(300);
  auto backend = open_redis_backend(testing::redis_url_through(proxy), keys.prefix(), std::move(options));
  ASSERT_TRUE(backend) << backend.error().display();
  EXPECT_EQ(proxy.connections_accepted(), 1u);

  proxy.stall(true);
  const auto started = std::chrono::steady_clock::now();
  {
    RedisConnection conn = *checkout_redis_connection(*backend);
    auto stalled = conn.run_command(RedisCommand{"PING"});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, RedisErrorKind::Io);
    EXPECT_TRUE(conn.broken());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  proxy.stall(false);
  EXPECT_EQ(backend->pool->idle_count(), 0u);

  {
    RedisConnection conn = *checkout_redis_connection(*backend);
    EXPECT_TRUE(conn.run_command(RedisCommand{"PING"}));
  }
  EXPECT_EQ(proxy.connections_accepted(), 2u);
  proxy.cut();
  {
    RedisConnection conn = *checkout_redis_connection(*backend);
    // The cut socket may still look open; its first command then fails and breaks it.
    if (!conn.run_command(RedisCommand{"PING"})) {
      EXPECT_TRUE(conn.broken());
    }
  }
  RedisConnection fresh = *checkout_redis_connection(*backend);
  EXPECT_TRUE(fresh.run_command(RedisCommand{"PING"}));
  EXPECT_EQ(proxy.connections_accepted(), 3u);
}

}  // namespace
}  // namespace tarvok

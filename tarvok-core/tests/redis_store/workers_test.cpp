/*
 * Checks how worker records are registered, listed by namespace, kept alive by heartbeats, drained
 * and reaped on Redis. A record is a hash per worker, found through the set workers:all; some
 * tests write to these directly to create states that registration would not. Times are passed in
 * as offsets from kNow, so expiry is tested without waiting. The steps within a test build on each
 * other, as later checks rely on workers registered, drained or removed before.
 */
#include <gtest/gtest.h>

#include "redis_store/backend_fixture.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/workers.hpp"

namespace tarvok {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

// The optional fields other than the namespace stay unset, which lets the listing show that they
// come back absent rather than as empty or zero.
WorkerRecord registration(std::string id, std::optional<std::string> ns = std::nullopt) {
  WorkerRecord w;
  w.worker_id = std::move(id);
  w.queues = "default,emails";
  w.threads = 4;
  w.namespace_ = std::move(ns);
  return w;
}

std::vector<std::string> ids_of(const std::vector<WorkerRecord>& workers) {
  std::vector<std::string> ids;
  for (const auto& w : workers) ids.push_back(w.worker_id);
  // The ids come from a Redis set, which has no order, so they are sorted before comparison.
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(RedisWorkers, RegisteredFieldsListBackWithinTheirNamespace) {
  TARVOK_REDIS_BACKEND(backend);
  // The id contains ':' and '|', characters that could be mistaken for separators, and must come
  // back unchanged.
  WorkerRecord full = registration("w:1|a", std::string("ops"));
  full.tags = "gpu";
  full.hostname = "h";
  full.pid = 77;
  full.sdk = "python";
  ASSERT_TRUE(redis_register_worker(backend, full, kNow));
  ASSERT_TRUE(redis_register_worker(backend, registration("w"), kNow));
  RedisConnection conn = *checkout_redis_connection(backend);
  EXPECT_EQ(conn.run_command(RedisCommand{"HGET", redis_key(backend, {"worker", "w:1|a"}), "namespace"})->text,
            "3:ops");

  auto named = redis_list_workers(backend, std::string("ops"));
  ASSERT_TRUE(named) << named.error().display();
  WorkerRecord expected = full;
  // Registration fills these itself: both times from the now it is given, and the status "active".
  expected.last_heartbeat = kNow;
  expected.started_at = kNow;
  expected.status = "active";
  EXPECT_EQ(*named, std::vector<WorkerRecord>{expected});

  // No namespace means the default one, not all of them, so the worker in "ops" is left out.
  auto plain = redis_list_workers(backend, std::nullopt);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->front().worker_id, "w");
  EXPECT_EQ(plain->front().pid, std::nullopt);  // registered without one
  EXPECT_EQ(plain->front().tags, std::nullopt);
  EXPECT_EQ(plain->front().namespace_, std::nullopt);

  // A bare hash: no namespace field counts as the default namespace; defaults for the rest.
  ASSERT_TRUE(conn.run_command(RedisCommand{"HSET", redis_key(backend, {"worker", "bare"}), "last_heartbeat", "x"}));
  // "vanished" is in the set but has no hash; the listing skips it instead of returning an empty
  // record.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SADD", redis_key(backend, {"workers:all"}), "bare", "vanished"}));
  auto with_bare = redis_list_workers(backend, std::nullopt);
  ASSERT_TRUE(with_bare);
  EXPECT_EQ(ids_of(*with_bare), (std::vector<std::string>{"bare", "w"}));
  for (const auto& w : *with_bare) {
    if (w.worker_id != "bare") continue;
    EXPECT_EQ(
        (std::tuple{w.last_heartbeat, w.queues, w.status, w.threads, w.started_at}),
        (std::tuple{std::int64_t{0}, std::string("default"), std::string("active"), 0, std::optional<std::int64_t>()}));
  }
  // The same non-integer heartbeat fails the readers that decide on it.
  EXPECT_TRUE(redis_list_live_workers(backend, 0).error().is<core_error::Redis>());
  // Failing matters here: read as 0, the bad heartbeat would look ancient and the worker would be
  // removed.
  EXPECT_TRUE(redis_reap_dead_workers(backend, kNow).error().is<core_error::Redis>());

  ASSERT_TRUE(redis_unregister_worker(backend, "w"));
  EXPECT_EQ(ids_of(*redis_list_workers(backend, std::nullopt)), std::vector<std::string>{"bare"});
}

TEST(RedisWorkers, HeartbeatsReportDrainingAndDrainsStayInTheirNamespace) {
  TARVOK_REDIS_BACKEND(backend);
  ASSERT_TRUE(redis_register_worker(backend, registration("a"), kNow));
  ASSERT_TRUE(redis_register_worker(backend, registration("b", std::string("n")), kNow));
  // The result has three outcomes beside an error: absent for an unknown worker, false for a
  // normal one and true for one asked to drain.
  EXPECT_EQ(*redis_worker_heartbeat(backend, "a", std::string("ok"), kNow + 5), std::optional<bool>(false));
  EXPECT_EQ(redis_list_workers(backend, std::nullopt)->front().resource_health, std::optional<std::string>("ok"));
  EXPECT_EQ(redis_list_workers(backend, std::nullopt)->front().last_heartbeat, kNow + 5);
  EXPECT_EQ(*redis_worker_heartbeat(backend, "nobody", std::nullopt, kNow), std::nullopt);

  struct Case {
    std::string id;
    std::optional<std::string> ns;
    bool drained;
  };
  // The order counts: the refused requests come first, for a wrong namespace or an unknown id, and
  // then the same two workers are drained from their own namespaces.
  const Case cases[] = {{"b", std::nullopt, false},
                        {"a", std::string("n"), false},
                        {"missing", std::nullopt, false},
                        {"b", std::string("n"), true},
                        {"a", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto drained = redis_request_worker_drain(backend, c.id, c.ns);
    ASSERT_TRUE(drained) << drained.error().display();
    EXPECT_EQ(*drained, c.drained);
  }
  EXPECT_EQ(redis_list_workers(backend, std::string("n"))->front().status, "draining");
  EXPECT_EQ(*redis_worker_heartbeat(backend, "a", std::nullopt, kNow), std::optional<bool>(true));
  ASSERT_TRUE(redis_set_worker_status(backend, "a", false));
  EXPECT_EQ(*redis_worker_heartbeat(backend, "a", std::nullopt, kNow), std::optional<bool>(false));
  // The guard's connection holds no WATCH after a drain: a later transaction on it commits.
  RedisConnection conn = *checkout_redis_connection(backend);
  RedisPipeline tx = RedisPipeline::transaction();
  // EXEC aborts when a watched key has changed, so a WATCH left over on a reused connection could
  // make this unrelated write fail.
  tx.add(RedisCommand{"HSET", redis_key(backend, {"worker", "a"}), "status", "active"});
  EXPECT_TRUE(conn.run_pipeline(tx));
}

TEST(RedisWorkers, TheReapRemovesOnlyTheSilentAndSparesAFreshBeat) {
  TARVOK_REDIS_BACKEND(backend);
  ASSERT_TRUE(redis_register_worker(backend, registration("recent"), kNow - 29'000));
  ASSERT_TRUE(redis_register_worker(backend, registration("silent"), kNow - 31'000));
  // Exactly 30 seconds old, this worker survives the reap at kNow; only a heartbeat older than the
  // cut-off, such as the one from 31 seconds ago, counts as silent.
  ASSERT_TRUE(redis_register_worker(backend, registration("edge"), kNow - 30'000));
  auto live = *redis_list_live_workers(backend, kNow - 30'000);
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<std::string>{"edge", "recent"}));  // the cut-off itself counts as live

  auto reaped = redis_reap_dead_workers(backend, kNow);
  ASSERT_TRUE(reaped) << reaped.error().display();
  EXPECT_EQ(*reaped, std::vector<std::string>{"silent"});
  EXPECT_EQ(ids_of(*redis_list_workers(backend, std::nullopt)), (std::vector<std::string>{"edge", "recent"}));

  // A worker read as silent that beats before its removal stays.
  RedisConnection conn = *checkout_redis_connection(backend);
  // The new beat at kNow + 40000 is later than the cut-off kNow + 10000 used for the removal, so
  // the worker stays. "edge", last heard at kNow - 30000, is removed by the same call.
  ASSERT_TRUE(redis_worker_heartbeat(backend, "recent", std::nullopt, kNow + 40'000));
  auto removed = redis_remove_worker_if_silent(backend, conn, "recent", kNow + 10'000);
  ASSERT_TRUE(removed);
  // The call itself succeeded; the inner false says that nothing was removed.
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(*redis_remove_worker_if_silent(backend, conn, "edge", kNow + 10'000));
  EXPECT_EQ(ids_of(*redis_list_workers(backend, std::nullopt)), std::vector<std::string>{"recent"});
}

}  // namespace
}  // namespace tarvok

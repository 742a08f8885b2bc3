// Metrics and replay history on the real server.
#include <gtest/gtest.h>

#include <limits>

#include "redis_store/backend_fixture.hpp"
#include "redis_store/job_support.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/metrics.hpp"

namespace tarvok {
namespace {

using testing::members;

// Two of the three metrics share a task and two share a namespace, so each filter alone would keep
// two and just the combination singles out j3.
TEST(RedisMetrics, ReadsFromTheGivenTimeOnNewestFirstWithinTaskAndNamespace) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  ASSERT_TRUE(redis_record_metric(backend, "a", "j1", 1, 2, true, std::nullopt));
  ASSERT_TRUE(redis_record_metric(backend, "b", "j2", 3, 4, false, std::string("acme")));
  ASSERT_TRUE(redis_record_metric(backend, "a", "j3", 5, 6, true, std::string("acme")));
  // A metric whose document went missing is skipped.
  ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", redis_key(backend, {"metrics:all"}), "1", "gone"}));

  // The index holds four members by now. "gone" scores 1 and so lies within the range from 0, but
  // no document stands behind it, which leaves three.
  auto all = redis_get_metrics(backend, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].job_id, "j3");
  EXPECT_EQ((*all)[2].job_id, "j1");
  // The middle entry is j2, recorded with a wall time of 3 and as a failure, so the fields are
  // checked along with the order.
  EXPECT_EQ((*all)[1].wall_time_ns, 3);
  EXPECT_FALSE((*all)[1].succeeded);

  // Earlier metrics may carry the same time as j3, so the read from `last` is checked by its first
  // entry and not by its size.
  const std::int64_t last = (*all)[0].recorded_at;
  auto since = redis_get_metrics(backend, std::nullopt, last, std::nullopt);
  ASSERT_TRUE(since);
  ASSERT_FALSE(since->empty());
  EXPECT_EQ(since->front().job_id, "j3");  // `since` is inclusive
  // j1 has the task but no namespace, and j2 has the namespace but another task.
  auto task = redis_get_metrics(backend, std::string("a"), 0, std::string("acme"));
  ASSERT_TRUE(task);
  ASSERT_EQ(task->size(), 1u);
  EXPECT_EQ(task->front().job_id, "j3");
  auto other = redis_get_metrics(backend, std::nullopt, 0, std::string("other"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  // "gone" now has a document that does not parse. Unlike a missing one it is not skipped: the
  // whole read fails with the Json error.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"metric", "gone"}), "{"}));
  auto broken = redis_get_metrics(backend, std::nullopt, 0, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<core_error::Json>());
}

// The purge goes by index score and need not decode a document to remove it.
TEST(RedisMetrics, PurgeRemovesEverythingUpToTheCutoffInBatches) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  // Odd rounds go to task "a" and even ones to "b", 600 each.
  for (int i = 0; i < 1200; ++i)
    ASSERT_TRUE(redis_record_metric(backend, i % 2 ? "a" : "b", "j", 1, 0, true, std::nullopt));
  // One undecodable entry still goes, with its index entry.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"metric", "bad"}), "{"}));
  // Score 5 puts "bad" below the cutoff, so the expected total is 1200 + 1 = 1201.
  ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", redis_key(backend, {"metrics:all"}), "5", "bad"}));
  // A newer one stays.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"metric", "new"}), "{"}));
  ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", redis_key(backend, {"metrics:all"})}
                                   .arg(std::numeric_limits<std::int64_t>::max())
                                   .arg("new")));
  // Half the maximum lies above the recorded times and well below the score of "new".
  const std::int64_t cutoff = std::numeric_limits<std::int64_t>::max() / 2;
  EXPECT_EQ(redis_count_metrics_before(backend, cutoff), std::uint64_t{1201});
  EXPECT_EQ(redis_purge_metrics(backend, cutoff), std::uint64_t{1201});
  EXPECT_EQ(members(conn, redis_key(backend, {"metrics:all"})), std::vector<std::string>{"new"});
  // The index of a task is emptied too, not just the one over all metrics.
  EXPECT_EQ(members(conn, redis_key(backend, {"metrics:by_task", "a"})), std::vector<std::string>{});
  EXPECT_EQ(testing::get(conn, redis_key(backend, {"metric", "bad"})), std::nullopt);
  EXPECT_EQ(redis_count_metrics_before(backend, cutoff), std::uint64_t{0});
  // A purge with nothing left below the cutoff succeeds and reports 0.
  EXPECT_EQ(redis_purge_metrics(backend, cutoff), std::uint64_t{0});
}

TEST(RedisReplays, ListNewestFirst) {
  TARVOK_REDIS_BACKEND(backend);
  ASSERT_TRUE(redis_record_replay(backend, "orig", "r1", Bytes{1}, std::nullopt, std::nullopt, std::string("boom")));
  ASSERT_TRUE(redis_record_replay(backend, "orig", "r2", std::nullopt, Bytes{2}, std::nullopt, std::nullopt));
  ASSERT_TRUE(redis_record_replay(backend, "else", "r3", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  auto history = redis_get_replay_history(backend, "orig");
  ASSERT_TRUE(history) << history.error().display();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].replay_job_id, "r2");
  EXPECT_EQ((*history)[0].replay_result, (Bytes{2}));
  EXPECT_EQ((*history)[1].replay_job_id, "r1");
  EXPECT_EQ((*history)[1].original_result, (Bytes{1}));
  EXPECT_EQ((*history)[1].replay_error, "boom");
  // A job without replays has an empty history, which is not an error.
  EXPECT_EQ(redis_get_replay_history(backend, "none")->size(), 0u);
}

}  // namespace
}  // namespace tarvok

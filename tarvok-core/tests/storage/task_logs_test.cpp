// Task log lines through the storage handle, on every backend that has them.
#include <gtest/gtest.h>

#include <map>

#include "job/task_records.hpp"
#include "redis_store/job_support.hpp"
#include "storage/redis/backend.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_expectations.hpp"
#include "support/backend_store.hpp"

namespace tarvok::testing {
namespace {

// Fixture that can rewrite the time of lines already written, because write_task_log takes no time
// and lines written in quick succession could share one.
class TaskLogs : public BackendStoreTest {
 protected:
  // Moves each line with a listed message to its time.
  void set_logged_at(const std::map<std::string, std::int64_t>& at) {
    if (is_sql()) {
      for (const auto& [message, time] : at) {
        // Lines are matched by their exact message, so a test gives each line a message of its
        // own.
        exec("UPDATE task_logs SET logged_at = " + std::to_string(time) + " WHERE message = '" + message + "'");
      }
      return;
    }
    // Opens a second backend on the same prefix, so it sees the keys that the store under test
    // wrote.
    auto backend = open_redis_backend(redis_test_url(), redis_prefix());
    ASSERT_TRUE(backend) << backend.error().display();
    RedisConnection conn = *checkout_redis_connection(*backend);
    for (const std::string& id : members(conn, redis_key(*backend, {"logs:all"}))) {
      auto line = *decode_log_entry(*get(conn, redis_key(*backend, {"log", id})));
      if (!at.contains(line.message)) continue;
      line.logged_at = at.at(line.message);
      // A line's time is held three times: in its JSON and as its score in the global and the
      // per-job sorted sets. One transaction moves all three, since a missed one would make the
      // order disagree with the time shown. ZADD on an existing member just changes its score.
      RedisPipeline tx = RedisPipeline::transaction();
      tx.add_ignored(RedisCommand{"SET", redis_key(*backend, {"log", id}), encode_log_entry_json(line)});
      tx.add_ignored(RedisCommand{"ZADD", redis_key(*backend, {"logs:all"})}.arg(line.logged_at).arg(id));
      tx.add_ignored(
          RedisCommand{"ZADD", redis_key(*backend, {"logs:by_job", line.job_id})}.arg(line.logged_at).arg(id));
      ASSERT_TRUE(conn.run_pipeline(tx));
    }
  }
};

TEST_P(TaskLogs, LogOrderLimitsAndNamespaces) {
  ASSERT_TRUE(store().write_task_log("j", "t", "INFO", "first", std::nullopt, std::nullopt));
  ASSERT_TRUE(store().write_task_log("j", "t", "ERROR", "second", R"({"k":1})", std::nullopt));
  ASSERT_TRUE(store().write_task_log("j", "t", "INFO", "third", std::nullopt, std::string("ns")));
  ASSERT_TRUE(store().write_task_log("other", "u", "INFO", "fourth", std::nullopt, std::nullopt));
  set_logged_at({{"first", 10}, {"second", 20}, {"third", 30}, {"fourth", 40}});
  // Without a namespace filter all three lines of job j come back, oldest first, including the one
  // written under ns.
  auto lines = store().get_task_logs("j", std::nullopt);
  ASSERT_TRUE(lines) << lines.error().display();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].message, "first");
  EXPECT_EQ((*lines)[0].extra, std::nullopt);
  EXPECT_EQ((*lines)[1].extra, R"({"k":1})");
  EXPECT_EQ((*lines)[2].namespace_,
            expected().log_lines_keep_namespace ? std::optional<std::string>("ns") : std::nullopt);
  // The filter finds the ns line even on a backend whose returned lines leave the namespace out.
  EXPECT_EQ(store().get_task_logs("j", std::string("ns"))->size(), 1u);
  EXPECT_TRUE(store().get_task_logs("j", std::string("elsewhere"))->empty());

  // Query results run newest first, the reverse of get_task_logs, so the limit of 2 keeps the
  // lines at 40 and 30 and cuts off the one at 20.
  auto newest = store().query_task_logs(std::nullopt, std::nullopt, 20, 2, std::nullopt);
  ASSERT_TRUE(newest) << newest.error().display();
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].message, "fourth");
  EXPECT_EQ((*newest)[1].message, "third");
  // Both filters must hold: second is an ERROR and fourth belongs to task u, which leaves third
  // and first.
  auto filtered = store().query_task_logs(std::string("t"), std::string("INFO"), 0, 10, std::nullopt);
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 2u);
  EXPECT_EQ((*filtered)[0].message, "third");

  // The line at 10 goes on every backend, the line at 20 only where the cutoff is inclusive. That
  // gives 2 purged and 1 left for j when inclusive, or 1 purged and 2 left when not.
  const std::uint64_t at_cutoff = expected().purge_cutoff_inclusive ? 1 : 0;  // the line logged at 20
  EXPECT_EQ(store().purge_task_logs(20), 1u + at_cutoff);
  EXPECT_EQ(store().get_task_logs("j", std::nullopt)->size(), 2u - at_cutoff);
}

TARVOK_STORAGE_BACKENDS(TaskLogs, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

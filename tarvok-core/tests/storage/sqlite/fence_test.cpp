/*
 * Claim functions run against rows that the fixture writes straight into jobs and
 * execution_claims, so a test picks the exact start time, attempt and settle deadline. They are
 * then checked by what they return and by the claims they leave behind. Reaping takes the current
 * time as an argument, which lets deadlines be tested to the millisecond without waiting.
 */
#include <gtest/gtest.h>

#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class SqliteFence : public SqliteStoreTest {
 protected:
  // A Running job "j" in attempt 2, optionally in a namespace.
  void running_job(const char* ns_sql = "NULL") {
    // ns_sql is pasted in as SQL, so a name must bring its own quotes, as in "'a'", while the
    // default stays a bare NULL.
    exec(std::string("INSERT INTO jobs (id, queue, task_name, payload, status, created_at, scheduled_at, "
                     "retry_count, started_at, timeout_ms, namespace) VALUES ('j', 'q', 't', x'01', 1, 1, 1, 2, 1000, "
                     "500, ") +
         ns_sql + ")");
  }
  void claim(const char* job, const char* worker, const char* epoch, std::int64_t claimed_at = 1,
             const char* deadline = "NULL") {
    exec(std::string("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch, settle_deadline_ms) "
                     "VALUES ('") +
         job + "', '" + worker + "', " + std::to_string(claimed_at) + ", " + epoch + ", " + deadline + ")");
  }
};

TEST_F(SqliteFence, TheFenceStateRecreatesAMissingClaim) {
  running_job("'a'");
  const std::int64_t before = now_ms();
  auto ns = with_sqlite_connection(storage(), [](SqliteConnection& conn) {
    // No claim row exists yet and attempt 2 equals the job's retry_count, so the call writes the
    // claim itself.
    return sqlite_claim_fence_state(conn, {"j", "w", 2, 42, {}}, true);
  });
  ASSERT_TRUE(ns);
  // The outer result says the claim holds; the inner optional is the job's namespace.
  EXPECT_EQ(*ns, std::optional<std::string>("a"));
  auto row = strings("SELECT worker_id || ':' || epoch || ':' || claimed_at FROM execution_claims");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(row[0].starts_with("w:42:"));
  EXPECT_GE(std::stoll(row[0].substr(5)), before);
  auto lost = with_sqlite_connection(storage(), [](SqliteConnection& conn) {
    // The claim now belongs to w, so x is refused although its attempt matches.
    return sqlite_claim_fence_state(conn, {"j", "x", 2, {}, {}}, true);
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "execution claim lost for job j");
}

TEST_F(SqliteFence, ReapFindsRunsPastTheirDeadline) {
  running_job();  // started 1000, time-out 500
  // 1000 + 500 = 1500 still counts as in time; the run is overdue from 1501.
  EXPECT_TRUE(ok(sqlite_reap_stale_claims(storage(), 1500, std::nullopt)).empty());
  auto reaped = ok(sqlite_reap_stale_claims(storage(), 1501, std::nullopt));
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].first.id, "j");
  EXPECT_TRUE(reaped[0].first.payload.empty());
  EXPECT_FALSE(reaped[0].second);
  EXPECT_TRUE(ok(sqlite_reap_stale_claims(storage(), 1501, std::string("a"))).empty());

  // The claim's settle deadline takes over from the 1500 limit and is inclusive: kept at 1999,
  // reaped at 2000.
  claim("j", "w", "1", 1, "2000");
  EXPECT_TRUE(ok(sqlite_reap_stale_claims(storage(), 1999, std::nullopt)).empty());  // its target still has time
  reaped = ok(sqlite_reap_stale_claims(storage(), 2000, std::nullopt));
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_TRUE(reaped[0].second);
}

TEST_F(SqliteFence, OrphansAndRelease) {
  running_job();
  claim("j", "dead-worker", "1");
  // This claim has no jobs row, so the listing must leave it out.
  claim("finished", "dead-worker", "1");
  // An empty list of live workers yields no orphans, rather than making every claim one.
  EXPECT_TRUE(ok(sqlite_list_orphaned_claims(storage(), {}, std::nullopt)).empty());
  auto orphans = ok(sqlite_list_orphaned_claims(storage(), {"live"}, std::nullopt));
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].first.id, "j");
  EXPECT_EQ(orphans[0].second, "dead-worker");
  EXPECT_TRUE(ok(sqlite_list_orphaned_claims(storage(), {"dead-worker"}, std::nullopt)).empty());

  ok(sqlite_release_claim(storage(), "j", std::string("a")));  // not in "a": kept
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE job_id = 'j'"), 1);
  ok(sqlite_release_claim(storage(), "j", std::nullopt));
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE job_id = 'j'"), 0);
}

TEST_F(SqliteFence, OrphansAmongMoreLiveWorkersThanOneInListHolds) {
  running_job();
  exec(
      "INSERT INTO jobs (id, queue, task_name, payload, status, created_at, scheduled_at) VALUES ('k', 'q', 't', x'', "
      "1, 1, 1)");
  claim("j", "w900", "1");
  claim("k", "gone", "1");
  std::vector<std::string> live;
  // w900 sits deep in the list, so a lookup that used only its first part would wrongly report j.
  for (int i = 0; i < 1000; ++i) live.push_back("w" + std::to_string(i));
  auto orphans = ok(sqlite_list_orphaned_claims(storage(), live, std::nullopt));
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].first.id, "k");
  EXPECT_EQ(orphans[0].second, "gone");
}

}  // namespace
}  // namespace tarvok::testing

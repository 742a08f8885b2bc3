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

TEST_F(SqliteFence, Verdicts) {
  struct Case {
    const char* what;
    const char* job_namespace;  // SQL
    const char* stored_epoch;   // SQL, nullptr for no claim row
    ClaimIdentity presented;
    bool lost;
  };
  const Case cases[] = {
      {"owner, attempt and epoch match", "NULL", "7", {"j", "w", 2, 7, {}}, false},
      {"no claim row", "NULL", nullptr, {"j", "w", 2, 7, {}}, false},
      {"stored epoch NULL", "NULL", "NULL", {"j", "w", 2, 8, {}}, false},
      {"no epoch presented", "NULL", "7", {"j", "w", 2, {}, {}}, false},
      {"epochs differ", "NULL", "7", {"j", "w", 2, 8, {}}, true},
      {"another owner", "NULL", "7", {"j", "other", 2, 7, {}}, true},
      {"attempt moved on", "NULL", "7", {"j", "w", 1, 7, {}}, true},
      {"job missing", "NULL", "7", {"gone", "w", 2, 7, {}}, true},
      {"namespace matches", "'a'", "7", {"j", "w", 2, 7, "a"}, false},
      {"namespace presented, job has none", "NULL", "7", {"j", "w", 2, 7, "a"}, true},
      {"other namespace", "'b'", "7", {"j", "w", 2, 7, "a"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM jobs");
    exec("DELETE FROM execution_claims");
    running_job(c.job_namespace);
    if (c.stored_epoch) claim("j", "w", c.stored_epoch);
    EXPECT_EQ(ok(sqlite_check_claim_fence(storage(), c.presented)), c.lost);
  }
  exec("UPDATE jobs SET status = 2");
  EXPECT_TRUE(ok(sqlite_check_claim_fence(storage(), {"j", "w", 2, 7, {}})));  // no longer running
}

TEST_F(SqliteFence, TheFenceStateRecreatesAMissingClaim) {
  running_job("'a'");
  const std::int64_t before = now_ms();
  auto ns = with_sqlite_connection(storage(), [](SqliteConnection& conn) {
    return sqlite_claim_fence_state(conn, {"j", "w", 2, 42, {}}, true);
  });
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns, std::optional<std::string>("a"));
  auto row = strings("SELECT worker_id || ':' || epoch || ':' || claimed_at FROM execution_claims");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(row[0].starts_with("w:42:"));
  EXPECT_GE(std::stoll(row[0].substr(5)), before);
  auto lost = with_sqlite_connection(storage(), [](SqliteConnection& conn) {
    return sqlite_claim_fence_state(conn, {"j", "x", 2, {}, {}}, true);
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "execution claim lost for job j");
}

TEST_F(SqliteFence, ClearingASettleDeadline) {
  using K = SettleDeadlineCondition::Kind;
  running_job("'a'");
  claim("j", "w", "9", 1, "2000");
  EXPECT_TRUE(ok(sqlite_clear_settle_deadline(storage(), "j", {K::DeadlineAtOrBefore, 1999}, std::nullopt)));
  EXPECT_TRUE(ok(sqlite_clear_settle_deadline(storage(), "j", {K::EpochEquals, 8}, std::nullopt)));
  EXPECT_TRUE(ok(sqlite_clear_settle_deadline(storage(), "j", {K::None, 0}, std::string("b"))));
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE settle_deadline_ms = 2000"), 1);
  EXPECT_FALSE(ok(sqlite_clear_settle_deadline(storage(), "j", {K::EpochEquals, 9}, std::string("a"))));
  EXPECT_TRUE(ok(sqlite_clear_settle_deadline(storage(), "j", {K::None, 0}, std::nullopt)));  // already clear
}

TEST_F(SqliteFence, OrphansAdoptionAndRelease) {
  running_job();
  claim("j", "dead-worker", "1");
  claim("finished", "dead-worker", "1");
  EXPECT_TRUE(ok(sqlite_list_orphaned_claims(storage(), {}, std::nullopt)).empty());
  auto orphans = ok(sqlite_list_orphaned_claims(storage(), {"live"}, std::nullopt));
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].first.id, "j");
  EXPECT_EQ(orphans[0].second, "dead-worker");
  EXPECT_TRUE(ok(sqlite_list_orphaned_claims(storage(), {"dead-worker"}, std::nullopt)).empty());

  auto [wrong, unused_epoch] = ok(sqlite_adopt_claims(storage(), "j", "someone", "live"));
  EXPECT_FALSE(wrong);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE epoch = " + std::to_string(unused_epoch)), 0);
  auto [adopted, epoch] = ok(sqlite_adopt_claims(storage(), "j", "dead-worker", "live"));
  EXPECT_TRUE(adopted);
  EXPECT_EQ(strings("SELECT worker_id || ':' || epoch FROM execution_claims WHERE job_id = 'j'"),
            std::vector<std::string>{"live:" + std::to_string(epoch)});
  EXPECT_FALSE(ok(sqlite_check_claim_fence(storage(), {"j", "live", 2, epoch, {}})));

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
  for (int i = 0; i < 1000; ++i) live.push_back("w" + std::to_string(i));
  auto orphans = ok(sqlite_list_orphaned_claims(storage(), live, std::nullopt));
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].first.id, "k");
  EXPECT_EQ(orphans[0].second, "gone");
}

TEST_F(SqliteFence, ThePurgeSparesYoungClaimsOpenDeadlinesAndRunningJobs) {
  const std::int64_t future = kMaxMillis;
  running_job();
  claim("j", "w", "1", 10);                                        // old, but its job still runs
  claim("young", "w", "1", 500);                                   // younger than the cutoff
  claim("waiting", "w", "1", 10, std::to_string(future).c_str());  // deadline ahead
  claim("old", "w", "1", 10);                                      // old, job gone
  claim("passed", "w", "1", 10, "20");                             // old, deadline passed
  EXPECT_EQ(ok(sqlite_purge_stale_claims(storage(), 100)), 2);
  EXPECT_EQ(strings("SELECT job_id FROM execution_claims ORDER BY job_id"),
            (std::vector<std::string>{"j", "waiting", "young"}));
}

}  // namespace
}  // namespace tarvok::testing

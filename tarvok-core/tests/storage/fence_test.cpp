// The execution fence and the upkeep of execution claims through the Storage handle, on each SQL
// backend: verdicts, the settles that check the fenced identity again, the reap of runs past their
// time-out and its conditional take, settle deadlines, orphans, adoption, release and the purge.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class Fence : public BackendStoreTest {
 protected:
  // A Running job with this id in attempt 2, started at 1000 with a 500 ms time-out.
  void running_job(const std::string& id = "j", const std::string& ns_sql = "NULL") {
    const std::string made = enqueue(request());
    exec("UPDATE jobs SET id = '" + id + "', status = 1, retry_count = 2, started_at = 1000, timeout_ms = 500, " +
         "namespace = " + ns_sql + " WHERE id = '" + made + "'");
  }
  void claim(const std::string& job, const std::string& worker, const std::string& epoch, std::int64_t claimed_at = 1,
             const std::string& deadline = "NULL") {
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch, settle_deadline_ms) VALUES ('" + job +
         "', '" + worker + "', " + std::to_string(claimed_at) + ", " + epoch + ", " + deadline + ")");
  }
  bool lost(const ClaimIdentity& identity) { return ok(store().check_claim_fence(identity)); }
};

TEST_P(Fence, Verdicts) {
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
    running_job("j", c.job_namespace);
    if (c.stored_epoch) claim("j", "w", c.stored_epoch);
    EXPECT_EQ(lost(c.presented), c.lost);
  }
  exec("UPDATE jobs SET status = 2");
  EXPECT_TRUE(lost({"j", "w", 2, 7, {}}));  // no longer running
}

TEST_P(Fence, ARequeueAndAReclaimBySameOwnerFenceTheOldAttemptOut) {
  const std::string id = enqueue(request());
  auto first = ok(store().claim_owned_batch({"q"}, now_ms(), std::nullopt, 1, {}, "w"));
  ASSERT_EQ(first.jobs.size(), 1u);
  const ClaimIdentity old_claim{id, "w", 0, first.jobs[0].epoch, {}};
  EXPECT_FALSE(lost(old_claim));
  EXPECT_TRUE(ok(store().requeue_job(id, now_ms())));
  auto again = ok(store().claim_owned_batch({"q"}, now_ms(), std::nullopt, 1, {}, "w"));
  ASSERT_EQ(again.jobs.size(), 1u);
  ASSERT_NE(again.jobs[0].epoch, first.jobs[0].epoch);
  EXPECT_TRUE(lost(old_claim));
  EXPECT_FALSE(lost({id, "w", 0, again.jobs[0].epoch, {}}));
}

// Each settle, given the identity its result was fenced on, writes nothing once a re-claim has
// superseded that attempt, and settles the live attempt.
TEST_P(Fence, SettlesWithAStaleIdentityWriteNothingAndTheLiveOneSettles) {
  using Settle = std::function<Result<void>(const Storage&, const std::string&, const ClaimIdentity&)>;
  struct Case {
    const char* what;
    Settle settle;
    const char* settled_status;  // of the job after the live settle: live row, else archived
  };
  const Case cases[] = {
      {"complete_job",
       [](const Storage& s, const std::string& id, const ClaimIdentity& who) {
         return s.complete_job(id, Bytes{9}, std::nullopt, who);
       },
       "archived:2"},
      {"complete_batch",
       [](const Storage& s, const std::string& id, const ClaimIdentity& who) {
         return s.complete_batch({BatchCompletion{id, "t", Bytes{9}, 1}}, std::nullopt,
                                 std::span<const ClaimIdentity>(&who, 1));
       },
       "archived:2"},
      {"settle_retry",
       [](const Storage& s, const std::string& id, const ClaimIdentity& who) {
         return s.settle_retry(id, 5, std::nullopt, 0, who);
       },
       "live:0"},
      {"settle_cancelled",
       [](const Storage& s, const std::string& id, const ClaimIdentity& who) {
         return s.settle_cancelled(id, std::nullopt, who);
       },
       "archived:5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = enqueue(request());
    auto first = ok(store().claim_owned_batch({"q"}, now_ms(), std::nullopt, 1, {}, "w"));
    ASSERT_EQ(first.jobs.size(), 1u);
    ok(store().requeue_job(id, now_ms()));
    auto live = ok(store().claim_owned_batch({"q"}, now_ms(), std::nullopt, 1, {}, "w2"));
    ASSERT_EQ(live.jobs.size(), 1u);

    auto stale = c.settle(store(), id, ClaimIdentity{id, "w", 0, first.jobs[0].epoch, {}});
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().is<core_error::ClaimLost>()) << stale.error().display();
    EXPECT_EQ(strings("SELECT status FROM jobs WHERE id = '" + id + "'"), std::vector<std::string>{"1"});
    EXPECT_EQ(count("SELECT count(*) FROM archived_jobs WHERE id = '" + id + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE job_id = '" + id + "' AND worker_id = 'w2'"), 1);

    ok(c.settle(store(), id, ClaimIdentity{id, "w2", 0, live.jobs[0].epoch, {}}));
    const auto live_rows = strings("SELECT status FROM jobs WHERE id = '" + id + "'");
    const auto archived = strings("SELECT status FROM archived_jobs WHERE id = '" + id + "'");
    const std::string where = !live_rows.empty()  ? "live:" + live_rows[0]
                              : !archived.empty() ? "archived:" + archived[0]
                                                  : "gone";
    EXPECT_EQ(where, c.settled_status);
    exec("DELETE FROM jobs");
  }
}

TEST_P(Fence, ReapFindsRunsPastTheirTimeOutOnly) {
  running_job();  // started 1000, time-out 500
  EXPECT_TRUE(ok(store().reap_stale_claims(1500, std::nullopt)).empty());
  auto reaped = ok(store().reap_stale_claims(1501, std::nullopt));
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].first.id, "j");
  EXPECT_TRUE(reaped[0].first.payload.empty());
  EXPECT_FALSE(reaped[0].second);
  EXPECT_TRUE(ok(store().reap_stale_claims(1501, std::string("a"))).empty());

  claim("j", "w", "1", 1, "2000");
  EXPECT_TRUE(ok(store().reap_stale_claims(1999, std::nullopt)).empty());  // its target still has time
  reaped = ok(store().reap_stale_claims(2000, std::nullopt));
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_TRUE(reaped[0].second);

  // A time-out of 0 never expires; the largest one is compared without overflowing.
  struct Case {
    const char* what;
    std::int64_t timeout_ms;
    std::int64_t now;
    bool reaped;
  };
  const Case cases[] = {
      {"no time-out", 0, kMaxMillis, false},
      {"the largest time-out, at the largest time", 9'223'372'036'854'775'000, kMaxMillis, false},
      {"a day, passed", 86'400'000, 1000 + 86'400'001, true},
  };
  exec("DELETE FROM execution_claims");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set("timeout_ms = " + std::to_string(c.timeout_ms), "j");
    auto found = store().reap_stale_claims(c.now, std::nullopt);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(!found->empty(), c.reaped);
  }
}

TEST_P(Fence, OfTwoTakersOfOneTimedOutAttemptOneWins) {
  running_job();
  Storage other = reopen();
  EXPECT_TRUE(ok(store().take_timed_out_attempt("j", 2, 1000, 2000)));
  EXPECT_FALSE(ok(other.take_timed_out_attempt("j", 2, 1000, 2001)));  // started_at moved on
  EXPECT_FALSE(ok(store().take_timed_out_attempt("j", 1, 2000, 2001)));
  set("timeout_ms = 0", "j");
  EXPECT_FALSE(ok(store().take_timed_out_attempt("j", 2, 2000, 4000)));
}

TEST_P(Fence, ClearingASettleDeadline) {
  using K = SettleDeadlineCondition::Kind;
  running_job("j", "'a'");
  claim("j", "w", "9", 1, "2000");
  EXPECT_TRUE(ok(store().clear_settle_deadline("j", {K::DeadlineAtOrBefore, 1999}, std::nullopt)));
  EXPECT_TRUE(ok(store().clear_settle_deadline("j", {K::EpochEquals, 8}, std::nullopt)));
  EXPECT_TRUE(ok(store().clear_settle_deadline("j", {K::None, 0}, std::string("b"))));
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE settle_deadline_ms = 2000"), 1);
  EXPECT_FALSE(ok(store().clear_settle_deadline("j", {K::EpochEquals, 9}, std::string("a"))));
  EXPECT_TRUE(ok(store().clear_settle_deadline("j", {K::None, 0}, std::nullopt)));  // already clear
}

TEST_P(Fence, OrphansAdoptionAndRelease) {
  running_job();
  claim("j", "dead-worker", "1");
  claim("finished", "dead-worker", "1");
  EXPECT_TRUE(ok(store().list_orphaned_claims({}, std::nullopt)).empty());
  auto orphans = ok(store().list_orphaned_claims({"live"}, std::nullopt));
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].first.id, "j");
  EXPECT_EQ(orphans[0].second, "dead-worker");
  EXPECT_TRUE(ok(store().list_orphaned_claims({"dead-worker"}, std::nullopt)).empty());

  auto [wrong, unused_epoch] = ok(store().adopt_claim("j", "someone", "live"));
  EXPECT_FALSE(wrong);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE epoch = " + std::to_string(unused_epoch)), 0);
  auto [adopted, epoch] = ok(store().adopt_claim("j", "dead-worker", "live"));
  EXPECT_TRUE(adopted);
  EXPECT_EQ(strings("SELECT worker_id || ':' || epoch FROM execution_claims WHERE job_id = 'j'"),
            std::vector<std::string>{"live:" + std::to_string(epoch)});
  EXPECT_FALSE(lost({"j", "live", 2, epoch, {}}));
  // A second scheduler adopting the same orphan finds it gone.
  EXPECT_FALSE(ok(reopen().adopt_claim("j", "dead-worker", "other-live")).first);

  ok(store().release_claim("j", std::string("a")));  // not in "a": kept
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE job_id = 'j'"), 1);
  ok(store().release_claim("j", std::nullopt));
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE job_id = 'j'"), 0);
}

TEST_P(Fence, OrphansAmongMoreLiveWorkersThanOneInListHolds) {
  running_job("j");
  running_job("k");
  claim("j", "w900", "1");
  claim("k", "gone", "1");
  std::vector<std::string> live;
  for (int i = 0; i < 1000; ++i) live.push_back("w" + std::to_string(i));
  auto orphans = ok(store().list_orphaned_claims(live, std::nullopt));
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].first.id, "k");
  EXPECT_EQ(orphans[0].second, "gone");
}

TEST_P(Fence, ThePurgeSparesYoungClaimsOpenDeadlinesAndRunningJobs) {
  running_job();
  claim("j", "w", "1", 10);                                    // old, but its job still runs
  claim("young", "w", "1", 500);                               // younger than the cutoff
  claim("waiting", "w", "1", 10, std::to_string(kMaxMillis));  // deadline ahead
  claim("old", "w", "1", 10);                                  // old, job gone
  claim("passed", "w", "1", 10, "20");                         // old, deadline passed
  EXPECT_EQ(ok(store().purge_stale_claims(100)), 2);
  EXPECT_EQ(strings("SELECT job_id FROM execution_claims ORDER BY job_id"),
            (std::vector<std::string>{"j", "waiting", "young"}));
}

TARVOK_STORAGE_BACKENDS(Fence, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

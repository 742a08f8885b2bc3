// The execution fence and the upkeep of execution claims through the Storage handle, on every
// backend: verdicts (single and through a batch settle), the reap of runs past their
// time-out and its conditional take, settle deadlines, orphans, adoption, release and the purge.
#include <gtest/gtest.h>

#include <limits>

#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class Fence : public BackendStoreTest {
 protected:
  // A Running job with this id in attempt 2, started at 1000 with a 500 ms time-out.
  void running_job(const std::string& id = "j", std::optional<std::string> ns = std::nullopt) {
    EnqueueRequest r = request();
    r.job_id = id;
    r.namespace_ = std::move(ns);
    enqueue(std::move(r));
    patch_job(id, [](Job& j) {
      j.status = JobStatus::Running;
      j.retry_count = 2;
      j.started_at = 1000;
      j.timeout_ms = 500;
    });
  }
  // Drops the job and its claim: the next case starts on an empty store.
  void forget(const std::string& id) {
    forget_job(id);
    if (is_sql()) {
      exec("DELETE FROM execution_claims");
    } else {
      redis({"DEL", redis_keys()->key("exec_claim:" + id), redis_keys()->key("claim_settle:" + id)});
    }
  }
  bool lost(const ClaimIdentity& identity) { return ok(store().check_claim_fence(identity)); }
};

TEST_P(Fence, Verdicts) {
  struct Case {
    const char* what;
    std::optional<std::string> job_namespace;
    std::optional<std::optional<std::int64_t>> stored_epoch;  // none: no claim; none inside: no epoch
    ClaimIdentity presented;
    bool lost;
  };
  const Case cases[] = {
      {"owner, attempt and epoch match", {}, 7, {"j", "w", 2, 7, {}}, false},
      {"no claim row", {}, {}, {"j", "w", 2, 7, {}}, false},
      {"stored epoch NULL", {}, std::optional<std::int64_t>(), {"j", "w", 2, 8, {}}, false},
      {"no epoch presented", {}, 7, {"j", "w", 2, {}, {}}, false},
      {"epochs differ", {}, 7, {"j", "w", 2, 8, {}}, true},
      {"another owner", {}, 7, {"j", "other", 2, 7, {}}, true},
      {"attempt moved on", {}, 7, {"j", "w", 1, 7, {}}, true},
      {"job missing", {}, 7, {"gone", "w", 2, 7, {}}, true},
      {"namespace matches", "a", 7, {"j", "w", 2, 7, "a"}, false},
      {"namespace presented, job has none", {}, 7, {"j", "w", 2, 7, "a"}, true},
      {"other namespace", "b", 7, {"j", "w", 2, 7, "a"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget("j");
    running_job("j", c.job_namespace);
    if (c.stored_epoch) put_claim("j", "w", *c.stored_epoch);
    EXPECT_EQ(lost(c.presented), c.lost);
    // A batch settle checks all its identities in one read: the same verdict, and one lost claim
    // settles nothing of the batch (a held job beside it stays Running).
    running_job("k", c.job_namespace);
    put_claim("k", "w", 7);
    const ClaimIdentity held{"k", "w", 2, 7, c.presented.namespace_};
    auto batch =
        store().complete_batch({BatchCompletion{"k", "t", Bytes{1}, 1}, BatchCompletion{"j", "t", Bytes{2}, 1}},
                               c.presented.namespace_, std::vector<ClaimIdentity>{held, c.presented});
    EXPECT_EQ(!batch.has_value(), c.lost);
    if (!batch) {
      auto k = ok(store().get_job("k", c.job_namespace));
      ASSERT_TRUE(k.has_value());
      EXPECT_EQ(k->status, JobStatus::Running);
    }
    forget("k");
  }
  patch_job("j", [](Job& j) { j.status = JobStatus::Complete; });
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

TEST_P(Fence, ReapFindsRunsPastTheirTimeOutOnly) {
  running_job();  // started 1000, time-out 500
  EXPECT_TRUE(ok(store().reap_stale_claims(1500, std::nullopt)).empty());
  auto reaped = ok(store().reap_stale_claims(1501, std::nullopt));
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].first.id, "j");
  EXPECT_TRUE(reaped[0].first.payload.empty());
  EXPECT_FALSE(reaped[0].second);
  EXPECT_TRUE(ok(store().reap_stale_claims(1501, std::string("a"))).empty());

  put_claim("j", "w", 1, 1, 2000);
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
  forget("j");
  running_job();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    patch_job("j", [&](Job& j) { j.timeout_ms = c.timeout_ms; });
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
  patch_job("j", [](Job& j) { j.timeout_ms = 0; });
  EXPECT_FALSE(ok(store().take_timed_out_attempt("j", 2, 2000, 4000)));
}

TEST_P(Fence, ClearingASettleDeadline) {
  using K = SettleDeadlineCondition::Kind;
  running_job("j", "a");
  put_claim("j", "w", 9, 1, 2000);
  EXPECT_TRUE(ok(store().clear_settle_deadline("j", {K::DeadlineAtOrBefore, 1999}, std::nullopt)));
  EXPECT_TRUE(ok(store().clear_settle_deadline("j", {K::EpochEquals, 8}, std::nullopt)));
  EXPECT_TRUE(ok(store().clear_settle_deadline("j", {K::None, 0}, std::string("b"))));
  EXPECT_EQ(settle_deadline_of("j"), 2000);
  EXPECT_FALSE(ok(store().clear_settle_deadline("j", {K::EpochEquals, 9}, std::string("a"))));
  EXPECT_TRUE(ok(store().clear_settle_deadline("j", {K::None, 0}, std::nullopt)));  // already clear
}

TEST_P(Fence, OrphansAdoptionAndRelease) {
  running_job();
  put_claim("j", "dead-worker", 1);
  put_claim("finished", "dead-worker", 1);
  EXPECT_TRUE(ok(store().list_orphaned_claims({}, std::nullopt)).empty());
  auto orphans = ok(store().list_orphaned_claims({"live"}, std::nullopt));
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].first.id, "j");
  EXPECT_EQ(orphans[0].second, "dead-worker");
  EXPECT_TRUE(ok(store().list_orphaned_claims({"dead-worker"}, std::nullopt)).empty());

  auto [wrong, unused_epoch] = ok(store().adopt_claim("j", "someone", "live"));
  EXPECT_FALSE(wrong);
  EXPECT_EQ(claim_of("j"), "dead-worker.1");
  EXPECT_NE(unused_epoch, 1);
  auto [adopted, epoch] = ok(store().adopt_claim("j", "dead-worker", "live"));
  EXPECT_TRUE(adopted);
  EXPECT_EQ(claim_of("j"), "live." + std::to_string(epoch));
  EXPECT_FALSE(lost({"j", "live", 2, epoch, {}}));
  // A second scheduler adopting the same orphan finds it gone.
  EXPECT_FALSE(ok(reopen().adopt_claim("j", "dead-worker", "other-live")).first);

  ok(store().release_claim("j", std::string("a")));  // not in "a": kept
  EXPECT_TRUE(has_claim("j"));
  ok(store().release_claim("j", std::nullopt));
  EXPECT_FALSE(has_claim("j"));
}

TEST_P(Fence, OrphansAmongMoreLiveWorkersThanOneInListHolds) {
  running_job("j");
  running_job("k");
  put_claim("j", "w900", 1);
  put_claim("k", "gone", 1);
  std::vector<std::string> live;
  for (int i = 0; i < 1000; ++i) live.push_back("w" + std::to_string(i));
  auto orphans = ok(store().list_orphaned_claims(live, std::nullopt));
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].first.id, "k");
  EXPECT_EQ(orphans[0].second, "gone");
}

TEST_P(Fence, ThePurgeSparesYoungClaimsOpenDeadlinesAndRunningJobs) {
  running_job();
  put_claim("j", "w", 1, 10);                    // old, but its job still runs
  put_claim("young", "w", 1, 500);               // younger than the cutoff
  put_claim("waiting", "w", 1, 10, kMaxMillis);  // deadline ahead
  put_claim("old", "w", 1, 10);                  // old, job gone
  put_claim("passed", "w", 1, 10, 20);           // old, deadline passed
  EXPECT_EQ(ok(store().purge_stale_claims(100)), 2);
  EXPECT_EQ(claimed_ids(), (std::vector<std::string>{"j", "waiting", "young"}));
}

TARVOK_STORAGE_BACKENDS(Fence, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

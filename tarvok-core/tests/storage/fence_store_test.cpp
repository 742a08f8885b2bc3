// Execution claims through the storage handle: the fence's verdicts, adoption, the settle-deadline
// clear and the purge of old claims, on every backend that has them; and the settles that check
// the fenced identity again, on every backend.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>
#include <thread>

#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Supplies claimed jobs for the tests to challenge. The tests then present identities to the store
// or overwrite the stored claim with put_claim to reach states that the normal calls would not
// leave.
class FenceStore : public BackendStoreTest {
 protected:
  // A job enqueued in its own queue and claimed through the handle by `owner`: Running, attempt 0.
  OwnedJob running(const std::optional<std::string>& ns = std::nullopt, const std::string& owner = "w") {
    // A fresh queue name per job ensures that the claim below, limited to one job, cannot pick up
    // a job left by an earlier case.
    EnqueueRequest r = request(fmt::format("q{}", ++queues_));
    r.namespace_ = ns;
    enqueue(r);
    auto claimed = store().claim_owned_batch({r.queue}, now_ms(), ns, 1, {}, owner);
    // The epoch is required too, because the callers build their identities from it. On failure an
    // empty job is returned and the failure is already recorded.
    if (!claimed || claimed->jobs.size() != 1 || !claimed->jobs[0].epoch) {
      ADD_FAILURE() << "the claim took nothing" << (claimed ? "" : ": " + claimed.error().display());
      return {};
    }
    return claimed->jobs[0];
  }

 private:
  int queues_ = 0;
};

TEST_P(FenceStore, Verdicts) {
  struct Case {
    const char* what;
    std::optional<std::string> job_namespace;
    // What the store holds when the identity is presented, set up by the switch below.
    enum { Claimed, NoClaim, ClaimWithoutEpoch, ColonOwner } stored;
    // Applied to the identity of the claim as taken.
    std::string owner;
    std::int32_t attempt;
    int epoch_shift;  // added to the claim's epoch
    bool present_epoch;
    std::optional<std::string> presented_namespace;
    bool lost;
  };
  // A verdict of true means the claim is lost. With no stored claim, no stored epoch or no
  // presented epoch there is nothing to contradict the holder, so a running job is not lost. A
  // stored claim with a different epoch or owner is, and so is a moved attempt or a namespace that
  // does not match.
  const Case cases[] = {
      {"owner, attempt and epoch match", {}, Case::Claimed, "w", 0, 0, true, {}, false},
      {"no claim", {}, Case::NoClaim, "w", 0, 1, true, {}, false},
      {"claim without epoch", {}, Case::ClaimWithoutEpoch, "w", 0, 1, true, {}, false},
      {"no epoch presented", {}, Case::Claimed, "w", 0, 0, false, {}, false},
      {"an owner containing ':'", {}, Case::ColonOwner, "host:42", 0, 0, true, {}, false},
      {"epochs differ", {}, Case::Claimed, "w", 0, 1, true, {}, true},
      {"another owner", {}, Case::Claimed, "other", 0, 0, true, {}, true},
      {"attempt moved on", {}, Case::Claimed, "w", 1, 0, true, {}, true},
      {"namespace matches", "a", Case::Claimed, "w", 0, 0, true, "a", false},
      {"namespace presented, job has none", {}, Case::Claimed, "w", 0, 0, true, "a", true},
      {"other namespace", "b", Case::Claimed, "w", 0, 0, true, "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OwnedJob job = running(c.job_namespace);
    const std::int64_t epoch = job.epoch.value_or(0);
    switch (c.stored) {
      case Case::Claimed:
        break;
      case Case::NoClaim:
        ok(store().release_claim(job.job.id, std::nullopt));
        break;
      case Case::ClaimWithoutEpoch:
        // Overwrites the claim with one lacking an epoch. The row then presents an epoch one too
        // high and must still pass.
        put_claim(job.job.id, "w", std::nullopt, 1);
        break;
      case Case::ColonOwner:
        put_claim(job.job.id, "host:42", epoch, 1);
        break;
    }
    // Built from the real claim, so a row with no changes matches exactly, and each other row
    // departs from it in the stated way.
    const ClaimIdentity presented{job.job.id, c.owner, c.attempt,
                                  c.present_epoch ? std::optional(epoch + c.epoch_shift) : std::nullopt,
                                  c.presented_namespace};
    EXPECT_EQ(ok(store().check_claim_fence(presented)), c.lost);
  }
  // An unknown job is lost, unlike a running job whose claim was released.
  EXPECT_TRUE(ok(store().check_claim_fence({"gone", "w", 0, {}, {}})));
  const OwnedJob done = running();
  ok(store().complete_job(done.job.id, std::nullopt, std::nullopt));
  // Owner, attempt and epoch are still right; the job's status alone decides.
  EXPECT_TRUE(ok(store().check_claim_fence({done.job.id, "w", 0, done.epoch, {}})));  // no longer running
}

TEST_P(FenceStore, AdoptionMovesTheClaimOnceWithANewEpoch) {
  const OwnedJob job = running(std::nullopt, "dead-worker");
  // Adoption has to name the present owner. A wrong name is not an error but a false, and the
  // claim stays as it was.
  auto [wrong, unused_epoch] = ok(store().adopt_claim(job.job.id, "someone", "live"));
  EXPECT_FALSE(wrong);
  EXPECT_EQ(claim_of(job.job.id), "dead-worker." + std::to_string(*job.epoch));
  auto [adopted, epoch] = ok(store().adopt_claim(job.job.id, "dead-worker", "live"));
  EXPECT_TRUE(adopted);
  // A new epoch is what shuts out the earlier holder, even one that came back under the same owner
  // name.
  EXPECT_NE(epoch, *job.epoch);
  EXPECT_EQ(claim_of(job.job.id), "live." + std::to_string(epoch));
  EXPECT_FALSE(ok(store().check_claim_fence({job.job.id, "live", 0, epoch, {}})));
  EXPECT_TRUE(ok(store().check_claim_fence({job.job.id, "dead-worker", 0, job.epoch, {}})));
  // The claim now belongs to "live", so a second rescuer naming the dead worker comes too late.
  EXPECT_FALSE(ok(store().adopt_claim(job.job.id, "dead-worker", "third")).first);  // only the first adopter

  // An owner containing a colon must match as a whole and not be cut at the colon.
  put_claim(job.job.id, "host:1", 3, 5);
  EXPECT_TRUE(ok(store().adopt_claim(job.job.id, "host:1", "live")).first);
  EXPECT_FALSE(ok(store().adopt_claim("gone", "host:1", "live")).first);
}

// Here true means that nothing was cleared and false that the deadline was removed, so the refused
// calls are the ones expected to be true.
TEST_P(FenceStore, ClearingASettleDeadline) {
  using K = SettleDeadlineCondition::Kind;
  const std::string id = running("a").job.id;
  put_claim(id, "w", 9, 1, 2000);
  // Three near misses against a deadline of 2000, epoch 9 and namespace "a": a bound one
  // millisecond short, the wrong epoch and the wrong namespace. The check after them shows that
  // none changed the deadline.
  EXPECT_TRUE(ok(store().clear_settle_deadline(id, {K::DeadlineAtOrBefore, 1999}, std::nullopt)));
  EXPECT_TRUE(ok(store().clear_settle_deadline(id, {K::EpochEquals, 8}, std::nullopt)));
  EXPECT_TRUE(ok(store().clear_settle_deadline(id, {K::None, 0}, std::string("b"))));
  EXPECT_EQ(settle_deadline_of(id), 2000);
  EXPECT_FALSE(ok(store().clear_settle_deadline(id, {K::EpochEquals, 9}, std::string("a"))));
  EXPECT_EQ(settle_deadline_of(id), std::nullopt);
  EXPECT_TRUE(ok(store().clear_settle_deadline(id, {K::None, 0}, std::nullopt)));  // already clear

  put_claim(id, "w", std::nullopt, 1, 2000);  // a claim without epoch never matches one
  EXPECT_TRUE(ok(store().clear_settle_deadline(id, {K::EpochEquals, 9}, std::nullopt)));
  // The bound is inclusive, 2000 against 2000, and this condition does not look at the epoch the
  // claim lacks.
  EXPECT_FALSE(ok(store().clear_settle_deadline(id, {K::DeadlineAtOrBefore, 2000}, std::nullopt)));
}

TEST_P(FenceStore, ThePurgeSparesYoungClaimsOpenDeadlinesAndRunningJobs) {
  // Only the first claim has a job behind it; the others are bare claims, as if their jobs were
  // gone.
  const std::string runs = running().job.id;
  put_claim(runs, "w", 1, 10);                   // old, but its job still runs
  put_claim("young", "w", 1, 500);               // younger than the cutoff
  put_claim("waiting", "w", 1, 10, kMaxMillis);  // deadline ahead
  put_claim("old", "w", 1, 10);                  // old, job gone
  put_claim("passed", "w", 1, 10, 20);           // old, deadline passed
  // Removed are "old" and "passed". A claim goes only when it is older than the cutoff of 100, has
  // no deadline ahead and has no running job.
  EXPECT_EQ(ok(store().purge_stale_claims(100)), 2);
  // The running job's id is generated, so its place in the sorted list is not known in advance.
  std::vector<std::string> kept{runs, "waiting", "young"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(claimed_ids(), kept);
}

TEST_P(FenceStore, OfManyClaimersOfOneJobExactlyOneWins) {
  const std::string id = enqueue(request("racy"));
  constexpr int kClaimers = 8;
  // One slot per claimer, sized beforehand, so the threads write to separate elements without a
  // lock.
  std::vector<std::optional<std::int64_t>> epochs(kClaimers);
  {
    // A jthread joins on destruction, so leaving this scope waits for the claimers before the
    // slots are counted.
    std::vector<std::jthread> claimers;
    for (int i = 0; i < kClaimers; ++i) {
      claimers.emplace_back([&, i] {
        // Each claimer opens its own handle, which puts the contest in the store and not inside
        // one shared handle.
        Storage own = reopen();
        auto won = own.insert_execution_claim(id, fmt::format("w{}", i));
        if (won) epochs[i] = *won;
      });
    }
  }
  const auto winners = std::count_if(epochs.begin(), epochs.end(), [](const auto& e) { return e.has_value(); });
  EXPECT_EQ(winners, 1);
  // A batch claim answers per job: the held one none, the free one its new epoch.
  const auto batch = ok(store().claim_executions({id, "other"}, "late"));
  // Answers follow the order of the ids, one for each, so a refused job leaves an empty place
  // instead of shortening the list. An empty request gets an empty answer.
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], std::nullopt);
  EXPECT_TRUE(batch[1].has_value());
  EXPECT_TRUE(ok(store().claim_executions({}, "late")).empty());
}

TARVOK_STORAGE_BACKENDS(FenceStore, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

// Builds on the claim helper to produce two identities for the same job, one superseded and one
// current, and checks what each may settle.
class SettleFence : public FenceStore {
 protected:
  // A job of its own queue claimed by "w", requeued and claimed again by "w2": the first claim's
  // identity is stale, the second's live.
  std::pair<ClaimIdentity, ClaimIdentity> reclaimed() {
    const OwnedJob first = running();
    const std::string& id = first.job.id;
    // Requeueing makes the job claimable again but leaves the attempt at 0, so only the owner and
    // the epoch tell the two identities apart.
    ok(store().requeue_job(id, now_ms()));
    auto live = ok(store().claim_owned_batch({first.job.queue}, now_ms(), std::nullopt, 1, {}, "w2"));
    if (live.jobs.size() != 1 || !live.jobs[0].epoch) ADD_FAILURE() << "the second claim took nothing";
    // Falls back to no epoch when the second claim failed, so the helper can still return after
    // recording the failure.
    const std::optional<std::int64_t> epoch = live.jobs.empty() ? std::nullopt : live.jobs[0].epoch;
    return {ClaimIdentity{id, "w", 0, first.epoch, {}}, ClaimIdentity{id, "w2", 0, epoch, {}}};
  }
  JobStatus status_of(const std::string& id) {
    auto job = ok(store().get_job(id, std::nullopt));
    if (!job) ADD_FAILURE() << "job " << id << " is gone";
    return job ? job->status : JobStatus::Dead;
  }
};

// Each settle, given the identity its result was fenced on, writes nothing once a re-claim has
// superseded that attempt, and settles the live attempt.
TEST_P(SettleFence, SettlesWithAStaleIdentityWriteNothingAndTheLiveOneSettles) {
  using Settle = std::function<Result<void>(const Storage&, const std::string&, const ClaimIdentity&)>;
  struct Case {
    const char* what;
    Settle settle;
    JobStatus settled;
  };
  // The settle calls differ in arguments and results, so each is wrapped to share one signature.
  // Results other than success or error are dropped by the wrappers.
  const Case cases[] = {
      {"complete_job",
       [](const Storage& s, const std::string& id, const ClaimIdentity& who) {
         return s.complete_job(id, Bytes{9}, std::nullopt, who);
       },
       JobStatus::Complete},
      {"complete_batch",
       [](const Storage& s, const std::string& id, const ClaimIdentity& who) -> Result<void> {
         // A view of one element over the caller's identity, used only during this call.
         TRY(s.complete_batch({BatchCompletion{id, "t", Bytes{9}, 1}}, std::nullopt,
                              std::span<const ClaimIdentity>(&who, 1)));
         return {};
       },
       JobStatus::Complete},
      {"settle_retry",
       [](const Storage& s, const std::string& id, const ClaimIdentity& who) {
         return s.settle_retry(id, 5, std::nullopt, 0, who);
       },
       JobStatus::Pending},
      {"settle_cancelled",
       [](const Storage& s, const std::string& id, const ClaimIdentity& who) -> Result<void> {
         TRY(s.settle_cancelled(id, std::nullopt, who));
         return {};
       },
       JobStatus::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [stale, live] = reclaimed();
    const std::string& id = live.job_id;
    auto refused = c.settle(store(), id, stale);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<core_error::ClaimLost>()) << refused.error().display();
    // The refusal must leave the second worker's run untouched, in both status and claim.
    EXPECT_EQ(status_of(id), JobStatus::Running);
    EXPECT_EQ(claim_of(id), "w2." + std::to_string(live.epoch.value_or(0)));

    ok(c.settle(store(), id, live));
    EXPECT_EQ(status_of(id), c.settled);
    // A job that left Running holds nobody's claim any more.
    auto again = c.settle(store(), id, live);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<core_error::ClaimLost>()) << again.error().display();
  }
}

TEST_P(SettleFence, OneLostClaimFailsTheWholeBatch) {
  const OwnedJob held = running();
  const auto [stale, live] = reclaimed();
  // The valid item comes first, so a store that settled item by item would already have completed
  // it when it met the stale identity.
  const std::vector<BatchCompletion> items{{held.job.id, "t", Bytes{1}, 1}, {live.job_id, "t", Bytes{2}, 1}};
  const std::vector<ClaimIdentity> identities{{held.job.id, "w", 0, held.epoch, {}}, stale};
  auto refused = store().complete_batch(items, std::nullopt, identities);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<core_error::ClaimLost>()) << refused.error().display();
  EXPECT_EQ(status_of(held.job.id), JobStatus::Running);
  EXPECT_EQ(status_of(live.job_id), JobStatus::Running);
  // The same items succeed with the live identity, which shows that the refused call left both
  // jobs ready to settle.
  ok(store().complete_batch(items, std::nullopt, std::vector<ClaimIdentity>{identities[0], live}));
  EXPECT_EQ(status_of(held.job.id), JobStatus::Complete);
  EXPECT_EQ(status_of(live.job_id), JobStatus::Complete);
}

// A batch whose items are not all Running jobs of its namespace, each once, settles nothing and
// names the first item that fails.
TEST_P(SettleFence, ABatchSettlesOnlyRunningJobsOfItsNamespaceEachOnce) {
  // The first item is a held, running job with a matching identity, so a refusal comes from the
  // second item or from the namespace.
  struct Case {
    const char* what;
    bool pending_second;  // the second item a Pending job rather than the held one again
    std::optional<std::string> namespace_name;
    bool names_second;
  };
  const Case cases[] = {
      {"an item not running", true, {}, true},
      {"an item given twice", false, {}, true},
      {"another namespace", true, "other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OwnedJob held = running();
    const std::string second = c.pending_second ? enqueue(request("idle")) : held.job.id;
    // One identity for two items: the second item has none, and the error must still name the job
    // and not a lost claim.
    const ClaimIdentity identity{held.job.id, "w", 0, held.epoch, {}};
    auto refused = store().complete_batch({{held.job.id, "t", Bytes{1}, 1}, {second, "t", Bytes{2}, 1}},
                                          c.namespace_name, std::span<const ClaimIdentity>(&identity, 1));
    ASSERT_FALSE(refused);
    // With a foreign namespace the first item already fails, so the held job is named although the
    // second is not running either.
    EXPECT_EQ(refused.error().display(), "job not found: " + (c.names_second ? second : held.job.id));
    EXPECT_EQ(status_of(held.job.id), JobStatus::Running);
    // The first item was valid in two of the rows, yet its claim is kept along with its status.
    EXPECT_EQ(claim_of(held.job.id), "w." + std::to_string(held.epoch.value_or(0)));
  }
}

TARVOK_STORAGE_BACKENDS(SettleFence, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

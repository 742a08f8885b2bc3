// Durable step commits through the storage handle: replay and load, divergence texts, the fence
// and the sleep's parking, on every backend that has them.
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_expectations.hpp"
#include "support/backend_store.hpp"

namespace tarvok::testing {
namespace {

// High enough that the few bytes committed here never meet a limit.
const StepLimits kWide{1u << 30, 1u << 30, 1u << 30};

// A job of namespace "ns" running in attempt 2 under owner "w" with epoch 7.
class StepsStore : public BackendStoreTest {
 protected:
  // The owner, attempt and epoch set here are the ones the commit helpers below pass by default.
  // Changing one without the other makes each commit lose its claim.
  void SetUp() override {
    BackendStoreTest::SetUp();
    if (IsSkipped()) return;
    EnqueueRequest r = request();
    r.namespace_ = "ns";
    job_ = enqueue(r);
    run_attempt(job_, 2, "w", 7);
  }

  StepToCommit run(std::string key, std::int32_t seq, std::optional<Bytes> result = Bytes{1}) {
    return StepToCommit{job_, std::move(key), std::move(result), seq, StepKind::Run};
  }
  // A sleep has no result; its wake time travels beside the step, as an argument of commit_sleep.
  StepToCommit sleep(std::string key, std::int32_t seq) {
    return StepToCommit{job_, std::move(key), std::nullopt, seq, StepKind::Sleep};
  }
  // Answers false for a step newly recorded and true for one that was already there.
  Result<bool> commit(const StepToCommit& step, const StepLimits& limits = kWide) {
    return store().commit_step(step, "w", 2, 7, limits, std::nullopt);
  }
  // Answers whether the sleep was already recorded, and the wake time that holds. Owner, attempt
  // and epoch can be changed because a replay comes from a later attempt.
  Result<std::pair<bool, std::int64_t>> commit_sleep(const StepToCommit& step, std::int64_t wake_at,
                                                     const std::string& owner = "w", std::int32_t attempt = 2,
                                                     std::optional<std::int64_t> epoch = 7) {
    return store().commit_sleep_step(step, owner, attempt, epoch, wake_at, kWide, std::nullopt);
  }
  // An unexpected success turns into "committed", so one text comparison covers both outcomes.
  static std::string failure(Result<bool> r) { return r ? "committed" : r.error().display(); }
  std::size_t steps() { return ok(store().load_job_steps(job_, std::nullopt)).size(); }
  // "<status code> <scheduled_at> <started_at or ->".
  std::string job_state() {
    // "0 5000 -" reads as pending, due at 5000 and not started.
    const Job job = *ok(store().get_job(job_, std::nullopt));
    return std::to_string(job_status_code(job.status)) + " " + std::to_string(job.scheduled_at) + " " +
           (job.started_at ? std::to_string(*job.started_at) : "-");
  }

  std::string job_;
};

TEST_P(StepsStore, CommitReplayAndLoad) {
  EXPECT_FALSE(ok(commit(run("a#0", 0, Bytes{1, 2}))));
  // The same key, position and result is a replay: it answers true and adds no row, as the count
  // of two below confirms.
  EXPECT_TRUE(ok(commit(run("a#0", 0, Bytes{1, 2}))));
  EXPECT_FALSE(ok(commit(run("b#0", 1, std::nullopt))));
  EXPECT_TRUE(ok(commit(run("b#0", 1, Bytes{}))));  // no result and an empty one are the same
  auto loaded = ok(store().load_job_steps(job_, std::nullopt));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].step_key, "a#0");
  EXPECT_EQ(loaded[0].result, (Bytes{1, 2}));
  EXPECT_EQ(loaded[0].result_len, 2);
  EXPECT_FALSE(loaded[0].sleep);
  EXPECT_EQ(loaded[1].seq, 1);
  // The steps carry the job's namespace although the commits named none.
  EXPECT_EQ(ok(store().load_job_steps(job_, "ns")).size(), 2u);
  // A foreign namespace gets an empty list, not an error.
  EXPECT_TRUE(ok(store().load_job_steps(job_, "other")).empty());
}

TEST_P(StepsStore, DivergenceTexts) {
  ok(commit(run("a#0", 0)));
  ok(commit(run("b#0", 1)));
  const std::string at = "step divergence on job " + job_ + " at position ";
  // Backends word a gap differently, so the expected text follows the one under test.
  const std::string gap = expected().step_gap_names_position ? "position 2" : "the next unused position";
  struct Case {
    StepToCommit step;
    std::string text;
  };
  // Positions 0 and 1 are taken, so 2 is next. A commit at 0 is compared with the stored step by
  // key and result, a used key is refused at the free position 2, and position 3 would leave a
  // gap.
  const Case cases[] = {
      {run("a#0", 0, Bytes{9}),
       at + "0: expected the stored result of 'a#0', found a different result for the same step"},
      {run("x#0", 0), at + "0: expected a run step 'a#0', found a run step 'x#0'"},
      {run("a#0", 2), at + "2: expected an unused step key, found 'a#0', already committed at position 0"},
      {run("c#0", 3), at + "3: expected " + gap + ", found position 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure(commit(c.step)), c.text);
  }
  // Key and position match here, so the kind alone makes it diverge.
  auto as_sleep = commit_sleep(sleep("a#0", 0), 5000);
  ASSERT_FALSE(as_sleep);
  EXPECT_EQ(as_sleep.error().display(), at + "0: expected a run step 'a#0', found a sleep step 'a#0'");
  ok(commit_sleep(sleep("nap#0", 2), 5000));
  run_attempt(job_, 2, "w", 7);  // the sleep parked the job; run it again
  EXPECT_EQ(failure(commit(run("nap#0", 2))), at + "2: expected a sleep step 'nap#0', found a run step 'nap#0'");
  // Only a#0, b#0 and nap#0 are stored; none of the refused commits left a row.
  EXPECT_EQ(steps(), 3u);
}

TEST_P(StepsStore, CommitsAreFencedByOwnerAttemptAndEpoch) {
  struct Case {
    const char* what;
    std::string owner;
    std::int32_t attempt;
    std::optional<std::int64_t> epoch;
    std::optional<std::string> namespace_;
    bool held;
  };
  // A missing epoch or namespace skips that check, while a wrong one counts as a lost claim.
  const Case cases[] = {
      {"the holder", "w", 2, 7, std::nullopt, true},
      {"without an epoch", "w", 2, std::nullopt, std::nullopt, true},
      {"in its namespace", "w", 2, 7, "ns", true},
      {"another owner", "other", 2, 7, std::nullopt, false},
      {"an earlier attempt", "w", 1, 7, std::nullopt, false},
      {"another epoch", "w", 2, 8, std::nullopt, false},
      {"another namespace", "w", 2, 7, "elsewhere", false},
  };
  // Moves on only after an accepted commit. The refused cases all try the free position 3, so
  // nothing but the fence can turn them away.
  std::int32_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r =
        store().commit_step(run("s#" + std::to_string(seq), seq), c.owner, c.attempt, c.epoch, kWide, c.namespace_);
    if (c.held) {
      EXPECT_TRUE(r) << r.error().display();
      ++seq;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "execution claim lost for job " + job_);
    }
  }
  EXPECT_EQ(steps(), static_cast<std::size_t>(seq));
}

// Losing only the claim record does not stop the holder: the commit goes through and writes the
// claim again.
TEST_P(StepsStore, AMissingClaimIsRecreatedForTheHolder) {
  ok(store().release_claim(job_, std::nullopt));
  EXPECT_FALSE(ok(commit(run("a#0", 0))));
  EXPECT_TRUE(has_claim(job_));
  // The fence check answers true when the claim is lost, so false for epoch 7 and true for 8 show
  // which epoch was written.
  EXPECT_FALSE(ok(store().check_claim_fence({job_, "w", 2, 7, {}})));
  EXPECT_TRUE(ok(store().check_claim_fence({job_, "w", 2, 8, {}})));  // written with the committer's epoch
}

TEST_P(StepsStore, SleepParksTheJobAndItsReplayKeepsTheRecordedWakeTime) {
  auto first = ok(commit_sleep(sleep("nap#0", 0), 5000));
  EXPECT_EQ(first, (std::pair<bool, std::int64_t>{false, 5000}));
  // Parking puts the job back to pending at the wake time and drops the claim, so another worker
  // can take it up later.
  EXPECT_EQ(job_state(), "0 5000 -");
  EXPECT_FALSE(has_claim(job_));
  EXPECT_TRUE(ok(store().load_job_steps(job_, std::nullopt)).at(0).sleep);

  // The next attempt replays the sleep: already, at the recorded time, parked again.
  run_attempt(job_, 3, "w2", 9);
  // Asks for 99999 but gets the recorded 5000. Otherwise each replay would push the wake time
  // further away.
  auto replay = ok(commit_sleep(sleep("nap#0", 0), 99999, "w2", 3, 9));
  EXPECT_EQ(replay, (std::pair<bool, std::int64_t>{true, 5000}));
  EXPECT_EQ(job_state(), "0 5000 -");
  EXPECT_EQ(steps(), 1u);
}

TEST_P(StepsStore, SleepOfAJobThatIsNotRunningIsClaimLost) {
  ok(commit_sleep(sleep("nap#0", 0), 5000));  // parked: Pending
  // Key and position are in order, so the refusal comes from the job's state. Unlike the running
  // job with a missing claim above, a parked one does not get its claim back.
  auto r = commit_sleep(sleep("nap#1", 1), 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "execution claim lost for job " + job_);
  EXPECT_EQ(steps(), 1u);
}

// Redis can take part because these tests go through the store's own calls and seed no rows with
// SQL.
TARVOK_STORAGE_BACKENDS(StepsStore, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

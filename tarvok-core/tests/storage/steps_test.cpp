// Durable steps through the Storage handle, on each SQL backend: commits and their replays,
// divergence texts, limits, the fence every commit passes, and sleeps that park the job.
#include <gtest/gtest.h>

#include "storage/sqlite/side_fixture.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"

namespace tarvok::testing {
namespace {

const StepLimits kWide{1u << 30, 1u << 30, 1u << 30};

// A job running in attempt 2 under owner "w" with epoch 7.
class Steps : public BackendStoreTest {
 protected:
  void SetUp() override {
    BackendStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    EnqueueRequest r = request();
    r.namespace_ = "ns";
    job_ = enqueue(r);
    set("status = 1, retry_count = 2, started_at = 1", job_);
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('" + job_ + "', 'w', 1, 7)");
  }

  StepToCommit run(std::string key, std::int32_t seq, std::optional<Bytes> result = Bytes{1}) {
    return StepToCommit{job_, std::move(key), std::move(result), seq, StepKind::Run};
  }
  StepToCommit sleep(std::string key, std::int32_t seq) {
    return StepToCommit{job_, std::move(key), std::nullopt, seq, StepKind::Sleep};
  }
  Result<bool> commit(const StepToCommit& step, const StepLimits& limits = kWide) {
    return store().commit_step(step, "w", 2, 7, limits, std::nullopt);
  }
  std::string failure(Result<bool> r) { return r ? "committed" : r.error().display(); }
  std::int64_t steps() { return count("SELECT count(*) FROM job_steps"); }

  std::string job_;
};

TEST_P(Steps, CommitReplayAndLoad) {
  EXPECT_FALSE(ok(commit(run("a#0", 0, Bytes{1, 2}))));
  EXPECT_TRUE(ok(commit(run("a#0", 0, Bytes{1, 2}))));
  EXPECT_FALSE(ok(commit(run("b#0", 1, std::nullopt))));
  EXPECT_TRUE(ok(commit(run("b#0", 1, Bytes{}))));  // no result and an empty one are the same
  EXPECT_EQ(steps(), 2);
  auto loaded = ok(store().load_job_steps(job_, std::nullopt));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].step_key, "a#0");
  EXPECT_EQ(loaded[0].result, (Bytes{1, 2}));
  EXPECT_EQ(loaded[0].result_len, 2);
  EXPECT_FALSE(loaded[0].sleep);
  EXPECT_EQ(loaded[1].seq, 1);
  EXPECT_EQ(ok(store().load_job_steps(job_, "ns")).size(), 2u);
  EXPECT_TRUE(ok(store().load_job_steps(job_, "other")).empty());
  // The rows carry the job's namespace although the commits named none.
  EXPECT_EQ(count("SELECT count(*) FROM job_steps WHERE namespace = 'ns'"), 2);
}

TEST_P(Steps, DivergenceTexts) {
  ok(commit(run("a#0", 0)));
  ok(commit(run("b#0", 1)));
  const std::string at = "step divergence on job " + job_ + " at position ";
  struct Case {
    StepToCommit step;
    std::string text;
  };
  const Case cases[] = {
      {run("a#0", 0, Bytes{9}),
       at + "0: expected the stored result of 'a#0', found a different result for the same step"},
      {run("x#0", 0), at + "0: expected a run step 'a#0', found a run step 'x#0'"},
      {run("a#0", 2), at + "2: expected an unused step key, found 'a#0', already committed at position 0"},
      {run("c#0", 3), at + "3: expected position 2, found position 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure(commit(c.step)), c.text);
  }
  auto as_sleep = store().commit_sleep_step(sleep("a#0", 0), "w", 2, 7, 5000, kWide, std::nullopt);
  ASSERT_FALSE(as_sleep);
  EXPECT_EQ(as_sleep.error().display(), at + "0: expected a run step 'a#0', found a sleep step 'a#0'");
  ok(store().commit_sleep_step(sleep("nap#0", 2), "w", 2, 7, 5000, kWide, std::nullopt));
  set("status = 1", job_);  // the sleep parked the job; run it again
  EXPECT_EQ(failure(commit(run("nap#0", 2))), at + "2: expected a sleep step 'nap#0', found a run step 'nap#0'");
  EXPECT_EQ(steps(), 3);
}

TEST_P(Steps, SleepWithoutADeadlineDiverges) {
  exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) VALUES ('s', '" + job_ +
       "', 'nap#0', 0, 'sleep', 0, 1)");
  auto r = store().commit_sleep_step(sleep("nap#0", 0), "w", 2, 7, 5000, kWide, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "step divergence on job " + job_ +
                                     " at position 0: expected a sleep step with a deadline, found 'nap#0' with none");
}

TEST_P(Steps, Limits) {
  const Bytes big(1048577, 0);
  EXPECT_EQ(failure(commit(run("big#0", 0, big))), "step 'big#0' exceeds the step bytes limit: 1048577 > 1048576");
  EXPECT_EQ(failure(commit(run("small#0", 0, Bytes(10, 0)), StepLimits{5, 100, 100})),
            "step 'small#0' exceeds the step bytes limit: 10 > 5");

  // 67,108,000 bytes recorded: 1,000 more is over the total.
  exec(numbered(
      64, "INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) SELECT 'r' || i, '" + job_ +
              "', 'k' || i, i - 1, 'run', CASE WHEN i = 64 THEN 67108000 - 63 * 1048576 ELSE 1048576 "
              "END, 1 FROM n"));
  EXPECT_EQ(failure(commit(run("more#0", 64, Bytes(1000, 0)))),
            "step 'more#0' exceeds the total bytes limit: 67109000 > 67108864");

  exec("DELETE FROM job_steps");
  exec(numbered(100000,
                "INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) SELECT 'r' || i, '" +
                    job_ + "', 'k' || i, i - 1, 'run', 0, 1 FROM n"));
  EXPECT_EQ(failure(commit(run("one-more#0", 100000))),
            "step 'one-more#0' exceeds the step count limit: 100001 > 100000");
  EXPECT_EQ(steps(), 100000);
}

TEST_P(Steps, CommitsAreFencedByOwnerAttemptAndEpoch) {
  struct Case {
    const char* what;
    std::string owner;
    std::int32_t attempt;
    std::optional<std::int64_t> epoch;
    std::optional<std::string> namespace_;
    bool held;
  };
  const Case cases[] = {
      {"the holder", "w", 2, 7, std::nullopt, true},
      {"without an epoch", "w", 2, std::nullopt, std::nullopt, true},
      {"in its namespace", "w", 2, 7, "ns", true},
      {"another owner", "other", 2, 7, std::nullopt, false},
      {"an earlier attempt", "w", 1, 7, std::nullopt, false},
      {"another epoch", "w", 2, 8, std::nullopt, false},
      {"another namespace", "w", 2, 7, "elsewhere", false},
  };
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
  EXPECT_EQ(steps(), seq);
}

TEST_P(Steps, AMissingClaimIsRecreatedForTheHolder) {
  exec("DELETE FROM execution_claims");
  EXPECT_FALSE(ok(commit(run("a#0", 0))));
  EXPECT_EQ(strings("SELECT worker_id || ' ' || epoch FROM execution_claims"), std::vector<std::string>{"w 7"});
}

TEST_P(Steps, SleepParksTheJobAndItsReplayKeepsTheRecordedWakeTime) {
  auto first = ok(store().commit_sleep_step(sleep("nap#0", 0), "w", 2, 7, 5000, kWide, std::nullopt));
  EXPECT_EQ(first, (std::pair<bool, std::int64_t>{false, 5000}));
  EXPECT_EQ(strings("SELECT status || ' ' || scheduled_at || ' ' || coalesce(CAST(started_at AS TEXT), '-') FROM jobs"),
            std::vector<std::string>{"0 5000 -"});
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 0);
  EXPECT_TRUE(ok(store().load_job_steps(job_, std::nullopt)).at(0).sleep);

  // The next attempt replays the sleep: already, at the recorded time, parked again.
  set("status = 1, retry_count = 3", job_);
  auto replay = ok(store().commit_sleep_step(sleep("nap#0", 0), "w2", 3, 9, 99999, kWide, std::nullopt));
  EXPECT_EQ(replay, (std::pair<bool, std::int64_t>{true, 5000}));
  EXPECT_EQ(strings("SELECT status || ' ' || scheduled_at FROM jobs"), std::vector<std::string>{"0 5000"});
  EXPECT_EQ(steps(), 1);
}

TEST_P(Steps, SleepOfAJobThatIsNotRunningIsClaimLost) {
  set("status = 0", job_);
  auto r = store().commit_sleep_step(sleep("nap#0", 0), "w", 2, 7, 5000, kWide, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "execution claim lost for job " + job_);
  EXPECT_EQ(steps(), 0);
}

TARVOK_STORAGE_BACKENDS(Steps, TestBackend::Sqlite, TestBackend::Postgres);

}  // namespace
}  // namespace tarvok::testing

// Durable step commits over step rows seeded straight into the SQL backends' job_steps table: a
// stored sleep without a deadline, and the byte and count limits at their edges. Everything else
// of the step commits runs on every backend in steps_store_test.
#include <gtest/gtest.h>

#include "storage/sqlite/side_fixture.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"

namespace tarvok::testing {
namespace {

const StepLimits kWide{1u << 30, 1u << 30, 1u << 30};

// A job running in attempt 2 under owner "w" with epoch 7.
class StepRows : public BackendStoreTest {
 protected:
  void SetUp() override {
    BackendStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    EnqueueRequest r = request();
    r.namespace_ = "ns";
    job_ = enqueue(r);
    run_attempt(job_, 2, "w", 7);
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

TEST_P(StepRows, SleepWithoutADeadlineDiverges) {
  exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) VALUES ('s', '" + job_ +
       "', 'nap#0', 0, 'sleep', 0, 1)");
  auto r = store().commit_sleep_step(sleep("nap#0", 0), "w", 2, 7, 5000, kWide, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "step divergence on job " + job_ +
                                     " at position 0: expected a sleep step with a deadline, found 'nap#0' with none");
}

TEST_P(StepRows, Limits) {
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

TARVOK_STORAGE_BACKENDS(StepRows, TestBackend::Sqlite, TestBackend::Postgres);

}  // namespace
}  // namespace tarvok::testing

/*
 * Runs worker step sessions against real storage backends, checking what survives from one attempt
 * to the next and when an attempt loses the right to commit. The fixture enqueues one job and puts
 * it in the running state for a given attempt and owner; a session opened for that attempt then
 * begins, commits or replays steps. Order matters: the job must be moved to an attempt before a
 * session is opened for it, and moving it again afterwards makes that session stale. Results are
 * read back through the store or through a second session.
 */
#include "step/worker_store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"

namespace tarvok::testing {
namespace {

// A job the test put in the Running state at attempt 2, claimed by worker "w".
class WorkerSteps : public BackendStoreTest {
 protected:
  void SetUp() override {
    BackendStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    job_ = enqueue(request());
    run_attempt(2, "w");
  }

  void run_attempt(int attempt, const std::string& owner) { BackendStoreTest::run_attempt(job_, attempt, owner, 7); }
  bool has_claim() { return BackendStoreTest::has_claim(job_); }
  // "<status code> <scheduled_at>" of the job.
  std::string status_and_schedule() {
    // Reads the job from the store again, so the text reflects what a commit has changed.
    const Job job = *ok(store().get_job(job_, std::nullopt));
    return fmt::format("{} {}", job_status_code(job.status), job.scheduled_at);
  }
  std::size_t recorded_steps() { return ok(store().load_job_steps(job_, std::nullopt)).size(); }

  Result<StepSession> open(std::int32_t attempt, const std::string& owner = "w") {
    return open_worker_step_session(handle(), owner, std::nullopt, job_, attempt);
  }
  StepSession opened(std::int32_t attempt) {
    auto s = open(attempt);
    if (!s) ADD_FAILURE() << s.error().display();
    return std::move(*s);
  }

  // Begins and commits run step `name` with `result`; "ok", "already", or the error's text.
  static std::string run(StepSession& s, const std::string& name, const std::string& result) {
    auto begun = s.sequence().begin_run(name, std::nullopt);
    if (!begun) return begun.error().display();
    if (auto* replay = std::get_if<RunReplay>(&*begun)) {
      return "replayed " + std::string(replay->result.begin(), replay->result.end());
    }
    // The replay case has returned above, so the variant holds a pending step here.
    auto committed = s.check_commit_limits(std::get<PendingStep>(*begun), Bytes(result.begin(), result.end()));
    if (!committed) return committed.error().display();
    return *committed ? "already" : "ok";
  }

  const Storage& handle() const { return store(); }
  std::string job_;
};

// The second attempt passes "other" but gets the stored "abc" and "", so a replay ignores the new
// result. The two recorded results add up to 3 + 0 bytes, and "store" is the first step that
// really commits in this attempt.
TEST_P(WorkerSteps, ALaterAttemptReplaysWhatAnEarlierOneCommitted) {
  {
    StepSession first = opened(2);
    EXPECT_EQ(run(first, "fetch", "abc"), "ok");
    EXPECT_EQ(run(first, "fetch", ""), "ok");
  }
  EXPECT_EQ(recorded_steps(), 2u);

  run_attempt(3, "w");
  StepSession second = opened(3);
  ASSERT_EQ(second.sequence().recorded().size(), 2u);
  const RecordedStep& r = second.sequence().recorded()[0];
  EXPECT_EQ(r.job_id, job_);
  EXPECT_EQ(r.step_key, "fetch#0");
  EXPECT_EQ(r.kind, StepKind::Run);
  EXPECT_EQ(second.sequence().committed_bytes, 3u);
  EXPECT_EQ(run(second, "fetch", "other"), "replayed abc");
  EXPECT_EQ(run(second, "fetch", "other"), "replayed ");
  EXPECT_EQ(run(second, "store", "x"), "ok");
  EXPECT_EQ(second.run_key(), job_);
}

// The unkeyed step load#0 meets fetch#0 at position 0. The refusal comes when the step is begun,
// before any result is offered, so the store keeps its one step.
TEST_P(WorkerSteps, AChangedStepIsRefusedBeforeItRuns) {
  {
    StepSession first = opened(2);
    EXPECT_EQ(run(first, "fetch", "abc"), "ok");
  }
  run_attempt(3, "w");
  StepSession second = opened(3);
  EXPECT_EQ(run(second, "load", "x"),
            "step sequence changed for job " + job_ +
                " at position 0\n  recorded: fetch#0\n  running:  load#0\n  step 0 was 'fetch#0', now 'load#0'\nA "
                "memoized result would answer a different question than the step asking for it. Drain or dead-letter "
                "this task's in-flight jobs before deploying a change to its step sequence.");
  EXPECT_EQ(recorded_steps(), 1u);
}

TEST_P(WorkerSteps, OpeningChecksTheAttemptAgainstTheJob) {
  auto stale = open(1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is<core_error::ClaimLost>());
  EXPECT_EQ(stale.error().display(), "execution claim lost for job job " + job_ + " is on attempt 2 and this one is 1");

  auto missing = open_worker_step_session(handle(), "w", std::nullopt, "no-such-job", 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "execution claim lost for job job no-such-job no longer exists");

  auto elsewhere = open_worker_step_session(handle(), "w", std::string("other-ns"), job_, 2);
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().is<core_error::ClaimLost>()) << "a job of another namespace is not visible";
}

// The session opens while its claim is valid and the job moves on only afterwards, so the refusal
// comes from the commit. A new owner at the same attempt is enough to lose the claim, and so is a
// later attempt by the same owner.
TEST_P(WorkerSteps, ACommitOfASupersededAttemptIsRefused) {
  struct Case {
    const char* label;
    int attempt;
    const char* owner;
  };
  const Case cases[] = {{"reclaimed by another worker", 2, "w2"}, {"retried past this attempt", 3, "w"}};
  for (const auto& c : cases) {
    // Puts the job back to attempt 2 under "w", undoing the previous case.
    run_attempt(2, "w");
    StepSession session = opened(2);
    run_attempt(c.attempt, c.owner);
    EXPECT_EQ(run(session, "late" + std::to_string(c.attempt) + c.owner, "x"), "execution claim lost for job " + job_)
        << c.label;
    EXPECT_EQ(session.sequence().committed_count, 0u) << c.label;
  }
  EXPECT_EQ(recorded_steps(), 0u);
}

// The two results together stay far below the total limit, so the second one can fail only on its
// own size.
TEST_P(WorkerSteps, StepBytesAtTheLimit) {
  StepSession session = opened(2);
  EXPECT_EQ(run(session, "big", std::string(262144, 'x')), "ok");
  EXPECT_EQ(run(session, "big", std::string(262145, 'x')),
            "step 'big#1' exceeds the step bytes limit: 262145 > 262144");
  EXPECT_EQ(recorded_steps(), 1u);
}

TEST_P(WorkerSteps, ADurableSleepParksTheJobUntilItsRecordedDeadline) {
  {
    StepSession first = opened(2);
    auto slept = first.sleep(std::nullopt, std::nullopt, 5000, 1000);
    ASSERT_TRUE(slept) << slept.error().display();
    EXPECT_EQ(*slept, (StepSleepResult{false, 5000, "sleep#0"}));
  }
  // Committing the sleep also reschedules the job for the deadline and gives up the claim, so the
  // next session needs a new run_attempt.
  EXPECT_EQ(status_and_schedule(), "0 5000");
  EXPECT_FALSE(has_claim());

  // Woken early (a crash, a manual run): the recorded deadline still holds and the job parks again.
  run_attempt(2, "w");
  StepSession early = opened(2);
  // At time 2000 a deadline of 9000 is requested, but the first sleep recorded 5000 and that value
  // is returned and scheduled.
  auto again = early.sleep(std::nullopt, std::nullopt, 9000, 2000);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, (StepSleepResult{false, 5000, "sleep#0"}));
  EXPECT_EQ(status_and_schedule(), "0 5000");

  run_attempt(2, "w");
  StepSession woken = opened(2);
  // The time equals the recorded deadline, which already counts as elapsed.
  auto elapsed = woken.sleep(std::nullopt, std::nullopt, 9000, 5000);
  ASSERT_TRUE(elapsed) << elapsed.error().display();
  EXPECT_EQ(*elapsed, (StepSleepResult{true, 5000, "sleep#0"}));
  // An elapsed sleep does not park the job, so its status stays as run_attempt left it.
  EXPECT_EQ(status_and_schedule().substr(0, 2), "1 ");
  EXPECT_EQ(recorded_steps(), 1u);
}

// Repeats the tests above for the three listed backends.
TARVOK_STORAGE_BACKENDS(WorkerSteps, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

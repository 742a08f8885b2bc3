/*
 * Runs StepSession against a step store held in memory, so limits, replay, failed commits, sleeps
 * and the end-of-attempt warning can be checked without a database. A test seeds recorded steps,
 * opens a session over them, asks its sequence to begin a step, and gets back either a stored
 * result or a pending step that is then committed through the session. The store is handed over to
 * the session, but its MemoryState is shared with the test, which can therefore read the stored
 * steps, count commit calls or plant a failure while the session is in use.
 */
#include "step/session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/sqlite/side_fixture.hpp"

namespace tarvok {
namespace {

// A step store in memory: a commit at the next position appends, one at a recorded position with
// the same key is a repeat (a sleep keeps its recorded deadline), anything else diverges.
struct MemoryState {
  bool supported = true;
  std::vector<RecordedStep> steps;
  std::optional<CoreError> fail_next;  // returned by the next call, then cleared
  // Counts calls to both commit methods, including those that fail or turn out to be repeats.
  // Loading steps does not count.
  int commits = 0;
};

// Both commit methods work in the same order: count the call, hand out a planted failure, look for
// a repeat, then insist on the next position. A planted failure thus leaves the steps untouched,
// and the same commit can be tried again.
class MemoryStore : public StepStore {
 public:
  explicit MemoryStore(std::shared_ptr<MemoryState> state) : state_(std::move(state)) {}

  bool supports_steps() const override { return state_->supported; }
  Result<std::vector<RecordedStep>> load_steps(const std::string&, const std::optional<std::string>&) override {
    TRY(take_failure());
    return state_->steps;
  }
  Result<bool> commit_run(const StepCommitRequest& c, const StepLimits&, const std::optional<std::string>&) override {
    ++state_->commits;
    TRY(take_failure());
    // A repeat is recognised by position and key alone. Kind and result are not compared, and the
    // first stored entry stays as it was.
    if (auto at = recorded(c)) return true;
    TRY(next_position(c));
    state_->steps.push_back(RecordedStep{c.job_id, c.step_key, c.seq, c.kind, c.result, std::nullopt, 1});
    return false;
  }
  Result<SleepCommit> commit_sleep(const StepCommitRequest& c, std::int64_t wake_at, const StepLimits&,
                                   const std::optional<std::string>&) override {
    ++state_->commits;
    TRY(take_failure());
    // Returns the stored deadline and ignores the requested one. The entry found must be a sleep,
    // because wake_at is read without a check and run steps leave it empty.
    if (auto at = recorded(c)) return SleepCommit{true, *state_->steps[*at].wake_at};
    TRY(next_position(c));
    state_->steps.push_back(RecordedStep{c.job_id, c.step_key, c.seq, c.kind, std::nullopt, wake_at, 1});
    return SleepCommit{false, wake_at};
  }

 private:
  Result<void> take_failure() {
    if (!state_->fail_next) return {};
    CoreError e = std::move(*state_->fail_next);
    state_->fail_next.reset();
    return std::unexpected(std::move(e));
  }
  // Uses seq as an index, which relies on the entry with seq n sitting at index n. A negative seq
  // becomes a huge index after the cast and matches nothing.
  std::optional<std::size_t> recorded(const StepCommitRequest& c) const {
    const auto at = static_cast<std::size_t>(c.seq);
    if (at < state_->steps.size() && state_->steps[at].step_key == c.step_key) return at;
    return std::nullopt;
  }
  // With two steps stored only seq 2 is accepted; seq 3 would leave a gap, and seq 1 gets here
  // only when its key differs from the stored one. std::cmp_equal compares signed with unsigned by
  // value, so a negative seq cannot match.
  Result<void> next_position(const StepCommitRequest& c) const {
    if (std::cmp_equal(c.seq, state_->steps.size())) return {};
    return std::unexpected(core_error::StepDivergence{c.job_id, c.seq, "the next unused position", "elsewhere"});
  }
  std::shared_ptr<MemoryState> state_;
};

Job job_with(std::optional<std::string> metadata = std::nullopt) {
  Job job;
  job.id = "j1";
  job.metadata = std::move(metadata);
  return job;
}

// The result is `bytes` copies of one character, since these tests look at sizes rather than
// content.
RecordedStep run_step(std::int32_t seq, std::string key, std::size_t bytes = 1) {
  return RecordedStep{"j1", std::move(key), seq, StepKind::Run, Bytes(bytes, 'x'), std::nullopt, 1};
}

// `count` recorded run steps "r#0" ... whose results add up to `total` bytes (the first takes the rest).
std::vector<RecordedStep> recorded_steps(std::size_t count, std::size_t total = 0) {
  std::vector<RecordedStep> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t bytes = i == 0 ? total : 0;
    // The keys r#0, r#1 and so on are those an unkeyed step named "r" gets on successive calls, so
    // the list can be replayed by beginning "r" repeatedly.
    out.push_back(run_step(static_cast<std::int32_t>(i), "r#" + std::to_string(i), bytes));
  }
  return out;
}

struct Opened {
  std::shared_ptr<MemoryState> state;
  StepSession session;
};

Opened open_over(std::vector<RecordedStep> steps, StepLimits limits = kDefaultStepLimits, Job job = job_with()) {
  // The test keeps its own reference to the state because the store itself moves into the session.
  auto state = std::make_shared<MemoryState>();
  state->steps = std::move(steps);
  auto session = StepSession::open(std::make_unique<MemoryStore>(state), job, limits);
  if (!session) ADD_FAILURE() << session.error().display();
  return Opened{state, std::move(*session)};
}

// Begins a step that must not be recorded yet. A refusal is reported as a test failure and yields
// an empty step; a replay is reported by name, after which std::get throws and ends the test.
PendingStep fresh_run(StepSession& s, const std::string& name, std::optional<std::string> key = std::nullopt) {
  auto r = s.sequence().begin_run(name, key);
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return {};
  }
  if (!std::holds_alternative<PendingStep>(*r)) ADD_FAILURE() << name << " replayed";
  return std::get<PendingStep>(*r);
}

// "ok" / "already", or the error's display text.
std::string commit(StepSession& s, const PendingStep& step, std::size_t bytes) {
  // This call both checks the limits and, if they hold, commits to the store. True means the store
  // already had the step.
  auto r = s.check_commit_limits(step, Bytes(bytes, 'y'));
  if (!r) return r.error().display();
  return *r ? "already" : "ok";
}

// The limits apply to the state after the commit: 1000 recorded steps plus this one gives 1001 >
// 1000, and 4194300 recorded bytes plus 5 gives 4194305 > 4194304. Limits configured above the
// hard caps are lowered to them, so a step limit of 2000000 still refuses 1048577 bytes, with
// 1048576 in the message.
TEST(StepSession, LimitsAtTheirBoundaries) {
  struct Case {
    const char* label;
    std::vector<RecordedStep> recorded;
    StepLimits limits;
    std::size_t bytes;
    std::string want;
  };
  const std::size_t mib4 = 4194304;
  const Case cases[] = {
      {"a result of exactly the step limit", {}, kDefaultStepLimits, 262144, "ok"},
      {"one byte over the step limit",
       {},
       kDefaultStepLimits,
       262145,
       "step 'new:k' exceeds the step bytes limit: 262145 > 262144"},
      {"a step limit above the cap",
       {},
       StepLimits{2000000, 67108864, 1000},
       1048577,
       "step 'new:k' exceeds the step bytes limit: 1048577 > 1048576"},
      {"the step after 1000 recorded ones", recorded_steps(1000), kDefaultStepLimits, 1,
       "step 'new:k' exceeds the step count limit: 1001 > 1000"},
      {"a step count above the cap", recorded_steps(100000), StepLimits{262144, mib4, 200000}, 1,
       "step 'new:k' exceeds the step count limit: 100001 > 100000"},
      {"filling the total exactly", recorded_steps(1, mib4 - 4), kDefaultStepLimits, 4, "ok"},
      {"one byte past the total", recorded_steps(1, mib4 - 4), kDefaultStepLimits, 5,
       "step 'new:k' exceeds the total bytes limit: 4194305 > 4194304"},
  };
  for (const auto& c : cases) {
    auto [state, session] = open_over(c.recorded, c.limits);
    // The explicit key lets the step begin although the recorded steps have not been replayed. It
    // takes the position after them, which is the one the store accepts.
    const PendingStep step = fresh_run(session, "new", "k");
    EXPECT_EQ(commit(session, step, c.bytes), c.want) << c.label;
    EXPECT_EQ(state->commits, c.want == "ok" ? 1 : 0) << c.label << ": the store is called only within the limits";
  }
}

// The recorded steps already fill the default count limit of 1000. Replaying them must neither hit
// that limit nor reach the store.
TEST(StepSession, ReplayNeedsNoCapacity) {
  auto [state, session] = open_over(recorded_steps(1000));
  for (int i = 0; i < 1000; ++i) {
    auto r = session.sequence().begin_run("r", std::nullopt);
    ASSERT_TRUE(r && std::holds_alternative<RunReplay>(*r)) << i;
  }
  EXPECT_EQ(state->commits, 0);
}

// One pending step is committed again after three different failures. The sequence counts it only
// once a commit succeeds in full, so a caller can retry with the same step.
TEST(StepSession, FailedCommitsLeaveTheSessionUsable) {
  auto [state, session] = open_over({});
  const PendingStep step = fresh_run(session, "fetch");
  EXPECT_EQ(commit(session, step, 262145), "step 'fetch#0' exceeds the step bytes limit: 262145 > 262144");

  // The planted error is returned before anything is stored, so the store is still empty after
  // this commit.
  state->fail_next = storage_error("disk I/O error");
  EXPECT_EQ(commit(session, step, 3), "storage error: disk I/O error");
  EXPECT_EQ(session.sequence().committed_count, 0u);

  // The store took the commit but the sequence refuses a step that is not the pending one.
  EXPECT_EQ(commit(session, PendingStep{"fetch#0", 0, StepKind::Sleep}, 3),
            "config error: step 'fetch#0' of job j1 was committed out of turn");
  // The store now holds fetch#0 while the sequence still counts nothing; the next commit brings
  // the two back together.
  EXPECT_EQ(session.sequence().committed_count, 0u);

  // The retry finds its key at position 0 and reports a repeat, yet the sequence still adds the
  // step and its 3 bytes.
  EXPECT_EQ(commit(session, step, 3), "already");
  EXPECT_EQ(session.sequence().committed_count, 1u);
  EXPECT_EQ(session.sequence().committed_bytes, 3u);
  // A second unkeyed "fetch" becomes fetch#1 at position 1, and its 2 bytes raise the total from 3
  // to 5.
  EXPECT_EQ(commit(session, fresh_run(session, "fetch"), 2), "ok");
  EXPECT_EQ(session.sequence().committed_bytes, 5u);
  ASSERT_EQ(state->steps.size(), 2u);
  EXPECT_EQ(state->steps[1].step_key, "fetch#1");
}

TEST(StepSession, OpenRefusals) {
  auto state = std::make_shared<MemoryState>();
  // Sequence numbers 0 and 2 leave 1 unused, so index 1 holds seq 2 and opening is refused.
  state->steps = {run_step(0, "a#0"), run_step(2, "a#1")};
  auto holed = StepSession::open(std::make_unique<MemoryStore>(state), job_with(), kDefaultStepLimits);
  ASSERT_FALSE(holed);
  EXPECT_EQ(holed.error().display(), "config error: job j1 has a hole in its step sequence: position 1 holds seq 2");

  state->steps.clear();
  // Loading the steps uses up this failure, so the next open has none pending.
  state->fail_next = storage_error("locked");
  auto failed = StepSession::open(std::make_unique<MemoryStore>(state), job_with(), kDefaultStepLimits);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "storage error: locked");

  // With no failure pending and no steps stored, loading would succeed. The refusal can come only
  // from supports_steps.
  state->supported = false;
  auto unsupported = StepSession::open(std::make_unique<MemoryStore>(state), job_with(), kDefaultStepLimits);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().display(),
            "config error: job j1 uses durable steps, which this storage backend does not implement");
}

// The origin id is used only if the metadata parses and holds a non-empty string under that field.
// An empty string, a number, an absent field, unparsable text or no metadata falls back to the
// job's own id, without an error.
TEST(StepSession, RunKeyFromTheOriginOfARetriedDeadLetter) {
  struct Case {
    std::optional<std::string> metadata;
    std::string want;
  };
  const Case cases[] = {
      {R"({"__origin_job_id":"j0"})", "j0"},
      {R"({"__origin_job_id":""})", "j1"},
      {R"({"__origin_job_id":5})", "j1"},
      {R"({"other":1})", "j1"},
      {"not json", "j1"},
      {std::nullopt, "j1"},
  };
  for (const auto& c : cases) {
    auto [state, session] = open_over({}, kDefaultStepLimits, job_with(c.metadata));
    EXPECT_EQ(session.run_key(), c.want) << c.metadata.value_or("(none)");
  }
}

TEST(StepSession, Sleeps) {
  const auto sleep_at = [](std::int64_t wake_at) {
    return RecordedStep{"j1", "sleep#0", 0, StepKind::Sleep, std::nullopt, wake_at, 1};
  };
  struct Case {
    const char* label;
    std::vector<RecordedStep> recorded;
    std::int64_t requested;
    StepSleepResult want;
    int commits;
    std::uint64_t count_after;
  };
  // The current time is 1000 in these cases. A recorded deadline of 900 has passed, so the sleep
  // ends without a store call. One of 3000 has not, so the sleep is committed again although it is
  // recorded, and the store answers with 3000 instead of the requested 5000. The count stays 1, as
  // the repeat adds no step.
  const Case cases[] = {
      {"new", {}, 5000, {false, 5000, "sleep#0"}, 1, 1},
      {"recorded and passed", {sleep_at(900)}, 5000, {true, 900, "sleep#0"}, 0, 1},
      {"recorded and ahead: the recorded deadline wins", {sleep_at(3000)}, 5000, {false, 3000, "sleep#0"}, 1, 1},
  };
  for (const auto& c : cases) {
    auto [state, session] = open_over(c.recorded);
    auto r = session.sleep(std::nullopt, std::nullopt, c.requested, 1000);
    ASSERT_TRUE(r) << c.label << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.label;
    EXPECT_EQ(state->commits, c.commits) << c.label;
    EXPECT_EQ(session.sequence().committed_count, c.count_after) << c.label;
  }
}

// A sleep takes one place in the step count but adds no bytes. A total of exactly 4194304
// therefore still allows it, and only a total already above the limit refuses it. An empty `want`
// means success.
TEST(StepSession, SleepLimits) {
  struct Case {
    const char* label;
    std::vector<RecordedStep> recorded;
    std::string want;
  };
  const Case cases[] = {
      {"one step too many", recorded_steps(1000), "step 'nap:k' exceeds the step count limit: 1001 > 1000"},
      {"a total already at the limit", recorded_steps(1, 4194304), ""},
      {"a total already over the limit", recorded_steps(1, 4194305),
       "step 'nap:k' exceeds the total bytes limit: 4194305 > 4194304"},
  };
  for (const auto& c : cases) {
    auto [state, session] = open_over(c.recorded);
    auto r = session.sleep("nap", "k", 5000, 1000);
    EXPECT_EQ(r ? "" : r.error().display(), c.want) << c.label;
  }
}

TEST(StepSession, FinishWarnsAboutStepsTheCodeNoLongerRuns) {
  testing::CapturedLog* log = testing::captured_log();
  ASSERT_NE(log, nullptr) << "another sink was installed first";
  using Lines = std::vector<std::pair<LogLevel, std::string>>;
  {
    auto [state, session] = open_over({run_step(0, "a#0"), run_step(1, "b#0")});
    ASSERT_TRUE(session.sequence().begin_run("a", std::nullopt));
    ASSERT_TRUE(session.sequence().begin_run("b", std::nullopt));
    // Both recorded steps were begun again, so there is nothing to warn about.
    session.finish();
    EXPECT_TRUE(log->take().empty());
  }
  auto [state, session] = open_over({run_step(0, "a#0"), run_step(1, "b#0"), run_step(2, "c:k")});
  ASSERT_TRUE(session.sequence().begin_run("a", std::nullopt));
  // The explicit key finds c:k at position 2 and passes over b#0, which is then the one step left
  // for the warning.
  ASSERT_TRUE(session.sequence().begin_run("c", "k"));
  session.finish();
  EXPECT_EQ(log->take(), (Lines{{LogLevel::Warn,
                                 "tarvok_core::step::session: job j1 has 1 recorded step(s) its code no longer runs: "
                                 "[b#0]. Recorded: [a#0, b#0, c:k]; this attempt ran: [a#0, c:k]."}}));
}

}  // namespace
}  // namespace tarvok

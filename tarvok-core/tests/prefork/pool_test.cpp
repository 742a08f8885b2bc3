/*
 * Runs the prefork pool end to end against a fake child program whose behaviour is chosen by a
 * mode string. Jobs enter through TestJobSource, the pool serves them on a thread owned by
 * PoolRun, and outcomes come back on the result channel or through the hand_back callback. A pool
 * test builds a PoolRun, installs channels or a lease registry where it needs them, starts it,
 * then gathers results up to a deadline; finish closes the source and joins the thread. The last
 * two tests call the step refusal mapping and the interpreter lookup directly, with no pool.
 */
#include "prefork/pool.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "prefork/step_ack.hpp"
#include "support/log_capture.hpp"
#include "util/thread.hpp"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

// The producer's end the tests hold: push jobs, then close.
class TestJobSource final : public JobSource {
 public:
  void push(DispatchedJob job) {
    std::vector<DispatchedJob> one;
    one.push_back(std::move(job));
    push_all(std::move(one));
  }
  // Queued at once: the pool's next take finds every one of them.
  void push_all(std::vector<DispatchedJob> jobs) {
    {
      std::lock_guard lock(mu_);
      for (auto& job : jobs) items_.push_back(std::move(job));
    }
    // Notified after the lock is released, so a woken recv does not at once block on mu_.
    cv_.notify_all();
  }
  // Jobs already queued survive the close: recv goes on handing them out and answers nullopt once
  // the queue is empty. A second close changes nothing, which PoolRun relies on when a test calls
  // finish and the destructor calls it again.
  void close() {
    {
      std::lock_guard lock(mu_);
      open_ = false;
    }
    cv_.notify_all();
  }
  std::optional<DispatchedJob> recv() override {
    std::unique_lock lock(mu_);
    // The condition is tested under the lock before sleeping, so a push or close that came earlier
    // is not missed. With two jobs queued and the source closed, two calls return jobs and the
    // third returns nullopt.
    cv_.wait(lock, [&] { return !items_.empty() || !open_; });
    return pop();
  }
  // Does not wait. A nullopt means nothing is queued at this moment and does not tell an open
  // source from a closed one.
  std::optional<DispatchedJob> try_recv() override {
    std::lock_guard lock(mu_);
    return pop();
  }
  // Only records the call for receiver_closed; later pushes still go into the queue.
  void close_receiver() override {
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
  }
  bool receiver_closed() {
    std::lock_guard lock(mu_);
    return receiver_closed_;
  }

 private:
  // The caller must hold mu_. The front job is moved out before its slot is removed, so jobs leave
  // in the order they were pushed.
  std::optional<DispatchedJob> pop() {
    if (items_.empty()) return std::nullopt;
    DispatchedJob job = std::move(items_.front());
    items_.pop_front();
    return job;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DispatchedJob> items_;
  bool open_ = true;
  bool receiver_closed_ = false;
};

// The map is set at construction and not changed afterwards, so lookups need no lock. An id
// outside it gets nullopt, which lets one test mix a leased job with an unregistered one.
class FixedLeases final : public LeaseRegistry {
 public:
  explicit FixedLeases(std::map<std::string, std::string> leases) : leases_(std::move(leases)) {}
  std::optional<std::string> lease_for(const std::string& job_id) const override {
    auto it = leases_.find(job_id);
    if (it == leases_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> leases_;
};

// A session that accepts every commit and has nothing recorded.
class AcceptingChannel final : public AttachChannel {
 public:
  // Echoes the commit's own job id and seq, and leaves the optional fields empty. Since it accepts
  // whatever arrives, a refusal seen in a test with this session must have come from elsewhere.
  scheduler_message::StepAck commit_step(const RelayedStepCommit& commit) override {
    return {commit.job_id, commit.seq, true, false, std::nullopt, std::nullopt, std::nullopt};
  }
  Result<std::vector<RecordedStep>> step_snapshot_for(const std::string&) override { return recorded; }
  std::vector<std::string> disabled_middleware_for(const std::string&) override { return {}; }
  void report_progress(const std::string&, std::int32_t) override {}
  void send_task_log(const std::string&, const std::string&, const std::string&, const std::string&,
                     std::optional<std::string>) override {}
  std::vector<RecordedStep> recorded;
};

// The tests expect retry count 2 and epoch 77 back as DispatchStamp{2, 77}, so changing either
// here breaks those checks.
DispatchedJob job(std::string id, std::int64_t timeout_ms = 0, std::string payload = "p") {
  DispatchedJob d;
  d.job.id = std::move(id);
  d.job.task_name = "t";
  d.job.queue = "default";
  d.job.retry_count = 2;
  d.job.max_retries = 5;
  d.job.timeout_ms = timeout_ms;
  d.job.payload = Bytes(payload.begin(), payload.end());
  d.epoch = 77;
  return d;
}

// One call of the hand_back callback, copied into strings so that it outlives the job and the
// string_view it was given.
struct HandedBack {
  std::string job_id;
  std::string reason;
};

// One pool over the fake child in `mode`, served on its own thread.
class PoolRun {
 public:
  // Builds the pool without starting it, which leaves room to install channels, a lease registry
  // or another result channel before start.
  explicit PoolRun(std::string mode, std::size_t children = 1, bool relay_steps = false) {
    PreforkConfig config;
    config.children = children;
    // The fake child takes the interpreter's place, and the mode reaches it as the app path.
    config.python = TARVOK_FAKE_PREFORK_CHILD;
    config.app_path = std::move(mode);
    config.relay_steps = relay_steps;
    // Short, so that a child that sends no hello fails its start quickly instead of holding up the
    // test.
    config.hello_timeout = 300ms;
    config.shutdown_budget = 2s;
    // The callback keeps this and may run outside the test's thread, hence the lock, and hence the
    // join before PoolRun's members go away.
    config.hand_back = [this](const DispatchedJob& j, std::string_view reason) {
      std::lock_guard lock(mu_);
      handed_back_.push_back({j.job.id, std::string(reason)});
    };
    pool = std::make_shared<PreforkPool>(std::move(config));
  }
  ~PoolRun() { finish(); }

  void start() {
    // The members are read when the thread runs, so a test that replaces results has to do it
    // before start.
    thread_ = NamedThread("test-pool", [this] { pool->serve(jobs, results); });
  }
  void finish() {
    // Close comes before join: a recv on an open, empty source does not return, so a pool waiting
    // there could not be joined.
    jobs.close();
    // Not joinable when start was never called or finish has already run, so calling finish again
    // is harmless.
    if (thread_.joinable()) thread_.join();
  }
  // Waits until `count` results have arrived (or 10 s), then answers all there are.
  std::vector<JobResult> results_after(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The count covers the whole run, not this call: after results_after(1), results_after(2)
    // waits for one more. On a time-out the list is shorter than asked for, so callers check its
    // size.
    while (got_.size() < count && std::chrono::steady_clock::now() < deadline) {
      for (JobResult& r : results->recv_batch(50ms)) got_.push_back(std::move(r));
    }
    return got_;
  }
  // Every result that arrives within `window`, with those already taken.
  std::vector<JobResult> results_within(std::chrono::milliseconds window) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    // Runs for the full window even when results come early, because its use is to show that
    // nothing more arrives. A window of 0 ms skips the loop and answers with the results already
    // taken.
    while (std::chrono::steady_clock::now() < deadline) {
      for (JobResult& r : results->recv_batch(20ms)) got_.push_back(std::move(r));
    }
    return got_;
  }
  std::vector<HandedBack> handed_back() {
    std::lock_guard lock(mu_);
    return handed_back_;
  }

  std::shared_ptr<PreforkPool> pool;
  TestJobSource jobs;
  std::shared_ptr<ResultChannel> results = std::make_shared<ResultChannel>(64);

 private:
  // Guards handed_back_ alone; got_ is touched only by the test's own thread.
  std::mutex mu_;
  std::vector<HandedBack> handed_back_;
  std::vector<JobResult> got_;
  NamedThread thread_;
};

TEST(PreforkPool, TwoJobsInOneSlotAreBothAnsweredWithTheirStamps) {
  PoolRun run("answer");
  run.start();
  run.jobs.push(job("j1", 0, "one"));
  run.jobs.push(job("j2", 0, "two"));
  auto results = run.results_after(2);
  ASSERT_EQ(results.size(), 2u);
  // Keyed by job id, so the check holds whichever answer arrives first.
  std::map<std::string, std::string> payloads;
  for (const JobResult& r : results) {
    const auto* success = std::get_if<job_result::Success>(&r);
    ASSERT_NE(success, nullptr);
    ASSERT_TRUE(success->result);
    payloads[success->job_id] = std::string(success->result->begin(), success->result->end());
    EXPECT_EQ(success->dispatch, (DispatchStamp{2, 77}));
  }
  EXPECT_EQ(payloads, (std::map<std::string, std::string>{{"j1", "one"}, {"j2", "two"}}));
}

TEST(PreforkPool, AnAnswerForAJobAlreadyAnsweredIsDropped) {
  PoolRun run("twice");
  run.start();
  run.jobs.push(job("j1"));
  run.jobs.push(job("j2"));
  // This wait ends as soon as two results are in; the window after it gives a late duplicate time
  // to show up.
  ASSERT_EQ(run.results_after(2).size(), 2u);
  // Each job's second success finds no record: two results, not four.
  EXPECT_EQ(run.results_within(300ms).size(), 2u);
}

// The child's job fails with the answer to its commit as the error text: the kind, a bar, then the
// message, with "ok|" for an accepted commit. The session accepts everything, so the superseded
// outcome of the stale case is decided before the session has a say.
TEST(PreforkPool, StepCommitsAreRefusedOrRelayed) {
  struct Case {
    const char* mode;
    bool relay;
    bool leased;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"commit", false, false, "retryable|step 'k' of job j1 cannot be committed: this worker relays no durable steps"},
      {"commit", true, false, "ok|"},
      {"commit", true, true, "ok|"},
      {"commit-stale", true, true, "superseded|execution claim lost for job j1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.relay ? " relayed" : "") + (c.leased ? " leased" : ""));
    PoolRun run(c.mode, 1, c.relay);
    if (c.relay) {
      auto session = std::make_shared<AcceptingChannel>();
      run.pool->install_attach_step_channel(session);
      run.pool->install_attach_side_channel(session);
    }
    if (c.leased)
      run.pool->set_lease_registry(std::make_shared<FixedLeases>(std::map<std::string, std::string>{{"j1", "L1"}}));
    run.start();
    run.jobs.push(job("j1"));
    auto results = run.results_after(1);
    ASSERT_EQ(results.size(), 1u);
    const auto* failure = std::get_if<job_result::Failure>(&results[0]);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error, c.outcome);
  }
}

TEST(PreforkPool, AStaleSuccessIsRefusedAndTheJobLeftUnanswered) {
  PoolRun run("stale");
  // Only j1 has a lease, so only its success can be held against one. The single result must then
  // be j2's, and the 300 ms window shows that j1 stays without an answer.
  run.pool->set_lease_registry(std::make_shared<FixedLeases>(std::map<std::string, std::string>{{"j1", "L1"}}));
  run.start();
  run.jobs.push(job("j1"));
  run.jobs.push(job("j2"));  // not registered: accepted unchecked
  ASSERT_EQ(run.results_after(1).size(), 1u);
  auto results = run.results_within(300ms);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(result_job_id(results[0]), "j2");
}

TEST(PreforkPool, ATimedOutJobFailsAndItsChildIsReplaced) {
  PoolRun run("hang");
  run.start();
  // Taken before the push, so the measured wait includes any start-up delay and the lower bound of
  // 1000 ms holds on a slow machine too. No upper bound is checked.
  const auto sent = std::chrono::steady_clock::now();
  run.jobs.push(job("j1", 1000));
  auto results = run.results_after(1);
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(results.size(), 1u);
  const auto* failure = std::get_if<job_result::Failure>(&results[0]);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->error, "job timed out after 1000ms");
  EXPECT_TRUE(failure->timed_out);
  EXPECT_TRUE(failure->should_retry);
  EXPECT_EQ(failure->dispatch, (DispatchStamp{2, 77}));
  EXPECT_GE(waited, 1000ms);
  // One billion nanoseconds is the 1000 ms time-out.
  EXPECT_GE(failure->wall_time_ns, 1'000'000'000);
  // The next job finds the slot dead, starts it again and is run (then cancelled) there.
  run.jobs.push(job("j2"));
  // Gives j2 time to reach the new child, since a cancel for a job no child runs has no effect.
  std::this_thread::sleep_for(300ms);
  run.pool->cancel_dispatched_job("j2");
  // The total of 2 includes j1's failure, so j2's result is at index 1.
  results = run.results_after(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<job_result::Cancelled>(results[1]));
}

TEST(PreforkPool, AChildThatExitsFailsTheJobsItHeld) {
  PoolRun run("die");
  run.start();
  run.jobs.push(job("j1"));
  auto results = run.results_after(1);
  ASSERT_EQ(results.size(), 1u);
  const auto* failure = std::get_if<job_result::Failure>(&results[0]);
  ASSERT_NE(failure, nullptr);
  // The number in the message is the slot's index: with one child it is 0.
  EXPECT_EQ(failure->error, "prefork child 0 exited before answering for job j1");
  EXPECT_TRUE(failure->should_retry);
  EXPECT_FALSE(failure->timed_out);
}

TEST(PreforkPool, FailedStartsLeaveNoChildAndHandTheQueueBack) {
  // The three ways a start fails here: no hello at all, another frame before the hello, and a
  // hello with a protocol version the pool does not speak.
  for (const char* mode : {"silent", "nonhello", "protocol2"}) {
    SCOPED_TRACE(mode);
    PoolRun run(mode, 2);
    // Queued before start, so the job is already waiting when the pool finds that neither of its
    // two children came up.
    run.jobs.push(job("queued"));
    run.start();
    // Waits for serve to return, so the checks below see the final state.
    run.finish();
    EXPECT_TRUE(run.pool->started_no_children());
    EXPECT_TRUE(run.jobs.receiver_closed());
    ASSERT_EQ(run.handed_back().size(), 1u);
    EXPECT_EQ(run.handed_back()[0].reason, "no prefork children started");
  }
}

TEST(PreforkPool, FailedStartsAreLoggedWithTheirReason) {
  auto* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  (void)log->take();
  for (const char* mode : {"silent", "nonhello", "protocol2"}) {
    PoolRun run(mode);
    run.start();
    // Joined before the next mode starts, and each run has one child, so the three log lines come
    // in the order of the modes.
    run.finish();
  }
  std::vector<std::string> lines;
  for (auto& [level, line] : log->take()) {
    if (line.find("failed to spawn prefork child") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("child handshake failed: protocol I/O error: no hello within the start time-out"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("child sent a non-hello frame before the handshake completed"), std::string::npos);
  EXPECT_NE(lines[2].find("child speaks worker protocol 2, we speak 1 (child is fake-sdk 9.9; check TARVOK_PYTHON "
                          "points at the same install)"),
            std::string::npos)
      << lines[2];
}

// A reader waits while the result channel is full; once the channel's receiver is gone it lets
// its answer go and ends, so the pool still shuts down.
TEST(PreforkPool, AReaderWaitingOnAFullChannelIsLetGoWhenTheChannelCloses) {
  PoolRun run("answer");
  // With room for one result, a single unread answer fills the channel.
  run.results = std::make_shared<ResultChannel>(1);
  run.start();
  for (const char* id : {"j1", "j2", "j3"}) run.jobs.push(job(id));
  ASSERT_EQ(run.results_after(1).size(), 1u);
  // j2 fills the channel and the reader waits with j3 until the close.
  run.results->close();
  // Would not return if the reader were still stuck in its wait.
  run.finish();
  EXPECT_LE(run.results_within(0ms).size(), 2u);
}

TEST(PreforkPool, AJobTakenAfterStopIsHandedBackWithTheQueue) {
  PoolRun run("answer");
  run.start();
  run.jobs.push(job("j0"));
  // An answer to j0 shows that a child is up, so the later hand-back is due to the stop and not to
  // failed starts.
  ASSERT_EQ(run.results_after(1).size(), 1u);
  run.pool->request_stop();
  // Together: a job pushed once the pool has shut down is the producer's to keep, not handed back.
  run.jobs.push_all({job("j1"), job("j2")});
  run.finish();
  const auto back = run.handed_back();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].job_id, "j1");
  EXPECT_EQ(back[1].job_id, "j2");
  EXPECT_EQ(back[0].reason, "the prefork pool is stopping");
}

TEST(PreforkPool, AFullCancelQueueDropsWithAWarning) {
  auto* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  (void)log->take();
  // A child that stops reading blocks the router once its pipe is full; the queue then fills. The
  // job's time-out kills the child in the end, which frees the router.
  PoolRun run("deaf");
  run.start();
  run.jobs.push(job("j1", 1500));
  std::this_thread::sleep_for(300ms);
  // The count has to exceed what the child's pipe and the cancel queue hold together, or no cancel
  // would be dropped.
  for (int i = 0; i < 5000; ++i) run.pool->cancel_dispatched_job("j1");
  // Called only to wait: j1's time-out is what frees the router, so finish can then end the pool.
  run.results_after(1);
  run.finish();
  bool warned = false;
  for (auto& [level, line] : log->take()) {
    if (line.find("[tarvok] prefork cancel channel full, dropping cancel for j1") != std::string::npos) warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST(PreforkPool, CancellingAJobNoChildRunsWritesNothing) {
  PoolRun run("hang");
  run.start();
  run.jobs.push(job("j1"));
  std::this_thread::sleep_for(300ms);
  run.pool->cancel_dispatched_job("other");
  // The hanging job must not be disturbed by a cancel for another id; the cancel for j1 that
  // follows shows cancelling still works.
  EXPECT_TRUE(run.results_within(200ms).empty());
  run.pool->cancel_dispatched_job("j1");
  auto results = run.results_after(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(result_job_id(results[0]), "j1");
}

// A lost claim is Superseded, errors that the same commit would meet again are Permanent, and
// failures of storage or pool that may pass are Retryable. Storage errors split by kind:
// constraint violations are permanent, a lost connection is not.
TEST(StepAckRefusal, KindFollowsTheError) {
  struct Case {
    CoreError error;
    StepFailureKind kind;
  };
  const std::vector<Case> cases = {
      {core_error::ClaimLost{"j"}, StepFailureKind::Superseded},
      {core_error::StepRejected{"no"}, StepFailureKind::Permanent},
      {core_error::Config{"bad"}, StepFailureKind::Permanent},
      {core_error::StepLimitExceeded{"k", "step count", 2, 1}, StepFailureKind::Permanent},
      {storage_error("dup", StorageErrorKind::UniqueViolation), StepFailureKind::Permanent},
      {storage_error("fk", StorageErrorKind::RestrictViolation), StepFailureKind::Permanent},
      {storage_error("chk", StorageErrorKind::CheckViolation), StepFailureKind::Permanent},
      {storage_error("gone", StorageErrorKind::ConnectionLost), StepFailureKind::Retryable},
      {core_error::StepUnavailable{"later"}, StepFailureKind::Retryable},
      {core_error::Pool{"timed out"}, StepFailureKind::Retryable},
  };
  for (const Case& c : cases) {
    const auto ack = step_ack_refusal("j", 3, c.error);
    EXPECT_EQ(ack.failure, c.kind) << c.error.display();
    EXPECT_EQ(ack.error, c.error.display());
    EXPECT_FALSE(ack.ok);
    EXPECT_EQ(ack.seq, 3);
  }
}

// A variable that is set but empty still wins over the fallback, while the byte FF, which is not
// valid UTF-8, counts as unset. The environment belongs to the whole process, so the variable is
// removed again at the end.
TEST(PreforkInterpreter, EnvironmentOrFallback) {
  ::unsetenv("TARVOK_PYTHON");
  EXPECT_EQ(prefork_interpreter("/usr/bin/py"), "/usr/bin/py");
  ::setenv("TARVOK_PYTHON", "", 1);
  EXPECT_EQ(prefork_interpreter("/usr/bin/py"), "");
  ::setenv("TARVOK_PYTHON", "\xff", 1);
  EXPECT_EQ(prefork_interpreter("/usr/bin/py"), "/usr/bin/py");
  ::setenv("TARVOK_PYTHON", "/opt/py3", 1);
  EXPECT_EQ(prefork_interpreter("/usr/bin/py"), "/opt/py3");
  ::unsetenv("TARVOK_PYTHON");
}

}  // namespace
}  // namespace tarvok

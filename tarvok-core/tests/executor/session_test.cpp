// An attached session over a socketpair with a fake job runner: how job frames are taken or
// declined, what goes back about each job and in which order, step commits and their
// acknowledgements, heartbeats, and how the session stops and shuts down.
#include "executor/session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "executor/link_pair.hpp"
#include "step/snapshot.hpp"
#include "support/log_capture.hpp"

namespace tarvok {
namespace {

namespace em = executor_message;
namespace sm = scheduler_message;
using namespace std::chrono_literals;

// Runs `on_job` for every job it takes, on the runtime thread, one after another. With `take` false
// it takes nothing and only waits for request_stop.
class FakeRunner final : public JobRunner {
 public:
  using OnJob = std::function<void(const DispatchedJob&, ResultChannel&)>;
  explicit FakeRunner(OnJob on_job, bool take = true) : on_job_(std::move(on_job)), take_(take) {}

  // With take_ false this never calls recv, so accepted jobs stay in the queue and can fill it.
  // Otherwise it loops until recv returns nothing. request_stop does not end that loop, so jobs
  // already queued are still run.
  void serve(JobSource& jobs, std::shared_ptr<ResultChannel> results) override {
    if (!take_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_requested_; });
      return;
    }
    while (auto job = jobs.recv()) {
      {
        // The lock is released before on_job_ runs, so a test can call taken() or request a stop
        // while a job is blocked.
        std::lock_guard lock(mu_);
        taken_.push_back(job->job.id);
      }
      on_job_(*job, *results);
    }
  }
  void request_stop() override {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
    cv_.notify_all();
  }
  // Records the id and wakes wait_cancelled; a job that is running is not interrupted.
  void cancel_dispatched_job(const std::string& job_id) override {
    std::lock_guard lock(mu_);
    cancelled_.push_back(job_id);
    cv_.notify_all();
  }

  std::vector<std::string> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  bool stop_requested() {
    std::lock_guard lock(mu_);
    return stop_requested_;
  }
  std::vector<std::string> wait_cancelled() {
    std::unique_lock lock(mu_);
    // After 10 s without a cancel the list returned is empty, so the caller's comparison fails
    // instead of hanging.
    cv_.wait_for(lock, 10s, [&] { return !cancelled_.empty(); });
    return cancelled_;
  }

 private:
  OnJob on_job_;
  bool take_;
  // Guards the two lists and the stop flag, which the session's threads and the test both use. The
  // callback and take_ are set in the constructor and not changed afterwards.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> taken_;
  std::vector<std::string> cancelled_;
  bool stop_requested_ = false;
};

FakeRunner::OnJob succeed() {
  return [](const DispatchedJob& job, ResultChannel& results) {
    results.send(job_result::Success{job.job.id, job.job.task_name, Bytes{'o', 'k'}, 7, std::nullopt});
  };
}

// A one-shot gate the test opens.
struct Gate {
  std::promise<void> promise;
  // Built from the promise, which must therefore be declared before it. A gate can be opened once;
  // a second set_value would throw.
  std::shared_future<void> future = promise.get_future().share();
  void open() { promise.set_value(); }
};

struct Options {
  std::uint32_t slots = 2;
  std::vector<std::string> capabilities = {"lease", "steps", "side_channel"};
  // Long enough that no periodic heartbeat is due during a short test. Tests that need heartbeats
  // lower it to 20 ms.
  std::chrono::nanoseconds heartbeat_interval = 60s;
  std::chrono::nanoseconds step_ack_timeout = 30s;
  std::chrono::nanoseconds shutdown_budget = 5s;
};

struct Attached {
  std::optional<ExecutorSession> session;
  testing::SchedulerEnd scheduler;
  std::shared_ptr<FakeRunner> runner;
  // The reference is good while the session exists. A test that looks at the state after dropping
  // the session has to keep the pointer from session->state() instead.
  ExecutorSessionState& state() { return *session->state(); }
};

// The acknowledgement is queued before the handshake, so it can run on this thread. The hello is
// read here too, so the first frame a test reads comes from the running session.
Attached attach(std::shared_ptr<FakeRunner> runner, const Options& o = {}) {
  testing::captured_log();  // installed before anything logs
  auto pair = testing::link_pair();
  pair.scheduler.send(sm::HelloAck{"sched-1", 1, o.capabilities});
  ExecutorConfig config = ExecutorConfig::new_for("python", "2.1.0");
  config.tasks = {"work"};
  config.slots = o.slots;
  config.heartbeat_interval = o.heartbeat_interval;
  config.step_ack_timeout = o.step_ack_timeout;
  config.shutdown_budget = o.shutdown_budget;
  auto link = handshake_with_scheduler(std::move(pair.transport), config);
  if (!link) throw std::runtime_error(link.error().display());
  pair.scheduler.next();  // the hello
  Attached a{ExecutorSession::attach(std::move(*link), runner), std::move(pair.scheduler), runner};
  return a;
}

sm::Job job_frame(const std::string& id, std::optional<std::string> lease = std::nullopt,
                  std::uint64_t payload_len = 0) {
  // The header announces the payload's length, so payload_len must equal the number of bytes sent
  // with the frame. The 1 and 5 come back in failure frames, and audit is the middleware disabled
  // for the job.
  return sm::Job{id, "work", payload_len, 1, 5, "default", 0, std::nullopt, {"audit"}, std::nullopt, std::move(lease)};
}

// The captured log is shared by the tests in this process, so lines are picked by the executor's
// id, which is new for each session.
std::vector<std::string> executor_lines(ExecutorSessionState& state, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& [l, message] : testing::captured_log()->of_target(kExecutorLogTarget)) {
    if (l == level && message.find(state.executor_id()) != std::string::npos) out.push_back(message);
  }
  return out;
}

// The session's threads go on with their bookkeeping after a frame has been written, so a test
// that has just read the frame must poll for the state to follow. The condition is tried first and
// then every 2 ms, for about 10 s.
bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ExecutorSessionTest, AJobRunsAndItsSuccessCarriesTheLease) {
  ASSERT_NE(testing::captured_log(), nullptr);
  auto a = attach(std::make_shared<FakeRunner>(succeed()));
  const Bytes payload{'p', 'l'};
  a.scheduler.send(job_frame("j-1", "lease-1", payload.size()), payload);
  const auto frame = a.scheduler.next_skipping_heartbeats();
  // The runner's result named no lease; the session adds the one the job came with. The 2 is the
  // length of the payload ok.
  EXPECT_EQ(frame.message, ExecutorMessage(em::Success{"j-1", 2, "work", 7, "lease-1"}));
  EXPECT_EQ(frame.payload, (Bytes{'o', 'k'}));
  EXPECT_EQ(a.runner->taken(), (std::vector<std::string>{"j-1"}));
  // The job is cleared from the state after its result has been written, so this can still be
  // untrue when the frame arrives.
  EXPECT_TRUE(eventually([&] { return a.state().in_flight() == 0 && !a.state().lease_for("j-1"); }));
  EXPECT_EQ(a.state().free_slots(), 2u);
}

TEST(ExecutorSessionTest, JobsThatCannotBeTakenAreDeclinedForRetry) {
  struct Case {
    std::string name;
    bool take;
    bool stop_first;
    std::uint32_t slots;
    int jobs;  // the last one is the declined one
    std::string reason;
  };
  // In the second case the runner takes nothing, so with one slot j-1 and j-2 stay accepted and
  // j-3 finds no room. That leaves 3 - 1 = 2 jobs in flight. In the first case the only job is
  // declined, which leaves none.
  const Case cases[] = {
      {"after stop", true, true, 2, 1, "the executor is draining"},
      {"queue full", false, false, 1, 3, "the executor pool is saturated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.slots = c.slots;
    auto a = attach(std::make_shared<FakeRunner>(succeed(), c.take), o);
    if (c.stop_first) {
      a.state().stop();
      // With the 60 s interval no periodic heartbeat is due yet, so this zero is the one that
      // stopping sends. Reading it first means that the job is sent to a session already known to
      // be draining.
      EXPECT_EQ(a.scheduler.next().message, ExecutorMessage(em::Heartbeat{0}));
    }
    for (int i = 1; i <= c.jobs; ++i) a.scheduler.send(job_frame(fmt::format("j-{}", i), "L"));
    const auto frame = a.scheduler.next_skipping_heartbeats();
    const std::string last = fmt::format("j-{}", c.jobs);
    // A declined job is answered with a failure frame that carries its lease and the reason, so
    // the scheduler hears about it although the runner never did.
    EXPECT_EQ(frame.message, ExecutorMessage(em::Failure{last, "executor did not run 'work': " + c.reason, 1, 5, "work",
                                                         0, true, false, "L"}));
    EXPECT_EQ(executor_lines(a.state(), LogLevel::Warn),
              (std::vector<std::string>{
                  fmt::format("[tarvok] executor {} declining job {}: {}", a.state().executor_id(), last, c.reason)}));
    EXPECT_TRUE(a.runner->taken().empty());
    EXPECT_EQ(a.state().in_flight(), static_cast<std::uint32_t>(c.jobs - 1));
    // The lease is forgotten once the failure is on its way, so it may outlast the frame's arrival.
    EXPECT_TRUE(eventually([&] { return !a.state().lease_for(last); }));
    std::move(*a.session).shutdown();
  }
}

TEST(ExecutorSessionTest, ProgressAndLogLinesPrecedeTheTerminalMessage) {
  for (const bool side_channel : {true, false}) {
    SCOPED_TRACE(side_channel);
    ExecutorSessionState* state = nullptr;
    std::mutex state_mu;
    auto runner = std::make_shared<FakeRunner>([&](const DispatchedJob& job, ResultChannel& results) {
      std::lock_guard lock(state_mu);
      state->report_progress(job.job.id, 40);
      state->send_task_log(job.job.id, "work", "INFO", "half way", std::string("{\"n\":1}"));
      // The result is sent last and names no lease, yet the frame must carry L. The two reports
      // before it do not name one either.
      results.send(job_result::Failure{job.job.id, "boom", "work", 9, 1, 5, false, true, std::nullopt});
    });
    Options o;
    o.capabilities = side_channel ? std::vector<std::string>{"side_channel"} : std::vector<std::string>{};
    // Held until state is set. A callback that ran early would wait for the mutex instead of using
    // a null pointer, and the mutex makes the assignment visible to the runner's thread.
    std::unique_lock lock(state_mu);
    auto a = attach(runner, o);
    state = &a.state();
    lock.unlock();
    a.scheduler.send(job_frame("j-1", "L"));
    std::vector<ExecutorFrame> frames;
    do {
      // The failure is the job's last message, so whatever was read before it must be side-channel
      // frames.
      frames.push_back(a.scheduler.next_skipping_heartbeats());
    } while (!std::holds_alternative<em::Failure>(frames.back().message));
    EXPECT_EQ(frames.back().message, ExecutorMessage(em::Failure{"j-1", "boom", 1, 5, "work", 9, false, true, "L"}));
    frames.pop_back();
    // The runner's threads are joined before this round's mutex and state go out of scope.
    std::move(*a.session).shutdown();
    if (!side_channel) {
      // Without the side channel both reports are dropped, and the job's result still arrives.
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_EQ(frames.size(), 2u);
    // The two side-channel frames may come in either order; both before the result.
    if (std::holds_alternative<em::TaskLog>(frames[0].message)) std::swap(frames[0], frames[1]);
    EXPECT_EQ(frames[0].message, ExecutorMessage(em::Progress{"j-1", 40, "L"}));
    // The 7 is the length of {"n":1}, which travels as the frame's payload and not in its header.
    EXPECT_EQ(frames[1].message, ExecutorMessage(em::TaskLog{"j-1", "work", "INFO", "half way", 7, "L"}));
    EXPECT_EQ(std::string(frames[1].payload.begin(), frames[1].payload.end()), "{\"n\":1}");
  }
}

// The state alone, over a socketpair, with the results thread's steps called by the test.
struct BareState {
  testing::SchedulerEnd scheduler;
  std::shared_ptr<ExecutorSessionState> state;
  // Held by the test in place of a runner, so accepted jobs stay queued until the test receives
  // them.
  ChannelReceiver<DispatchedJob> jobs;
  std::shared_ptr<std::atomic<int>> shutdowns = std::make_shared<std::atomic<int>>(0);
};

// No session threads run here, so queued progress and log lines move only when a test calls the
// flush methods. A sink that is passed in replaces the socket's writer, which lets a test make
// writes fail.
BareState bare_state(std::vector<std::string> capabilities, std::size_t log_capacity = 4096,
                     std::unique_ptr<ByteSink> sink = nullptr) {
  testing::captured_log();  // installed before anything logs
  auto pair = testing::link_pair();
  auto parts = std::move(pair.transport).into_parts();
  if (!parts) throw std::runtime_error(parts.error().message);
  // Room for four jobs, more than any test here hands over.
  auto [sender, receiver] = make_bounded_channel<DispatchedJob>(4);
  auto shutdowns = std::make_shared<std::atomic<int>>(0);
  auto state = std::make_shared<ExecutorSessionState>(ExecutorSessionSetup{
      "e-bare-" + ExecutorConfig::new_for("t", "0").executor_id,
      "sched-1",
      "unix:test",
      std::move(capabilities),
      2,
      BufferedWriter(sink ? std::move(sink) : std::move(parts->writer)),
      [shutdowns, control = std::move(parts->shutdown)] {
        // Counted before the real shutdown is called, so a test can see that the state cut the
        // connection.
        shutdowns->fetch_add(1);
        return control();
      },
      30s,
      log_capacity,
      std::move(sender),
  });
  return BareState{std::move(pair.scheduler), std::move(state), std::move(receiver), shutdowns};
}

TEST(ExecutorSessionStateTest, ProgressCoalescesAndAFullLogQueueDropsItsOldest) {
  auto b = bare_state({"side_channel"}, 2);
  b.state->accept_job(job_frame("j-1", "L"), {});
  b.state->report_progress("j-1", 10);
  b.state->report_progress("j-1", 20);
  // Two reports leave one wake-up: the first call takes it and the second finds none. The flush
  // then sends the latest value, 20, and the 10 is not sent.
  EXPECT_TRUE(b.state->take_progress_wakeup());
  EXPECT_FALSE(b.state->take_progress_wakeup());
  ASSERT_TRUE(b.state->flush_progress());
  // The queue holds two lines, so the third pushes out "one" and the count of dropped lines
  // becomes 1.
  for (const char* text : {"one", "two", "three"}) b.state->send_task_log("j-1", "work", "INFO", text, std::nullopt);
  EXPECT_EQ(b.state->dropped_log_lines(), 1u);
  ASSERT_TRUE(b.state->flush_task_logs());
  // An end mark: reading it straight after the expected frames shows that nothing else was sent
  // between them.
  ASSERT_TRUE(b.state->send_frame(em::Heartbeat{1}, {}));

  EXPECT_EQ(b.scheduler.next().message, ExecutorMessage(em::Progress{"j-1", 20, "L"}));
  for (const char* text : {"two", "three"}) {
    EXPECT_EQ(b.scheduler.next().message, ExecutorMessage(em::TaskLog{"j-1", "work", "INFO", text, std::nullopt, "L"}));
  }
  EXPECT_EQ(b.scheduler.next().message, ExecutorMessage(em::Heartbeat{1}));
}

TEST(ExecutorSessionStateTest, StepCommitsWithoutAStoreAreRefusedUnsent) {
  auto b = bare_state({"side_channel"});
  const RelayedStepCommit commit{"j-1", 3, "fetch#0", StepKind::Run, std::nullopt, Bytes{'x'}, "L", 0};
  // The scheduler offered no steps, so the refusal comes back at once, without a frame and without
  // the 30 s wait for an acknowledgement.
  const auto ack = b.state->commit_step(commit);
  EXPECT_EQ(ack, (sm::StepAck{"j-1", 3, false, false, std::nullopt,
                              "step 'fetch#0' of job j-1 cannot be committed: the scheduler this executor is attached "
                              "to offers no step store",
                              StepFailureKind::Retryable}));
  // The heartbeat is the first frame to arrive, which shows that the refused commit was not
  // written.
  ASSERT_TRUE(b.state->send_frame(em::Heartbeat{2}, {}));
  EXPECT_EQ(b.scheduler.next().message, ExecutorMessage(em::Heartbeat{2}));
}

TEST(ExecutorSessionStateTest, SnapshotsAndMiddlewareAreKeptPerJobUntilItIsForgotten) {
  auto b = bare_state({"steps"});
  b.state->accept_job(job_frame("j-1"), {});
  const std::vector<RecordedStep> steps{{"j-1", "fetch#0", 0, StepKind::Run, Bytes{'r'}, std::nullopt, 5}};
  b.state->record_step_snapshot("j-1", encode_step_snapshot(steps));
  const Bytes bad{'n', 'o', 'p', 'e'};
  // Bytes that do not decode must give an error when j-2 is looked up. An empty snapshot would
  // look like a job with no recorded steps, and those steps would run again.
  b.state->record_step_snapshot("j-2", bad);

  auto got = b.state->step_snapshot_for("j-1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].step_key, "fetch#0");
  EXPECT_EQ((*got)[0].result, (Bytes{'r'}));
  auto broken = b.state->step_snapshot_for("j-2");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<core_error::StepUnavailable>());
  EXPECT_EQ(executor_lines(*b.state, LogLevel::Warn),
            (std::vector<std::string>{
                fmt::format("[tarvok] executor {} {}", b.state->executor_id(), broken.error().display())}));
  // A job with no snapshot at all gets an empty list and no error.
  EXPECT_TRUE(b.state->step_snapshot_for("j-3")->empty());
  EXPECT_EQ(b.state->disabled_middleware_for("j-1"), (std::vector<std::string>{"audit"}));

  b.state->forget_job("j-1");
  // Forgotten jobs look like unknown ones: both lookups come back empty.
  EXPECT_TRUE(b.state->step_snapshot_for("j-1")->empty());
  EXPECT_TRUE(b.state->disabled_middleware_for("j-1").empty());
}

// Each write fails with a broken pipe while flush succeeds, so an error seen by the state comes
// from the write.
class FailingSink final : public ByteSink {
 public:
  IoResult<std::size_t> write_some(std::span<const std::uint8_t>) override {
    return std::unexpected(IoError{IoErrorKind::BrokenPipe, "Broken pipe"});
  }
  IoStatus flush() override { return {}; }
};

TEST(ExecutorSessionStateTest, AFailedWriteStopsTheSessionAndCutsTheConnection) {
  auto b = bare_state({}, 4096, std::make_unique<FailingSink>());
  EXPECT_FALSE(b.state->send_frame(em::Heartbeat{2}, {}));
  EXPECT_TRUE(b.state->stopped());
  EXPECT_TRUE(b.state->draining());
  // At least one, because the test does not fix how many times the connection may be cut.
  EXPECT_GE(b.shutdowns->load(), 1);
  // The job queue is closed: a job arriving now is declined, not queued.
  b.state->accept_job(job_frame("j-1"), {});
  EXPECT_FALSE(b.jobs.try_recv());
  // Just the first warning is compared, since the job declined after it may log another.
  EXPECT_EQ(executor_lines(*b.state, LogLevel::Warn).at(0),
            fmt::format("[tarvok] executor {} failed to send a frame: protocol I/O error: Broken pipe",
                        b.state->executor_id()));
}

TEST(ExecutorSessionTest, AFailedWriteEndsTheReaderToo) {
  Options o;
  // No job is sent in this test, so a heartbeat has to be the write that fails.
  o.heartbeat_interval = 20ms;
  auto a = attach(std::make_shared<FakeRunner>(succeed()), o);
  a.scheduler.shutdown(SHUT_RD);  // our writes now fail with EPIPE; reads would still work
  ASSERT_TRUE(a.state().wait(10s));
  // The runner must be told to stop and the results thread must finish before shutdown is called,
  // as a result of the failed write alone.
  EXPECT_TRUE(eventually([&] { return a.runner->stop_requested() && a.state().results_done(); }));
  std::move(*a.session).shutdown();
  EXPECT_TRUE(a.runner->taken().empty());
}

TEST(ExecutorSessionTest, HeartbeatsReportFreeSlotsThenZeroOnceDraining) {
  Gate release;
  auto runner = std::make_shared<FakeRunner>([&](const DispatchedJob& job, ResultChannel& results) {
    // Keeps the job running, and so its slot taken, until the gate opens.
    release.future.wait();
    succeed()(job, results);
  });
  Options o;
  o.slots = 3;
  o.heartbeat_interval = 20ms;
  auto a = attach(runner, o);
  EXPECT_EQ(a.scheduler.next().message, ExecutorMessage(em::Heartbeat{3}));
  a.scheduler.send(job_frame("j-1"));
  // Heartbeats sent before the job was counted may still report 3, so they are read past until one
  // reports 3 - 1 = 2.
  while (a.scheduler.next().message != ExecutorMessage(em::Heartbeat{2})) {
  }
  a.state().stop();
  ExecutorFrame frame = a.scheduler.next();
  while (frame.message != ExecutorMessage(em::Heartbeat{0})) frame = a.scheduler.next();
  release.open();
  // Draining: the held job still answers, and no heartbeat follows.
  EXPECT_TRUE(std::holds_alternative<em::Success>(a.scheduler.next().message));
  std::move(*a.session).shutdown();
  auto end = read_wire_frame(a.scheduler.reader);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is<protocol_error::PeerClosed>()) << end.error().display();
}

TEST(ExecutorSessionTest, StepCommitsWaitForTheirAcknowledgement) {
  struct Case {
    std::string name;
    std::function<void(testing::SchedulerEnd&, const em::StepCommit&)> scheduler;
    std::chrono::nanoseconds timeout;
    std::int64_t job_timeout_ms;
    std::optional<std::string> refusal;  // none: the scheduler's ack comes back
  };
  const sm::StepAck ok{"j-1", 0, true, true, std::nullopt, std::nullopt, std::nullopt};
  // The wait is bounded by the smaller of the two time-outs, and a job time-out of 0 sets no
  // bound: 50 ms with 0 waits 50 ms, while 30 s with 60 ms waits 60 ms.
  const Case cases[] = {
      {"acknowledged", [&](auto& s, const auto&) { s.send(ok); }, 30s, 0, std::nullopt},
      {"not acknowledged in time", [](auto&, const auto&) {}, 50ms, 0,
       "the scheduler did not acknowledge step 'fetch#0' of job j-1 within 50ms"},
      {"the job's time-out is the smaller bound", [](auto&, const auto&) {}, 30s, 60,
       "the scheduler did not acknowledge step 'fetch#0' of job j-1 within 60ms"},
      {"the connection drops", [](auto& s, const auto&) { s.shutdown(SHUT_WR); }, 30s, 0,
       "the connection to the scheduler ended before step 'fetch#0' of job j-1 was acknowledged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.step_ack_timeout = c.timeout;
    auto a = attach(std::make_shared<FakeRunner>(succeed()), o);
    a.scheduler.send(job_frame("j-1", "L"));
    a.scheduler.next_skipping_heartbeats();  // its success
    // The job is forgotten (its lease with it) just after its success is written.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (a.state().lease_for("j-1") && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    // The commit names the lease L, but the frame expected below carries none. That holds only
    // once the state has dropped the job's lease, so the commit must not be sent before.
    ASSERT_FALSE(a.state().lease_for("j-1"));
    const RelayedStepCommit commit{"j-1", 0, "fetch#0", StepKind::Run, std::nullopt, Bytes{'r'}, "L", c.job_timeout_ms};
    // commit_step blocks until it has an answer, so it runs on another thread while this one plays
    // the scheduler.
    auto pending = std::async(std::launch::async, [&] { return a.state().commit_step(commit); });
    const auto sent = a.scheduler.next_skipping_heartbeats();
    const auto& message = testing::frame_as<em::StepCommit>(sent);
    EXPECT_EQ(message, (em::StepCommit{"j-1", 0, "fetch#0", StepKind::Run, std::nullopt, 1, std::nullopt}));
    EXPECT_EQ(sent.payload, (Bytes{'r'}));
    const auto started = std::chrono::steady_clock::now();
    c.scheduler(a.scheduler, message);
    const auto ack = pending.get();
    if (!c.refusal) {
      EXPECT_EQ(ack, ok);
    } else {
      // No acknowledgement is reported as a retryable refusal that keeps the job and step of the
      // commit, so the caller gets the same type either way.
      EXPECT_EQ(ack, (sm::StepAck{"j-1", 0, false, false, std::nullopt, *c.refusal, StepFailureKind::Retryable}));
    }
    if (c.name == "the connection drops") {
      // Far below the 30 s acknowledgement time-out, so the lost connection itself must have woken
      // the waiting commit.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    std::move(*a.session).shutdown();
  }
}

TEST(ExecutorSessionTest, ALateAcknowledgementIsOnlyLoggedAtDebug) {
  Options o;
  o.step_ack_timeout = 30ms;
  auto a = attach(std::make_shared<FakeRunner>(succeed()), o);
  const RelayedStepCommit commit{"j-9", 4, "wait#0", StepKind::Sleep, 123, {}, std::nullopt, 0};
  // Returns once the 30 ms have passed. The job was never accepted, and the commit is sent all the
  // same.
  EXPECT_FALSE(a.state().commit_step(commit).ok);
  // Takes the commit frame out of the stream; its acknowledgement is sent when nobody waits for it
  // any longer.
  a.scheduler.next_skipping_heartbeats();
  a.scheduler.send(sm::StepAck{"j-9", 4, true, false, 123, std::nullopt, std::nullopt});
  const std::string expected =
      fmt::format("[tarvok] executor {} received a step ack for job j-9 step 4 that nothing was waiting on",
                  a.state().executor_id());
  // The whole list is compared, so the late acknowledgement must give exactly one debug line.
  EXPECT_TRUE(eventually([&] { return executor_lines(a.state(), LogLevel::Debug) == std::vector{expected}; }));
  EXPECT_FALSE(a.state().stopped());
  EXPECT_TRUE(executor_lines(a.state(), LogLevel::Warn).empty());
  std::move(*a.session).shutdown();
}

TEST(ExecutorSessionTest, ControlFramesReachTheRunnerAndEndTheSession) {
  auto a = attach(std::make_shared<FakeRunner>(succeed()));
  // The header announces three bytes of payload, and the reader has to skip them along with it.
  // Otherwise the next header would begin with abc and end the session.
  const std::string_view unknown = "{\"type\":\"rebalance\",\"payload_len\":3}\nabc";
  // The same unknown frame goes out twice, but a single warning is expected below, so a repeated
  // type is not reported again.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(a.scheduler.writer.write_all({reinterpret_cast<const std::uint8_t*>(unknown.data()), unknown.size()}));
  }
  ASSERT_TRUE(a.scheduler.writer.flush());
  a.scheduler.send(sm::HelloAck{"sched-1", 1, {}});
  // Frames are handled in order, so once the cancel reaches the runner, the unknown frames and the
  // stray acknowledgement before it have been dealt with without ending the session.
  a.scheduler.send(sm::Cancel{"j-7"});
  EXPECT_EQ(a.runner->wait_cancelled(), (std::vector<std::string>{"j-7"}));
  EXPECT_FALSE(a.state().stopped());
  a.scheduler.send(sm::Shutdown{});
  ASSERT_TRUE(a.state().wait(10s));
  EXPECT_TRUE(eventually([&] { return a.runner->stop_requested(); }));
  const std::string& id = a.state().executor_id();
  EXPECT_EQ(executor_lines(a.state(), LogLevel::Warn),
            (std::vector<std::string>{
                fmt::format("[tarvok] scheduler sent a 'rebalance' frame executor {} does not know; ignoring it "
                            "(upgrade the executor to use it)",
                            id),
                fmt::format("[tarvok] executor {} received a handshake frame mid-stream", id)}));
  const auto info = executor_lines(a.state(), LogLevel::Info);
  EXPECT_NE(std::ranges::find(info, fmt::format("[tarvok] scheduler asked executor {} to shut down", id)), info.end());
  std::move(*a.session).shutdown();
}

TEST(ExecutorSessionTest, ShutdownJoinsADrainedSessionAndLeavesAHungOneBehind) {
  for (const bool hung : {false, true}) {
    SCOPED_TRACE(hung ? "hung job" : "drained");
    auto release = std::make_shared<Gate>();
    // The gate is captured by value because a hung runner's thread can outlive shutdown and the
    // session. A reference to a local would be risky there.
    auto runner = std::make_shared<FakeRunner>([release](const DispatchedJob& job, ResultChannel& results) {
      release->future.wait();
      succeed()(job, results);
    });
    Options o;
    // A drained session must finish well inside its budget even on a loaded machine; a hung one
    // spends all of it.
    o.shutdown_budget = hung ? 100ms : 5000ms;
    auto a = attach(runner, o);
    if (hung) {
      a.scheduler.send(job_frame("j-1"));
      // Waits until the runner really holds the job, so shutdown meets a job that is running and
      // not one still on its way.
      ASSERT_TRUE(eventually([&] { return a.runner->taken().size() == 1; }));
    } else {
      release->open();
    }
    const std::string id = a.state().executor_id();
    // A copy of the pointer keeps the state alive after the session is dropped, both for the
    // checks below and for threads that were left behind.
    auto state = a.session->state();
    std::move(*a.session).shutdown();
    a.session.reset();
    const auto warnings = executor_lines(*state, LogLevel::Warn);
    const std::string undrained = fmt::format(
        "[tarvok] executor {} did not drain 1 job(s) within the shutdown budget; disconnecting — they will be reaped",
        id);
    EXPECT_EQ(warnings, hung ? std::vector{undrained} : std::vector<std::string>{});
    const auto info = executor_lines(*state, LogLevel::Info);
    // The reader, woken by the transport's shutdown, may log its own end after this line.
    EXPECT_EQ(std::count(info.begin(), info.end(), fmt::format("[tarvok] executor {} detached", id)), 1);
    // Right after shutdown the results thread has ended if the session drained. With a hung job it
    // cannot have ended, since the job still waits at the gate.
    EXPECT_EQ(state->results_done(), !hung);
    if (hung) release->open();  // the left threads finish on their own
    // Waits for the left threads to finish too, so they do not run on into the next test.
    EXPECT_TRUE(eventually([&] { return state->results_done(); }));
  }
}

TEST(DurationTextTest, WritesTheLargestUnitWithAShortFraction) {
  // The unit is the largest in which the value is at least 1, and trailing zeros are cut: 1500 ms
  // becomes 1.5s and 250 ms stays 250ms. One second and one nanosecond needs all nine decimals,
  // and zero is written in nanoseconds.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {30s, "30s"},   {1500ms, "1.5s"}, {250ms, "250ms"},           {std::chrono::microseconds(1500), "1.5ms"},
      {10us, "10µs"}, {7ns, "7ns"},     {1s + 1ns, "1.000000001s"}, {0ns, "0ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text);
}

}  // namespace
}  // namespace tarvok

#include "scheduler/run_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "scheduler/scheduler_fixture.hpp"
#include "support/log_capture.hpp"

namespace tarvok::testing {
namespace {

using std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds since the loop started, on the virtual clock.
using Ms = std::int64_t;

// Notes on the virtual clock every pass (a pass asks the channel for room before it claims) and
// every job it is sent, and in order every send and every hold and release of its wakes; the test
// rings its room-again signal.
class NotingChannel final : public WorkerChannel {
 public:
  explicit NotingChannel(std::function<Ms()> clock) : clock_(std::move(clock)) {}
  std::size_t free_places() const override {
    passes.push_back(clock_());
    if (probe) probed.push_back(probe());
    return 8;
  }
  SendResult try_send(DispatchedJob job) override {
    sent.emplace_back(clock_(), job.job.id);
    wakes.push_back("send");
    return SendResult::Sent;
  }
  NotifySignal* space_signal() override { return &space; }
  void hold_wakes() override { wakes.push_back("hold"); }
  void release_wakes() override { wakes.push_back("release"); }

  mutable std::vector<Ms> passes;
  std::vector<std::pair<Ms, std::string>> sent;
  std::vector<std::string> wakes;
  NotifySignal space;
  // Asked at every pass when set, its answers kept in `probed`.
  std::function<bool()> probe;
  mutable std::vector<bool> probed;

 private:
  std::function<Ms()> clock_;
};

struct Wait {
  Ms begins;
  Ms lasts;  // as asked for; a wait cut short by a signal ends when it begins
  friend bool operator==(const Wait&, const Wait&) = default;
};

void PrintTo(const Wait& w, std::ostream* os) {
  *os << "{" << w.begins << ", " << w.lasts << "}";
}

// The loop runs on the test's thread in virtual time: each wait first runs the test's actions that
// are due by then, then returns at once when the loop's bell has rung, else moves the monotonic and
// the wall clock on to its deadline. Nothing here sleeps.
template <class Base>
class RunLoopOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The storage tells due from future enqueues on the real clock; an hour back, what the test
    // enqueues as due at its virtual now stays due.
    this->now -= 3600 * 1000;
    start_ = this->mono;
    this->wait = [this](NotifySignal& bell, SteadyTime deadline) { on_wait(bell, deadline); };
    this->use(this->make(one_pass_at_a_time({})));
  }

  // A scheduler with this configuration, on a local push listener when asked.
  void remake(SchedulerConfig config, bool listener) {
    this->use(this->make(one_pass_at_a_time(std::move(config))));
    if (listener) this->sched().install_push_listener(*this->handle().start_push_listener(std::nullopt, {"q"}));
  }

  Ms elapsed() const { return std::chrono::duration_cast<milliseconds>(this->mono - start_).count(); }
  // Runs `action` in the first wait that begins at `when` or later.
  void at(Ms when, std::function<void()> action) { actions_.emplace(when, std::move(action)); }
  void shutdown_at(Ms when) {
    at(when, [this] { this->sched().shutdown_signal().notify_one(); });
  }

  Result<void> run() {
    return run_scheduler_loop(this->sched(), noted, [this](Scheduler&, MaintenanceCounters&) {
      maintained.push_back(elapsed());
      return maintenance_finds_work.contains(maintained.size() - 1);
    });
  }

  std::vector<Wait> waits;
  std::vector<bool> under_way_in_waits;          // the scheduler's claims_under_way in each wait
  std::vector<Ms> maintained;                    // when maintenance ran
  std::set<std::size_t> maintenance_finds_work;  // which of its runs report work
  NotingChannel noted{[this] { return elapsed(); }};

 private:
  // A loop that never ends would otherwise keep the test running.
  static constexpr std::size_t kMaxWaits = 500;

  void on_wait(NotifySignal& bell, SteadyTime deadline) {
    const Ms lasts = std::max<Ms>(0, std::chrono::duration_cast<milliseconds>(deadline - this->mono).count());
    waits.push_back({elapsed(), lasts});
    under_way_in_waits.push_back(this->sched().claims_under_way());
    while (!actions_.empty() && actions_.begin()->first <= elapsed()) {
      auto action = std::move(actions_.begin()->second);
      actions_.erase(actions_.begin());
      action();
    }
    if (waits.size() >= kMaxWaits) {
      ADD_FAILURE() << "the loop did not end";
      this->sched().shutdown_signal().notify_one();
    }
    if (bell.try_take()) return;
    this->mono += milliseconds(lasts);
    this->now += lasts;
  }

  // Virtual time and the noting channel belong to the test's thread: its passes run there, one
  // after another (overlapped passes have tests of their own).
  static SchedulerConfig one_pass_at_a_time(SchedulerConfig config) {
    config.claim_overlap = 1;
    return config;
  }

  SteadyTime start_;
  std::multimap<Ms, std::function<void()>> actions_;
};

// Each SQL backend (TEST_P), and SQLite alone (TEST_F) for the cases that time the loop without a
// listener or with the local one: PostgreSQL subscribes its scheduler to a wake ticker by default.
using RunLoop = RunLoopOn<BackendSchedulerTest>;
using RunLoopOnSqlite = RunLoopOn<SchedulerTest>;

TEST_F(RunLoopOnSqlite, AShutdownNotifiedBeforehandEndsItAtOnce) {
  for (const bool listener : {false, true}) {
    SCOPED_TRACE(listener ? "with a listener" : "polling");
    remake({}, listener);
    waits.clear();
    noted.passes.clear();
    sched().shutdown_signal().notify_one();
    ASSERT_TRUE(run());
    // Its first wait found the bell rung: no time passed and nothing ran after it.
    EXPECT_EQ(waits.size(), 1u);
    EXPECT_EQ(elapsed(), 0);
    EXPECT_TRUE(maintained.empty());
    EXPECT_EQ(noted.passes.size(), listener ? 1u : 0u);  // with a listener it polls before it first waits
  }
}

TEST_P(RunLoop, AShutdownEndsItInTheWaitItArrivesIn) {
  for (const bool listener : {false, true}) {
    SCOPED_TRACE(listener ? "with a listener" : "polling");
    remake({}, listener);
    maintained.clear();
    noted.passes.clear();
    const Ms from = elapsed();
    shutdown_at(from + 350);
    ASSERT_TRUE(run());
    ASSERT_FALSE(waits.empty());
    const Ms stopped = waits.back().begins;
    EXPECT_GE(stopped, from + 350);
    EXPECT_EQ(elapsed(), stopped);
    // Nothing ran after it.
    ASSERT_FALSE(maintained.empty());
    EXPECT_LE(maintained.back(), stopped);
    EXPECT_LE(noted.passes.back(), stopped);
  }
}

struct PollingCase {
  const char* name;
  std::int64_t poll_interval_ms;
  std::set<std::size_t> maintenance_finds_work;
  std::optional<Ms> due_job_from;  // a due job is enqueued in the first wait from then
  std::vector<Wait> waits;
  std::optional<Ms> sent_at;  // when that job is sent
};

void PrintTo(const PollingCase& c, std::ostream* os) {
  *os << c.name;
}

class RunLoopPolling : public RunLoopOnSqlite, public ::testing::WithParamInterface<PollingCase> {};

TEST_P(RunLoopPolling, WithoutAListenerItPollsEveryIntervalBusyOrIdleAndMaintainsOnA200MsTick) {
  const PollingCase& c = GetParam();
  SchedulerConfig config;
  config.poll_interval = milliseconds(c.poll_interval_ms);
  remake(std::move(config), false);
  maintenance_finds_work = c.maintenance_finds_work;
  std::string job;
  if (c.due_job_from) at(*c.due_job_from, [&] { job = enqueue_due(); });
  at(c.waits.back().begins, [this] { sched().shutdown_signal().notify_one(); });
  ASSERT_TRUE(run());
  EXPECT_EQ(waits, c.waits);
  // The tick comes every 200 ms from the start, whatever the polls do.
  std::vector<Ms> ticks;
  for (Ms t = 0; t <= waits.back().begins; t += 200) ticks.push_back(t);
  EXPECT_EQ(maintained, ticks);
  if (c.sent_at) {
    EXPECT_EQ(noted.sent, (std::vector<std::pair<Ms, std::string>>{{*c.sent_at, job}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunLoopPolling,
    ::testing::Values(
        // The first poll comes at once, then one every interval.
        PollingCase{"Idle", 50, {}, {}, {{0, 0}, {0, 50}, {50, 50}, {100, 50}, {150, 50}, {200, 50}, {250, 50}}, {}},
        // An interval above the tick: the tick wakes the loop without polling.
        PollingCase{
            "ALongInterval", 500, {}, {}, {{0, 0}, {0, 200}, {200, 200}, {400, 100}, {500, 100}, {600, 200}}, {}},
        // The tick at 200 finds work: a poll at once, the next one an interval after it.
        PollingCase{"MaintenanceWorkPollsAtOnce",
                    500,
                    {1},
                    {},
                    {{0, 0}, {0, 200}, {200, 200}, {400, 200}, {600, 100}, {700, 100}},
                    {}},
        // Enqueued at 600, sent by the poll at 1000: within one interval after a busy or an idle
        // turn alike.
        PollingCase{"ADueJobWaitsOneIntervalAtMost",
                    500,
                    {},
                    600,
                    {{0, 0}, {0, 200}, {200, 200}, {400, 100}, {500, 100}, {600, 200}, {800, 200}, {1000, 200}},
                    1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunLoopOnSqlite, FreedCapacityOrRoomInTheChannelCutsTheWaitShort) {
  struct Case {
    const char* name;
    bool listener;
    std::function<NotifySignal&()> signal;
  };
  const Case cases[] = {
      {"capacity, polling", false, [this]() -> NotifySignal& { return sched().capacity_signal(); }},
      {"room, polling", false, [this]() -> NotifySignal& { return noted.space; }},
      {"capacity, with a listener", true, [this]() -> NotifySignal& { return sched().capacity_signal(); }},
      {"room, with a listener", true, [this]() -> NotifySignal& { return noted.space; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remake({}, c.listener);
    waits.clear();
    noted.passes.clear();
    const Ms from = elapsed();
    // Polling, the wait from from+150 would last 50 ms; with a listener no pass is due before
    // from+2000.
    std::optional<Ms> rung;
    std::size_t passes_before = 0;
    at(from + 150, [&] {
      rung = elapsed();
      passes_before = noted.passes.size();
      c.signal().notify_one();
    });
    shutdown_at(from + 700);
    ASSERT_TRUE(run());
    ASSERT_TRUE(rung);
    ASSERT_GT(noted.passes.size(), passes_before);
    EXPECT_EQ(noted.passes[passes_before], *rung) << "the next pass did not come when it rang";
    if (!c.listener) {
      auto next = std::find_if(waits.begin(), waits.end(), [&](const Wait& w) { return w.begins == *rung; });
      ASSERT_NE(next, waits.end());
      ASSERT_NE(++next, waits.end());
      EXPECT_EQ(*next, (Wait{*rung, 50}));
    }
  }
}

TEST_P(RunLoop, AFullBatchPassIsFollowedByTheNextWithoutWaiting) {
  for (const bool listener : {false, true}) {
    SCOPED_TRACE(listener ? "with a listener" : "polling");
    SchedulerConfig config;
    config.batch_size = 8;
    config.poll_interval = milliseconds(50);
    remake(std::move(config), listener);
    noted.sent.clear();
    const Ms from = elapsed();
    std::set<std::string> queued;
    // 20 due jobs make two full passes and a short one, all in the turn that finds them.
    at(from, [&] {
      for (int i = 0; i < 20; ++i) queued.insert(enqueue_due());
      sched().capacity_signal().notify_one();
    });
    shutdown_at(from + 1000);
    ASSERT_TRUE(run());
    ASSERT_EQ(noted.sent.size(), queued.size());
    std::set<std::string> sent;
    for (const auto& [when, id] : noted.sent) {
      EXPECT_EQ(when, from) << id << " waited for a later turn";
      sent.insert(id);
    }
    EXPECT_EQ(sent, queued);
  }
}

TEST_P(RunLoop, ClaimsAreUnderWayFromADispatchingPassToOneThatIsNotAndEachPassWakesOnce) {
  struct Case {
    const char* name;
    bool listener;
    int jobs;
    // Of the turn that finds the jobs: claims_under_way at each of its passes (the last finds
    // nothing left), and the channel's sends with the holds and releases of its wakes.
    std::vector<bool> under_way;
    std::vector<std::string> wakes;
  };
  auto sends = [](int n) { return std::vector<std::string>(static_cast<std::size_t>(n), "send"); };
  auto joined = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<std::string> hold{"hold"}, release{"release"};
  // Batches of 8: a pass of one job sends it without holding anything back.
  const Case cases[] = {
      {"20 jobs, polling",
       false,
       20,
       {false, true, true, true},
       joined({hold, sends(8), release, hold, sends(8), release, hold, sends(4), release})},
      {"17 jobs, with a listener",
       true,
       17,
       {false, true, true, true},
       joined({hold, sends(8), release, hold, sends(8), release, sends(1)})},
      {"1 job, polling", false, 1, {false, true}, sends(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerConfig config;
    config.batch_size = 8;
    config.poll_interval = milliseconds(50);
    remake(std::move(config), c.listener);
    const Ms from = elapsed();
    noted.probe = [this] { return sched().claims_under_way(); };
    at(from, [&] {
      for (int i = 0; i < c.jobs; ++i) enqueue_due();
      noted.wakes.clear();
      noted.passes.clear();
      noted.probed.clear();
      sched().capacity_signal().notify_one();
    });
    shutdown_at(from + 1000);
    under_way_in_waits.clear();
    ASSERT_TRUE(run());
    noted.probe = nullptr;
    // The turn's passes come first; every later one (a listener may poll again at once) finds
    // nothing, with no claims under way.
    ASSERT_GE(noted.probed.size(), c.under_way.size());
    const auto rest = noted.probed.begin() + static_cast<std::ptrdiff_t>(c.under_way.size());
    EXPECT_EQ(std::vector<bool>(noted.probed.begin(), rest), c.under_way);
    EXPECT_EQ(std::count(rest, noted.probed.end(), true), 0);
    EXPECT_EQ(noted.wakes, c.wakes);
    EXPECT_EQ(std::count(under_way_in_waits.begin(), under_way_in_waits.end(), true), 0)
        << "the loop waited with claims still under way";
  }
}

TEST_F(RunLoopOnSqlite, WithAListenerADueEnqueuePollsAtOnceAndAFutureOneIsOnlyRemembered) {
  remake({}, true);
  // Through the storage handle, which wakes the listener.
  auto enqueue_at = [&](std::int64_t scheduled_at) {
    EnqueueRequest r = request();
    r.scheduled_at = scheduled_at;
    return ok(handle().enqueue(std::move(r))).id;
  };
  std::string due;
  std::optional<Ms> due_at;
  std::int64_t later_ms = 0;
  at(300, [&] {
    later_ms = now_ms() + 3600 * 1000;
    enqueue_at(later_ms);
  });
  at(500, [&] {
    due_at = elapsed();
    due = enqueue_at(now);
  });
  shutdown_at(700);
  ASSERT_TRUE(run());
  ASSERT_TRUE(due_at);
  // Passes: the first before waiting, then only those the due enqueue asked for: the one that
  // sent it and the one after it that found nothing more.
  EXPECT_EQ(noted.passes, (std::vector<Ms>{0, *due_at, *due_at}));
  EXPECT_EQ(noted.sent, (std::vector<std::pair<Ms, std::string>>{{*due_at, due}}));
  EXPECT_EQ(sched().wake_times(), std::vector<std::int64_t>{later_ms});
  // Maintenance on its own 200 ms tick, the first at once.
  EXPECT_EQ(maintained, (std::vector<Ms>{0, 200, 400, 600, 800}));
}

struct DeadlineCase {
  const char* name;
  std::optional<std::int64_t> remembered_in_ms;  // a wake time this far after the start
  std::vector<Ms> passes;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) {
  *os << c.name;
}

class RunLoopDeadline : public RunLoopOnSqlite, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(RunLoopDeadline, WithAListenerTheTimerPassComes100MsTo2SAfterThePrevious) {
  const DeadlineCase& c = GetParam();
  remake({}, true);
  if (c.remembered_in_ms) sched().schedule_wake_at(now + *c.remembered_in_ms);
  shutdown_at(c.passes.back() + 1);
  ASSERT_TRUE(run());
  EXPECT_EQ(noted.passes, c.passes);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunLoopDeadline,
                         ::testing::Values(DeadlineCase{"NothingRemembered", {}, {0, 2000, 4000}},
                                           // Not sooner than 100 ms after the pass before.
                                           DeadlineCase{"Due10MsAhead", 10, {0, 100, 2100}},
                                           // At most 2 s apart, and on time once it is near.
                                           DeadlineCase{"Due5SAhead", 5000, {0, 2000, 4000, 5000, 7000}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OutageCase {
  const char* name;
  bool listener;
  std::vector<Ms> passes;  // every pass up to the end of the case
};

void PrintTo(const OutageCase& c, std::ostream* os) {
  *os << c.name;
}

class RunLoopOutage : public RunLoopOnSqlite, public ::testing::WithParamInterface<OutageCase> {};

// Without its table every claim fails, as against a storage that does not answer; the table is back
// at 2000.
TEST_P(RunLoopOutage, FailingPassesBackOffUpTo2SAreReportedOnceAndTheLoopGoesOnUntilStorageAnswers) {
  const OutageCase& c = GetParam();
  CapturedLog* log = captured_log();
  ASSERT_NE(log, nullptr);
  remake({}, c.listener);
  (void)log->take();
  exec("ALTER TABLE jobs RENAME TO jobs_away");
  at(2000, [&] { exec("ALTER TABLE jobs_away RENAME TO jobs"); });
  shutdown_at(c.passes.back());
  ASSERT_TRUE(run());
  EXPECT_EQ(noted.passes, c.passes);

  std::vector<std::pair<LogLevel, std::string>> lines;
  for (auto& [level, line] : log->of_target("tarvok_core::scheduler")) {
    if (line.find("storage") != std::string::npos) lines.emplace_back(level, line);
  }
  // Passes 0, 100, 300, 700 and 1500 failed: one warning, then debug lines, then one info line.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].first, LogLevel::Warn);
  EXPECT_EQ(lines[0].second,
            "scheduler error: storage error: no such table: jobs; polling on with back-off until storage answers "
            "again");
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(lines[i].first, LogLevel::Debug) << lines[i].second;
    EXPECT_EQ(lines[i].second,
              fmt::format("scheduler error: storage error: no such table: jobs (failed pass {} in a row)", i + 1));
  }
  EXPECT_EQ(lines[5].first, LogLevel::Info);
  EXPECT_EQ(lines[5].second, "storage answers again after 5 failed passes in 3100 ms; polling resumes");
}

INSTANTIATE_TEST_SUITE_P(Cases, RunLoopOutage,
                         ::testing::Values(
                             // The waits double from the interval (50 ms) up to 2 s (no jitter with this random
                             // source): 100, 200, 400, 800, 1600; the pass at 3100 works, and the interval is back.
                             OutageCase{"Polling", false, {0, 100, 300, 700, 1500, 3100, 3150, 3200}},
                             // With a listener the same; once storage answers, an idle loop waits its 2 s again.
                             OutageCase{"WithAListener", true, {0, 100, 300, 700, 1500, 3100, 5100}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunLoopOnSqlite, AStoreBeyondRepairEndsItWithItsError) {
  // The table's root page points past the end of the file; the new schema version makes every
  // connection read it.
  const std::int64_t version = count("PRAGMA schema_version");
  exec(
      fmt::format("PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = 99999 WHERE name = 'jobs'; "
                  "PRAGMA schema_version = {}; PRAGMA writable_schema = OFF",
                  version + 1));
  auto ended = run();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_store_beyond_repair()) << ended.error().display();
  EXPECT_EQ(noted.passes.size(), 1u) << "it tried again after the store said it is beyond repair";
}

// ---- On its own thread, in real time ----

// A channel the loop's thread sends into while the test waits for the sends.
class WaitableChannel final : public WorkerChannel {
 public:
  std::size_t free_places() const override { return 8; }
  SendResult try_send(DispatchedJob job) override {
    {
      std::lock_guard lock(mu_);
      ids_.push_back(job.job.id);
    }
    cv_.notify_all();
    return SendResult::Sent;
  }
  // The ids sent once `n` have arrived, or what arrived within a generous bound.
  std::vector<std::string> await(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ids_.size() >= n; });
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

template <class Base>
class RunLoopOnItsThreadOn : public Base {
 protected:
  // Runs the loop on its own thread until the test is done with it.
  void run(WorkerChannel& ch) {
    loop_ = std::thread([this, &ch] {
      ended_ = run_scheduler_loop(this->sched(), ch, [this](Scheduler&, MaintenanceCounters&) {
        maintenance_calls.fetch_add(1);
        return false;
      });
    });
  }
  void stop() {
    this->sched().shutdown_signal().notify_one();
    loop_.join();
    EXPECT_TRUE(ended_);
  }
  std::atomic<int> maintenance_calls{0};

 private:
  std::thread loop_;
  Result<void> ended_;
};

using RunLoopOnItsThread = RunLoopOnItsThreadOn<BackendSchedulerTest>;
using RunLoopOnItsThreadOnSqlite = RunLoopOnItsThreadOn<SchedulerTest>;

TEST_F(RunLoopOnItsThreadOnSqlite, WithoutAListenerItPollsOnItsIntervalAndRunsMaintenance) {
  const std::string first = enqueue_due();
  const std::string second = enqueue_due();
  WaitableChannel ch;
  run(ch);
  EXPECT_EQ(ch.await(2), (std::vector<std::string>{first, second}));
  stop();
  EXPECT_GE(maintenance_calls.load(), 1);
}

TEST_P(RunLoopOnItsThread, DueJobsAreDispatchedWithTheBackendsDefaultWakes) {
  const std::string first = enqueue_due();
  const std::string second = enqueue_due();
  WaitableChannel ch;
  run(ch);
  EXPECT_EQ(ch.await(2), (std::vector<std::string>{first, second}));
  stop();
}

TEST_F(RunLoopOnItsThreadOnSqlite, WithALocalListenerAnEnqueueIsDispatched) {
  sched().install_push_listener(*handle().start_push_listener(std::nullopt, {"q"}));
  WaitableChannel ch;
  run(ch);
  EnqueueRequest r = request();
  r.scheduled_at = now;
  auto job = handle().enqueue(std::move(r));
  ASSERT_TRUE(job);
  EXPECT_EQ(ch.await(1), std::vector<std::string>{job->id});
  stop();
}

// ---- Overlapped passes ----

// A channel of `capacity` places that a consumer thread empties: it counts the sends it had to
// refuse, checks max_in_flight at every send, and rings its room-again signal on every take.
class HoldingChannel final : public WorkerChannel {
 public:
  HoldingChannel(std::size_t capacity, std::function<void(const std::string&)> on_send)
      : capacity_(capacity), on_send_(std::move(on_send)) {}
  std::size_t free_places() const override {
    asked.fetch_add(1);
    std::lock_guard lock(mu_);
    return capacity_ - held_.size();
  }
  SendResult try_send(DispatchedJob job) override {
    {
      std::lock_guard lock(mu_);
      if (held_.size() >= capacity_) {
        ++refused;
        return SendResult::Full;
      }
      held_.push_back(job.job.id);
      sent.push_back(job.job.id);
    }
    if (on_send_) on_send_(job.job.id);
    taken_.notify_all();
    return SendResult::Sent;
  }
  NotifySignal* space_signal() override { return &space_; }
  // The oldest job held, once there is one (none after `give_up`).
  std::optional<std::string> take(const std::function<bool()>& give_up) {
    std::unique_lock lock(mu_);
    while (held_.empty()) {
      if (give_up()) return std::nullopt;
      taken_.wait_for(lock, milliseconds(10));
    }
    std::string id = std::move(held_.front());
    held_.pop_front();
    lock.unlock();
    space_.notify_one();
    return id;
  }
  std::vector<std::string> sent_ids() const {
    std::lock_guard lock(mu_);
    return sent;
  }
  std::size_t refusals() const {
    std::lock_guard lock(mu_);
    return refused;
  }

  // Every pass asks for the free places before it claims.
  mutable std::atomic<std::size_t> asked{0};

 private:
  mutable std::mutex mu_;
  std::condition_variable taken_;
  std::deque<std::string> held_;
  std::vector<std::string> sent;
  std::size_t refused = 0;
  std::size_t capacity_;
  std::function<void(const std::string&)> on_send_;
  NotifySignal space_;
};

class OverlappedPasses : public RunLoopOnItsThreadOn<BackendSchedulerTest> {
 protected:
  // A scheduler of up to 4 passes at once, without the recording hub (its events would come from
  // several threads).
  void overlap(std::optional<std::size_t> max_in_flight) {
    SchedulerConfig config;
    config.claim_overlap = 4;
    config.max_in_flight = max_in_flight;
    config.poll_interval = milliseconds(1);
    auto s = make(std::move(config));
    s->set_event_hub(nullptr);
    use(std::move(s));
  }
  std::set<std::string> enqueue_many(int n) {
    std::set<std::string> ids;
    for (int i = 0; i < n; ++i) ids.insert(enqueue_due());
    return ids;
  }
  std::int64_t running() { return ok(handle().count_by_status_in_namespace(std::nullopt, JobStatus::Running)); }
};

TEST_P(OverlappedPasses, NeverClaimMoreThanTheFreePlacesNorAJobTwice) {
  constexpr std::size_t kMaxInFlight = 3;
  overlap(kMaxInFlight);
  const std::set<std::string> queued = enqueue_many(40);
  std::atomic<std::size_t> over_limit{0};
  // Each send is tracked first, so the count includes the job sent.
  HoldingChannel ch(2, [&](const std::string&) {
    if (sched().in_flight_count() > kMaxInFlight) over_limit.fetch_add(1);
  });
  run(ch);
  // The consumer settles each job it takes, which frees its place under max_in_flight.
  std::size_t settled = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (settled < queued.size()) {
    auto id = ch.take([&] { return std::chrono::steady_clock::now() > deadline; });
    if (!id) break;
    sched().release_in_flight(*id);
    sched().capacity_signal().notify_one();
    ++settled;
  }
  stop();
  const std::vector<std::string> sent = ch.sent_ids();
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()), queued);
  EXPECT_EQ(sent.size(), queued.size()) << "a job was sent twice";
  EXPECT_EQ(ch.refusals(), 0u) << "a pass claimed a job it had no place for";
  EXPECT_EQ(over_limit.load(), 0u);
  EXPECT_EQ(running(), static_cast<std::int64_t>(queued.size()));
}

TEST_P(OverlappedPasses, OnceTheStopReturnedNothingClaimedStaysRunningUnsent) {
  overlap(std::nullopt);
  const std::set<std::string> queued = enqueue_many(30);
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> asked_at_stop{0};
  std::atomic<int> sends{0};
  HoldingChannel* channel = nullptr;
  // The third send stops claiming from inside its pass, while the other passes may be claiming:
  // the stop does not wait for them, and what they claim then goes back to Pending.
  HoldingChannel ch(64, [&](const std::string&) {
    if (sends.fetch_add(1) != 2) return;
    sched().stop_claiming();
    asked_at_stop = channel->asked.load();
    stopped = true;
  });
  channel = &ch;
  run(ch);
  // Passes go on after the stop: each is asked to claim with jobs left to claim.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!stopped.load() || ch.asked.load() < asked_at_stop.load() + 5) &&
         std::chrono::steady_clock::now() < deadline) {
    sched().capacity_signal().notify_one();
    std::this_thread::sleep_for(milliseconds(2));
  }
  stop();
  ASSERT_TRUE(stopped.load());
  EXPECT_GE(ch.asked.load(), asked_at_stop.load() + 5);
  const std::vector<std::string> sent = ch.sent_ids();
  EXPECT_GE(sent.size(), 3u);
  EXPECT_LT(sent.size(), queued.size());
  // Every job is either in the channel or Pending again with no claim left behind.
  EXPECT_EQ(running(), static_cast<std::int64_t>(sent.size())) << "a claim of a stopped scheduler kept its jobs";
  std::set<std::string> sent_set(sent.begin(), sent.end());
  std::vector<std::string> expected_claims(sent_set.begin(), sent_set.end());
  EXPECT_EQ(claimed_ids(), expected_claims);
}

TARVOK_STORAGE_BACKENDS(RunLoop, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);
TARVOK_STORAGE_BACKENDS(OverlappedPasses, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);
TARVOK_STORAGE_BACKENDS(RunLoopOnItsThread, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

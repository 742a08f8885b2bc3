/*
 * Checks the scheduler's background duties: reaping timed-out, expired and orphaned jobs,
 * returning stranded claims, retrying dead letters, firing periodic tasks and purging old rows. A
 * test puts rows into the store, often by direct SQL, moves the fixture's `now` or `mono`, calls a
 * duty in its own thread and then reads the rows, the events in `hub` and the captured log. The
 * schedulers built here read those same clock fields, so setting `now` moves time for each of
 * them. Races use a second scheduler on a second handle to the same store, released together with
 * the first. Log lines are taken out of the capture as they are read, so the order of log checks
 * matters.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>

#include "scheduler/cron.hpp"
#include "scheduler/maintenance.hpp"
#include "scheduler/outage_grace.hpp"
#include "scheduler/periodic.hpp"
#include "scheduler/retention_duty.hpp"
#include "scheduler/retention_windows.hpp"
#include "scheduler/scheduler_fixture.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sqlite/side_fixture.hpp"

namespace tarvok::testing {
namespace {

using events::JobEventType;

// The duties on each SQL backend; the retention and dead-letter retry duties, whose PostgreSQL
// arms are not in this build, run on SQLite only (MaintenanceOnSqlite).
class Maintenance : public BackendSchedulerTest {
 protected:
  void SetUp() override {
    BackendSchedulerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before anything else runs.
    if (IsSkipped() || HasFatalFailure()) return;
    logged("");  // installs the capturing sink and drops what earlier tests left
  }
  // A second handle on the same store, as another process would open it.
  Storage second_handle() { return reopen(); }
  std::shared_ptr<Scheduler> scheduler_on(Storage storage, std::shared_ptr<RecordingHub> events,
                                          SchedulerConfig config = {}) {
    // The sources read the fixture's fields at each call instead of copying them, so a test can
    // move the clock after the scheduler is made. They capture `this`, so the scheduler must not
    // be used after the fixture is gone.
    SchedulerSources sources{.wall_ms = [this] { return now; },
                             .monotonic = [this] { return mono; },
                             .random_u64 = [this] { return random; }};
    auto s = Scheduler::create(std::move(storage), {"q"}, std::move(config), std::nullopt, std::move(sources));
    s->set_event_hub(std::move(events));
    return s;
  }

  // Starts both together, on two threads, and waits for both.
  static void at_once(const std::function<void()>& first, const std::function<void()>& second) {
    // The barrier lets go only when both threads have reached it, so the time taken to start the
    // second thread does not give `first` a head start that would hide a race.
    std::barrier start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      second();
    });
    start.arrive_and_wait();
    first();
    other.join();
  }

  // A job that is Running since `started_at` under a claim of `owner`.
  std::string running(std::int64_t started_at, std::int64_t timeout_ms, const std::string& owner) {
    // The row and the claim are written straight to the store, with no dispatch. No scheduler
    // therefore knows of a local attempt for this job until the test calls `track_in_flight`, and
    // a claim under `sched().owner()` alone counts as a lost attempt.
    EnqueueRequest r = request();
    r.timeout_ms = timeout_ms;
    r.max_retries = 3;
    const std::string id = enqueue(std::move(r));
    set("status = 1, started_at = " + std::to_string(started_at), id);
    ok(handle().insert_execution_claim(id, owner));
    return id;
  }
  // Only the heartbeat decides whether the worker counts as alive: the tests use `now` for a live
  // one and 31 seconds ago for a dead one.
  void worker(const std::string& id, std::int64_t heartbeat) {
    exec("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('" + id + "', " + std::to_string(heartbeat) + ")");
  }
  // Tests hand this to `track_in_flight` so that the tracked attempt and the stored claim agree on
  // which claim they mean.
  std::int64_t epoch(const std::string& id) {
    return count("SELECT epoch FROM execution_claims WHERE job_id = '" + id + "'");
  }
  std::int64_t retry_count(const std::string& id) {
    return count("SELECT retry_count FROM jobs WHERE id = '" + id + "'");
  }
  // Gives the error text of each matching event, or the job id where the event carries no error,
  // so the result's size is also the number of events of that type.
  static std::vector<std::string> texts(const std::vector<events::JobEvent>& events, JobEventType type) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.event_type == type) out.push_back(e.error.value_or(e.job_id));
    }
    return out;
  }
  // Taking the log empties it, including the lines that do not match. Two fragments from the same
  // run cannot be looked for with two calls: the second sees only what was logged after the first.
  // An empty fragment matches every line.
  std::vector<std::string> logged(std::string_view fragment) {
    std::vector<std::string> out;
    if (CapturedLog* log = captured_log()) {
      for (auto& [level, line] : log->take()) {
        if (line.find(fragment) != std::string::npos) out.push_back(line);
      }
    }
    return out;
  }
};

class MaintenanceOnSqlite : public Maintenance {
 protected:
  // `std::get` throws for any other backend, so fixtures that use this may be instantiated for
  // SQLite only.
  const SqliteStorage& storage() const { return *std::get<std::shared_ptr<const SqliteStorage>>(store().backend()); }
};

// Finds out from outside on which ticks each duty ran. A lock that expired at 0 is planted before
// each tick, and its absence afterwards means the reaper came by. The periodic duty shows in the
// return value, and retention in the report it stores.
TEST_P(MaintenanceOnSqlite, DutiesComeRoundOnTheirOwnCounters) {
  std::vector<std::uint32_t> reaped, periodic, retention;
  MaintenanceCounters counters;
  for (std::uint32_t tick = 1; tick <= 1200; ++tick) {
    exec(
        "INSERT OR REPLACE INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) "
        "VALUES ('probe', 'x', 0, 0)");
    if (run_maintenance(sched(), counters)) periodic.push_back(tick);
    if (count("SELECT COUNT(*) FROM distributed_locks WHERE lock_name = 'probe'") == 0) reaped.push_back(tick);
    // The report stays in the settings once written, so only the first tick that sees it is
    // recorded; without the `empty()` test later ticks would be added as well.
    if (count("SELECT COUNT(*) FROM dashboard_settings WHERE key = 'retention:effective:default'") == 1 &&
        retention.empty()) {
      retention.push_back(tick);
    }
  }
  std::vector<std::uint32_t> hundreds, sixties;
  for (std::uint32_t t = 100; t <= 1200; t += 100) hundreds.push_back(t);
  for (std::uint32_t t = 60; t <= 1200; t += 60) sixties.push_back(t);
  EXPECT_EQ(reaped, hundreds);
  EXPECT_EQ(periodic, sixties);
  EXPECT_EQ(retention, std::vector<std::uint32_t>{1200});
  // This counter has gone up once a tick and has not been reset within the 1200 ticks.
  EXPECT_EQ(counters.dlq_retry, 1200u);
}

TEST_P(Maintenance, AZeroIntervalRunsOnlyWhenItsCounterWraps) {
  SchedulerConfig config;
  config.maintenance.periodic_interval = 0;
  use(make(config));
  MaintenanceCounters counters;
  // Two steps below the wrap: the first call brings the counter to 0xffffffff, which is not the
  // interval 0, the second brings it to 0 and the duty runs, and the third finds it past 0 again.
  counters.periodic = 0xfffffffeu;
  EXPECT_FALSE(run_maintenance(sched(), counters));
  EXPECT_TRUE(run_maintenance(sched(), counters));  // wrapped to 0
  EXPECT_FALSE(run_maintenance(sched(), counters));
}

TEST_P(Maintenance, ATimedOutJobIsRetriedWithTheExactText) {
  // Started at 1000 with 500 ms allowed, the deadline is 1500. The comparison is strict, so a run
  // at 1500 leaves the job and one at 1501 takes it.
  const std::string late = running(1000, 500, sched().owner());
  const std::string no_timeout = running(1000, 0, sched().owner());
  // Start plus time-out does not fit in 64 bits here. A sum that wrapped to a negative number
  // would look long past, and the job would be reaped at once.
  const std::string huge = running(1000, std::numeric_limits<std::int64_t>::max(), sched().owner());

  now = 1500;  // the deadline itself is not past
  run_reap_duties(sched());
  EXPECT_EQ(status(late), 1);

  now = 1501;
  run_reap_duties(sched());
  EXPECT_EQ(status(late), 0);
  EXPECT_EQ(retry_count(late), 1);
  // The claim has to go along with the retry, or the pending job would still look held by its old
  // owner.
  EXPECT_EQ(claims(late), 0);
  EXPECT_EQ(texts(hub->events, JobEventType::Failed), std::vector<std::string>{"job timed out after 500ms"});
  EXPECT_EQ(texts(hub->events, JobEventType::Retrying).size(), 1u);
  ASSERT_FALSE(hub->events.empty());
  EXPECT_EQ(hub->events.front().timed_out, true);

  // No time-out means none, and a time-out near the limit does not wrap round.
  now = std::numeric_limits<std::int64_t>::max() - 1;
  // Even with the clock one short of its maximum, the job with time-out 0 and the one with the
  // huge time-out stay Running.
  run_reap_duties(sched());
  EXPECT_EQ(status(no_timeout), 1);
  EXPECT_EQ(status(huge), 1);
}

TEST_P(Maintenance, AnExpiredJobAndTheJobsWaitingOnItAreEachReported) {
  now = 5000;
  EnqueueRequest r = request();
  r.scheduled_at = 9000;  // not due, so only the expiry duty meets it
  r.expires_at = 4000;
  const std::string expired = enqueue(r);
  // The chain is two levels deep, so the cancellation has to carry on past the direct dependant to
  // reach the grandchild.
  const std::string child = enqueue(request("q", {expired}));
  const std::string grandchild = enqueue(request("q", {child}));
  // Drops the three enqueue events, so that the trail below holds only what the reaper reports.
  hub->events.clear();
  run_reap_duties(sched());
  EXPECT_EQ(hub->trail(), (std::vector<std::string>{"job.cancelled:" + expired, "job.cancelled:" + child,
                                                    "job.cancelled:" + grandchild}));
  ASSERT_EQ(hub->events.size(), 3u);
  EXPECT_EQ(hub->events[0].reason, "expired");
  EXPECT_EQ(hub->events[1].reason, "dependency cancelled");
  EXPECT_EQ(hub->events[2].reason, "dependency cancelled");
}

// Taking an attempt is a conditional write: the retry count and start time from the caller's
// listing must still match the row. This is what lets several reapers work from the same listing
// without settling a job twice.
TEST_P(Maintenance, OnlyOneReaperWinsATimedOutAttempt) {
  const std::string id = running(1000, 500, "gone-worker");
  EXPECT_TRUE(ok(store().take_timed_out_attempt(id, 0, 1000, 2000)));
  // A second reaper with the same listing, and one that listed another attempt, both lose.
  EXPECT_FALSE(ok(store().take_timed_out_attempt(id, 0, 1000, 2001)));
  EXPECT_FALSE(ok(store().take_timed_out_attempt(id, 1, 2000, 2001)));
  // A re-claimed attempt is never settled from an older listing.
  set("retry_count = 1, started_at = 3000", id);
  // At 4000 the new attempt is itself past its deadline of 3000 + 500, so the refusal comes from
  // the outdated retry count and start time and not from the clock.
  EXPECT_FALSE(ok(store().take_timed_out_attempt(id, 0, 1000, 4000)));
}

TEST_P(Maintenance, TwoSchedulersRacingOnATimedOutJobBumpItsRetryCountOnce) {
  // Repeated because one round may happen to run the two reapers one after the other; each round
  // uses a new job.
  for (int round = 0; round < 20; ++round) {
    now = 1000;
    // No live worker holds the claim, so both reapers go for the job.
    const std::string id = running(1000, 500, "gone-worker");
    now = 2000;
    // Each scheduler records into its own hub, so the two threads do not share an event list. The
    // counts are added up afterwards: exactly one of them may have reported the failure.
    auto hub_a = std::make_shared<RecordingHub>();
    auto hub_b = std::make_shared<RecordingHub>();
    auto a = scheduler_on(handle(), hub_a);
    auto b = scheduler_on(second_handle(), hub_b);
    at_once([&] { run_reap_duties(*a); }, [&] { run_reap_duties(*b); });
    EXPECT_EQ(retry_count(id), 1) << "round " << round;
    EXPECT_EQ(texts(hub_a->events, JobEventType::Failed).size() + texts(hub_b->events, JobEventType::Failed).size(),
              1u);
  }
}

TEST_P(Maintenance, ATimedOutAttemptStillRunningInALiveWorkerIsLeftToThatWorker) {
  now = now_ms();
  worker("w-live", now);
  const std::string theirs = running(now - 10'000, 500, "w-live");
  const std::string ours = running(now - 10'000, 500, sched().owner());
  // Tracking marks the attempt as running here. That is the only difference between `ours`, which
  // is left alone, and `lost`, which is reaped.
  ASSERT_TRUE(sched().track_in_flight(ours, "t", "q", 0, 1));
  // Claimed by this scheduler, but no attempt of it runs here any more.
  const std::string lost = running(now - 10'000, 500, sched().owner());

  run_reap_duties(sched());
  // All three jobs are 9.5 seconds over their 500 ms. Passing the deadline is not enough: a reaper
  // that took a job whose attempt still runs could have it run twice at the same time.
  EXPECT_EQ(status(theirs), 1);
  EXPECT_EQ(status(ours), 1);
  EXPECT_EQ(status(lost), 0);
  EXPECT_EQ(retry_count(lost), 1);
  EXPECT_EQ(texts(hub->events, JobEventType::Failed), std::vector<std::string>{"job timed out after 500ms"});
}

TEST_P(Maintenance, AnExpiredSettleDeadlineIsSettledByTheSchedulerThatClearedIt) {
  const std::string id = running(1000, 500, sched().owner());
  exec("UPDATE execution_claims SET settle_deadline_ms = 1400 WHERE job_id = '" + id + "'");
  // At 1501 both the settle deadline of 1400 and the ordinary time-out at 1500 have passed. The
  // single Failed event and the single retry show that the job is settled for the missed
  // settlement and not a second time for the time-out.
  now = 1501;
  run_reap_duties(sched());
  EXPECT_EQ(texts(hub->events, JobEventType::Failed),
            std::vector<std::string>{
                "push.accepted_not_settled: the target accepted this job and never settled it within 500ms"});
  EXPECT_EQ(retry_count(id), 1);
}

TEST_P(Maintenance, JobsOfAVanishedWorkerAreRecoveredButALiveSchedulersAreNot) {
  now = now_ms();
  worker("w-old", now - 31'000);
  // With 60 seconds allowed and a start at `now`, the job is far from timing out, so only its
  // owner's old heartbeat can cause the recovery.
  const std::string orphan = running(now, 60'000, "w-old");

  // Another live scheduler, claiming under the id its worker registered.
  SchedulerConfig live_config;
  live_config.owner = "w-live";
  auto live = scheduler_on(second_handle(), std::make_shared<RecordingHub>(), live_config);
  worker("w-live", now);
  const std::string held = running(now, 60'000, live->owner());

  run_reap_duties(sched());
  EXPECT_EQ(texts(hub->events, JobEventType::Failed),
            std::vector<std::string>{"worker w-old died; recovering in-flight job"});
  ASSERT_FALSE(hub->events.empty());
  // Recovery after a dead worker is a failure but not a time-out, and the event has to keep the
  // two apart.
  EXPECT_EQ(hub->events.front().timed_out, false);
  EXPECT_EQ(status(orphan), 0);
  EXPECT_EQ(retry_count(orphan), 1);
  EXPECT_EQ(status(held), 1);
  EXPECT_EQ(strings("SELECT worker_id FROM execution_claims WHERE job_id = '" + held + "'"),
            std::vector<std::string>{"w-live"});
}

TEST_P(Maintenance, AJobThatCannotBeSettledDoesNotHoldUpTheOthers) {
  now = now_ms();
  const std::string stuck = running(now - 10'000, 500, sched().owner());
  const std::string late = running(now - 10'000, 500, sched().owner());
  worker("w-old", now - 31'000);
  const std::string orphan = running(now, 60'000, "w-old");
  // Refuses only those updates that change the status of this one row, so settling `stuck` fails
  // while the other jobs can still be written. One is a time-out and one an orphan, which covers
  // both reaping paths after the error.
  refuse_writes("jobs", "UPDATE", "OLD.id = '" + stuck + "' AND NEW.status <> OLD.status");

  run_reap_duties(sched());
  EXPECT_EQ(status(stuck), 1);
  EXPECT_EQ(retry_count(late), 1);
  EXPECT_EQ(retry_count(orphan), 1);
  EXPECT_FALSE(logged("reap error:").empty());
}

TEST_P(Maintenance, RightAfterItsOwnOutageASchedulerTakesOverNoOtherWorkersJobs) {
  now = now_ms();
  worker("w-old", now - 31'000);
  const std::string orphan = running(now, 60'000, "w-old");
  const std::string timed_out = running(now - 10'000, 500, "w-old");
  // Records a storage failure at the current monotonic time, which starts the grace period.
  sched().outage_grace().failed(mono);

  // Until this scheduler has reached storage for a whole dead-worker window, w-old may have been
  // cut off by the same outage.
  for (auto after : {std::chrono::milliseconds(0), std::chrono::milliseconds(kDeadWorkerWindowMs - 1)}) {
    // The steps add up: the first check is at the moment of the failure, the second one
    // millisecond before the window ends. Only `mono` moves while `now` stands still, so the grace
    // is measured on the monotonic clock and does not depend on wall time.
    mono = mono + after;
    run_reap_duties(sched());
    EXPECT_EQ(status(orphan), 1);
    EXPECT_EQ(status(timed_out), 1);
    EXPECT_TRUE(hub->events.empty());
  }
  // This completes the window exactly, and both the orphan and the timed-out job are now taken
  // over.
  mono += std::chrono::milliseconds(1);
  run_reap_duties(sched());
  EXPECT_EQ(retry_count(orphan), 1);
  EXPECT_EQ(retry_count(timed_out), 1);
}

TEST_P(Maintenance, WhenTheLiveWorkersCannotBeReadNothingIsReaped) {
  now = now_ms();
  worker("w-live", now);
  const std::string theirs = running(now - 10'000, 500, "w-live");
  // Makes the read of live workers fail. An empty list would mean that nobody is alive and the
  // timed-out job may be taken; a failed read must not be treated as that, so the reaper does
  // nothing.
  exec("DROP TABLE workers");

  run_reap_duties(sched());
  EXPECT_EQ(status(theirs), 1);
  EXPECT_EQ(retry_count(theirs), 0);
  EXPECT_TRUE(hub->events.empty());
  EXPECT_FALSE(logged("reaping nothing this time: cannot tell which attempts still run").empty());
}

// Covers claims under the scheduler's own id compared with the attempts it tracks. A claim with no
// attempt is handed back, and an attempt whose claim has moved to another worker is stopped.
TEST_P(Maintenance, OwnClaimsWithNoAttemptHereGoBackToPendingWithNoRetryCounted) {
  now = now_ms();
  worker("w-live", now);
  worker("w-old", now - 31'000);
  const std::string stranded = running(now - 1'000, 60'000, sched().owner());
  const std::string ours = running(now - 1'000, 60'000, sched().owner());
  ASSERT_TRUE(sched().track_in_flight(ours, "t", "q", 0, epoch(ours)));
  const std::string theirs = running(now - 1'000, 60'000, "w-live");
  const std::string orphan = running(now - 1'000, 60'000, "w-old");
  // Claimed here, then taken over by w-live while its attempt still runs here.
  const std::string taken = running(now - 1'000, 60'000, sched().owner());
  ASSERT_TRUE(sched().track_in_flight(taken, "t", "q", 0, epoch(taken)));
  // Only the owner changes and the epoch stays, so `epoch(taken)` below still gives the number the
  // local attempt was tracked under.
  exec("UPDATE execution_claims SET worker_id = 'w-live' WHERE job_id = '" + taken + "'");
  std::vector<std::pair<std::string, std::int64_t>> stopped;
  sched().set_attempt_stopper(
      [&](const std::string& job_id, std::int64_t claim) { stopped.emplace_back(job_id, claim); });

  auto returned = reconcile_own_claims(sched());
  ASSERT_TRUE(returned) << returned.error().display();
  // Counts only the claim that was returned to pending; stopping `taken` does not add to it.
  EXPECT_EQ(*returned, 1u);
  EXPECT_EQ(status(stranded), 0);
  EXPECT_EQ(retry_count(stranded), 0);
  EXPECT_EQ(claims(stranded), 0);
  // The returned job is due at once, with no retry delay, because its attempt did not fail.
  EXPECT_LE(scheduled_at(stranded), now);
  // A local attempt, another live worker's claim and a dead worker's are left to their owners.
  for (const std::string& id : {ours, theirs, orphan, taken}) EXPECT_EQ(status(id), 1) << id;
  // The attempt whose claim went elsewhere is stopped and is no longer this worker's to settle.
  // The stop names the claim it is for, so it cannot reach a later attempt of the same job.
  EXPECT_EQ(stopped, (std::vector<std::pair<std::string, std::int64_t>>{{taken, epoch(taken)}}));
  EXPECT_FALSE(sched().in_flight_lookup(taken));
  EXPECT_TRUE(sched().in_flight_lookup(ours));
}

class DeadLetterAutoRetry : public MaintenanceOnSqlite {
 protected:
  void SetUp() override {
    MaintenanceOnSqlite::SetUp();
    SchedulerConfig config;
    config.maintenance.dlq_auto_retry_delay_ms = 60'000;
    use(make(config));
  }
  // Writes the entry directly, as if its job had failed for good at 1000. `shed` marks a job that
  // was turned away and not one that failed, and the metadata carries the count of earlier
  // automatic retries.
  void dead_letter(const std::string& id, const std::string& reason, std::optional<std::string> metadata = {},
                   bool shed = false) {
    Job job = archived_job(id + "-job", JobStatus::Dead, 1000);
    job.metadata = std::move(metadata);
    run_all(storage(), {sql::insert_dead_letter(SqlDialect::Sqlite, sql::dead_letter_insert_for_job(
                                                                        job, id, reason, std::nullopt, shed, 1000))});
  }
};

TEST_P(DeadLetterAutoRetry, RetriesDueEntriesAndSkipsShedOnesAndSpentOnes) {
  dead_letter("plain", "boom");
  dead_letter("codel", "codel: queue q over target", "{\"codel\":true}", true);
  // This entry and `quota` are stored with `shed` false and no metadata, and differ from `plain`
  // only in id and reason. It is the text of the reason that keeps them from being retried.
  dead_letter("limited", "rate_limit: t over 1/s");
  dead_letter("quota", "quota: namespace over max_pending");
  dead_letter("spent", "boom", "{\"__dlq_retry_count\":1}");
  // Exactly the delay after the failure at 1000: an entry is due at 61'000 itself, not only after
  // it.
  now = 1000 + 60'000;
  run_dead_letter_auto_retry(sched());
  EXPECT_EQ(strings("SELECT id FROM dead_letter ORDER BY id"),
            (std::vector<std::string>{"codel", "limited", "quota", "spent"}));
  // The one entry that left the table comes back as a pending job starting again at attempt 0,
  // announced like any other enqueue.
  ASSERT_EQ(hub->events.size(), 1u);
  EXPECT_EQ(hub->events[0].event_type, JobEventType::Enqueued);
  EXPECT_EQ(hub->events[0].attempt, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = '" + hub->events[0].job_id + "' AND status = 0"), 1);
}

TEST_P(DeadLetterAutoRetry, TakesAtMostFiftyPerRunAndNothingBeforeTheDelay) {
  store_dead_letters(storage(), "d", 55, 1000);
  // One millisecond short of 1000 + 60'000, so none of the 55 entries is due.
  now = 1000 + 59'999;
  run_dead_letter_auto_retry(sched());
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 55);
  now = 1000 + 60'100;
  run_dead_letter_auto_retry(sched());
  // 55 entries less the 50 of one run; the rest wait for the next run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 5);
}

class PeriodicDuty : public Maintenance {
 protected:
  // Due a second ago unless `next_run` says otherwise.
  PeriodicEntry entry(std::string name, std::string cron, std::optional<std::string> timezone = {},
                      std::optional<std::int64_t> next_run = {}) {
    PeriodicEntry e;
    e.name = std::move(name);
    e.task_name = "t";
    e.cron_expr = std::move(cron);
    e.queue = "q";
    e.enabled = true;
    e.next_run = next_run.value_or(now - 1000);
    e.timezone = std::move(timezone);
    ok(handle().register_periodic(e));
    return e;
  }
  // Reads the stored value and not the run that a scheduler remembers in memory.
  std::int64_t next_run(const std::string& name) {
    return count("SELECT next_run FROM periodic_tasks WHERE name = '" + name + "'");
  }
  // A periodic job's unique key is `periodic:<name>:<slot>`, so the pattern finds the jobs of one
  // task whichever slot they fired for.
  std::int64_t jobs_of(const std::string& name) {
    return count("SELECT COUNT(*) FROM jobs WHERE unique_key LIKE 'periodic:" + name + ":%'");
  }
};

TEST_P(PeriodicDuty, ADueTaskFiresOnceAndMovesOnInItsZone) {
  const PeriodicEntry utc = entry("every-5", "*/5 * * * *");
  const PeriodicEntry berlin = entry("night", "30 2 * * *", "Europe/Berlin");
  EXPECT_TRUE(run_periodic_duty(sched()));
  // The next run is worked out from `now` and not from the slot that was due, so slots already
  // past are skipped.
  EXPECT_EQ(next_run("every-5"), ok(next_cron_run_utc(utc.cron_expr, now)));
  EXPECT_EQ(next_run("night"), ok(next_cron_run_in_timezone(berlin.cron_expr, now, "Europe/Berlin")));
  EXPECT_EQ(jobs_of("every-5"), 1);
  // The entries still hold the `next_run` they were registered with, so the expected keys name the
  // slot that fired and not the one the task has moved on to.
  EXPECT_EQ(strings("SELECT unique_key FROM jobs WHERE task_name = 't' ORDER BY unique_key"),
            (std::vector<std::string>{periodic_unique_key(utc), periodic_unique_key(berlin)}));
  EXPECT_EQ(hub->events.size(), 2u);
  EXPECT_EQ(count("SELECT max_retries FROM jobs LIMIT 1"), 3);
  EXPECT_EQ(count("SELECT timeout_ms FROM jobs LIMIT 1"), 300'000);

  // Not due any more: nothing fires again.
  EXPECT_TRUE(run_periodic_duty(sched()));
  EXPECT_EQ(jobs_of("every-5"), 1);
}

TEST_P(PeriodicDuty, SchedulersRacingOnOneSlotFireItOnce) {
  entry("every-5", "*/5 * * * *");
  auto a = scheduler_on(handle(), std::make_shared<RecordingHub>());
  auto b = scheduler_on(second_handle(), std::make_shared<RecordingHub>());
  // Both schedulers see the same due slot and so form the same unique key; whichever comes second
  // must not add another job.
  at_once([&] { run_periodic_duty(*a); }, [&] { run_periodic_duty(*b); });
  EXPECT_EQ(jobs_of("every-5"), 1);
}

TEST_P(PeriodicDuty, AFailedEnqueueLeavesTheTaskDue) {
  const PeriodicEntry e = entry("every-5", "*/5 * * * *");
  // A limit of 0 refuses the enqueue. The stored next run must then stay as it was, or the slot
  // would be lost without a job.
  set_setting("quota:default", "{\"max_pending\":0}");
  EXPECT_TRUE(run_periodic_duty(sched()));
  EXPECT_EQ(jobs_of("every-5"), 0);
  EXPECT_EQ(next_run("every-5"), e.next_run);
  EXPECT_EQ(logged("failed to enqueue periodic task 'every-5'").size(), 1u);
}

TEST_P(PeriodicDuty, ARunTheQuotaShedsIsAnnouncedAndTheScheduleMovesOn) {
  const PeriodicEntry e = entry("every-5", "*/5 * * * *");
  // With `drop` the run is accepted and goes to the dead letters instead of being refused. The
  // slot counts as used, so the schedule moves on, unlike after a failed enqueue.
  set_setting("quota:default", "{\"max_pending\":0,\"on_excess\":\"drop\"}");
  EXPECT_TRUE(run_periodic_duty(sched()));
  EXPECT_EQ(next_run("every-5"), ok(next_cron_run_utc(e.cron_expr, now)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 1);
  EXPECT_EQ(texts(hub->events, JobEventType::Enqueued).size(), 1u);
}

TEST_P(PeriodicDuty, AnInvalidExpressionFiresWhileDueWithOneLiveJob) {
  entry("broken", "not a cron");
  EXPECT_TRUE(run_periodic_duty(sched()));
  // No next run can be computed, so the task stays due with the same slot. The second pass meets
  // the key of the job still waiting and adds none, but it logs the error again, hence two lines.
  EXPECT_TRUE(run_periodic_duty(sched()));
  EXPECT_EQ(jobs_of("broken"), 1);
  const auto lines = logged("failed to compute next run");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("invalid cron expression 'not a cron'"), std::string::npos) << lines[0];
}

// The maintenance cycle runs the duty when a slot comes, not only on its tick: stepping the clock
// by 500 ms over 20 s fires a 2-second task once for every slot, as the cron evaluator lists
// them, and never on a slot twice.
TEST_P(PeriodicDuty, EachSlotFiresWhenItComesBetweenTicks) {
  const PeriodicEntry e = entry("every-2s", "*/2 * * * * *", {}, ok(next_cron_run_utc("*/2 * * * * *", now)));
  const std::int64_t start = now;
  std::vector<std::int64_t> slots;
  for (std::int64_t slot = e.next_run; slot <= start + 20'000; slot = ok(next_cron_run_utc(e.cron_expr, slot))) {
    slots.push_back(slot);
  }
  MaintenanceCounters counters;
  // The loop variable is the fixture's clock. From 0 to 20'000 ms in steps of 500 makes 41 cycles,
  // fewer than the 60 a periodic tick needs, so the firings cannot come from the tick.
  for (now = start; now <= start + 20'000; now += 500) run_maintenance(sched(), counters);
  EXPECT_LT(counters.periodic, 60u);  // the periodic tick never came round
  std::vector<std::string> keys;
  for (std::int64_t slot : slots) keys.push_back(fmt::format("periodic:every-2s:{}", slot));
  // The query sorts the keys as text, which matches the order of the slots as long as their
  // numbers have the same number of digits.
  EXPECT_EQ(strings("SELECT unique_key FROM jobs ORDER BY unique_key"), keys);
  EXPECT_TRUE(logged("missed its slots").empty());
}

// Slots that passed while no scheduler ran are not made up: the task fires once and says so; a
// task late within its own slot says nothing.
TEST_P(PeriodicDuty, MissedSlotsFireOnceAndAreLogged) {
  // Ten seconds behind on a 2-second schedule means that several later slots have passed as well,
  // yet only one job may result. The yearly task is one second late with its next slot still
  // ahead, so it has missed nothing.
  const PeriodicEntry late = entry("every-2s", "*/2 * * * * *", {}, now - 10'000);
  entry("yearly", "0 0 1 1 *");
  EXPECT_TRUE(run_periodic_duty(sched()));
  EXPECT_EQ(jobs_of("every-2s"), 1);
  EXPECT_EQ(next_run("every-2s"), ok(next_cron_run_utc(late.cron_expr, now)));
  const auto lines = logged("missed its slots");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("'every-2s'"), std::string::npos) << lines[0];
}

// What the run loop waits for: the remembered next run when it comes before the deadline.
TEST_P(PeriodicDuty, TheLoopWakesForTheEarliestNextRun) {
  using std::chrono::milliseconds;
  const auto deadline = mono + milliseconds(1000);
  EXPECT_EQ(wake_for_periodic_run(sched(), deadline), deadline);  // nothing read yet
  struct Case {
    std::int64_t next_in_ms;
    std::chrono::steady_clock::time_point expected;
  };
  for (const Case& c :
       {Case{300, mono + milliseconds(300)}, Case{3000, deadline}, Case{-50, mono}, Case{kMaxMillis - now, deadline}}) {
    sched().remember_next_periodic_run(saturating_add(now, c.next_in_ms));
    EXPECT_EQ(wake_for_periodic_run(sched(), deadline), c.expected) << c.next_in_ms;
  }
  // A task left due by a failure is not waited for again: the duty remembers only runs ahead.
  entry("broken", "not a cron");
  EXPECT_TRUE(run_periodic_duty(sched()));
  // The maximum stands for no run ahead. If the overdue slot were remembered instead, the loop
  // would wake at once, fail and wake again without a pause.
  EXPECT_EQ(sched().next_periodic_run(), kMaxMillis);
}

class RetentionDuty : public MaintenanceOnSqlite {
 protected:
  void archived(const std::string& id, std::int64_t completed_at, std::optional<std::string> ns = {}) {
    run_all(storage(), {sql::insert_archived_jobs(SqlDialect::Sqlite,
                                                  archived_job(id, JobStatus::Complete, completed_at, std::move(ns)))});
  }
  std::int64_t archived_rows() { return count("SELECT COUNT(*) FROM archived_jobs"); }
  // The EXPECTs do not end the function, so the fallback values keep a missing or unreadable
  // report from being dereferenced; the test then fails on its comparisons.
  RetentionConfig report() {
    auto text = ok(handle().get_setting("retention:effective:default"));
    EXPECT_TRUE(text);
    auto decoded = decode_retention_config(text.value_or(""));
    EXPECT_TRUE(decoded);
    return decoded.value_or(RetentionConfig{});
  }
};

TEST_P(RetentionDuty, OnlyTheLockHolderPurges) {
  now = now_ms();
  auto b = scheduler_on(second_handle(), std::make_shared<RecordingHub>());
  archived("old-1", now - 8 * 86'400'000LL);
  archived("fresh", now);
  logged("");
  // The first run takes the retention lock for this scheduler. Its row of eight days ago is past
  // the default window and is purged, while the fresh one stays.
  run_retention_duty(sched());
  EXPECT_EQ(archived_rows(), 1);
  EXPECT_EQ(logged("auto-cleanup: purged 1 completed, 0 dead, 0 errors, 0 metrics, 0 logs, 0 topic messages, 0 over "
                   "namespace row quotas")
                .size(),
            1u);

  archived("old-2", now - 8 * 86'400'000LL);
  run_retention_duty(*b);
  // `b` finds the lock held and purges nothing, so `old-2` is still there beside `fresh`.
  EXPECT_EQ(archived_rows(), 2);
  run_retention_duty(sched());  // the leader renews its lease and purges
  EXPECT_EQ(archived_rows(), 1);
}

TEST_P(RetentionDuty, TheDefaultsAreReportedAndAnnouncedOncePerScheduler) {
  logged("");
  run_retention_duty(sched());
  // The second run reports again, but the notice must not be repeated.
  run_retention_duty(sched());
  EXPECT_EQ(logged("retention is ON by default for namespace 'default'").size(), 1u);
  const RetentionConfig r = report();
  EXPECT_TRUE(r.defaulted);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.namespace_, "default");
  EXPECT_EQ(r.reported_at, now);
  EXPECT_EQ(r.windows, default_retention_windows());
}

TEST_P(RetentionDuty, ASingleResultTtlSetsAllWindowsWithoutTheNotice) {
  SchedulerConfig config;
  config.maintenance.result_ttl_ms = 3'600'000;
  use(make(config));
  logged("");
  run_retention_duty(sched());
  EXPECT_TRUE(logged("retention is ON by default").empty());
  const RetentionConfig r = report();
  EXPECT_FALSE(r.defaulted);
  // One hour goes into all five windows. Because the operator chose a value, the report is not
  // marked as defaulted, and that is also why no notice appears.
  EXPECT_EQ(r.windows, (EffectiveRetention{3'600'000, 3'600'000, 3'600'000, 3'600'000, 3'600'000}));
}

TEST_P(RetentionDuty, RowQuotasTrimTheirNamespacesAndABadQuotaIsSkipped) {
  now = now_ms();
  for (int i = 0; i < 3; ++i) {
    // The rows are at most 2 ms old, so no retention window touches them and any that disappear
    // were removed by a row quota.
    archived("plain-" + std::to_string(i), now - i);
    archived("acme-" + std::to_string(i), now - i, "acme");
    archived("beta-" + std::to_string(i), now - i, "beta");
  }
  set_setting("quota:default", "{\"max_archived_rows\":1}");
  set_setting("quota:ns:4:acme", "{\"max_archived_rows\":2}");
  // The limit is not a number. The namespace keeps all three rows: it does not fall back to the
  // default quota of 1, and its error does not stop the trimming of the others.
  set_setting("quota:ns:4:beta", "{\"max_archived_rows\":\"x\"}");
  logged("");
  run_retention_duty(sched());
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE namespace IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE namespace = 'acme'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE namespace = 'beta'"), 3);
  EXPECT_EQ(logged("namespace beta: skipping row quotas, ").size(), 1u);
}

TEST(MaintenanceOp, CountsRowsOrLogsAndCountsNothing) {
  EXPECT_EQ(run_maintenance_op("purge_metrics", [] { return Result<std::uint64_t>(7); }), 7u);
  // A failed operation counts as 0 rows and the error does not reach the caller, so one failing
  // purge does not stop those after it.
  EXPECT_EQ(run_maintenance_op("purge_metrics",
                               [] { return Result<std::uint64_t>(std::unexpected(core_error::Config{"no"})); }),
            0u);
}

// Each derived fixture is a suite of its own and needs its own line here, or its tests would not
// run. Those built on `MaintenanceOnSqlite` must list SQLite alone, since `storage()` works with
// no other backend.
TARVOK_STORAGE_BACKENDS(Maintenance, TestBackend::Sqlite, TestBackend::Postgres);
TARVOK_STORAGE_BACKENDS(PeriodicDuty, TestBackend::Sqlite, TestBackend::Postgres);
TARVOK_STORAGE_BACKENDS(MaintenanceOnSqlite, TestBackend::Sqlite);
TARVOK_STORAGE_BACKENDS(DeadLetterAutoRetry, TestBackend::Sqlite);
TARVOK_STORAGE_BACKENDS(RetentionDuty, TestBackend::Sqlite);

}  // namespace
}  // namespace tarvok::testing

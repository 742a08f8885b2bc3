/*
 * Drives the scheduler one poll pass at a time and checks what the pass leaves in storage, in the
 * channel's sent list and in the hub's events. A test usually sets limits on a scheduler, enqueues
 * due jobs, calls poll_once and then reads the same job back by its id. Time and jitter come from
 * the fixture's now, mono and random, so expected delays are exact numbers. Storage, hub and the
 * database handle outlive a scheduler swapped in with use(make()), so loops over cases clear by
 * hand what the previous case left there. The Codel test needs no storage and calls the shedding
 * function directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "quota/circuit_breaker.hpp"
#include "scheduler/codel.hpp"
#include "scheduler/poller.hpp"
#include "scheduler/scheduler_fixture.hpp"
#include "support/backend_expectations.hpp"

namespace tarvok::testing {
namespace {

using events::JobEventType;

class Poller : public BackendSchedulerTest {
 protected:
  // Makes `n` further jobs of the task and queue Running elsewhere.
  void running_elsewhere(int n, const std::string& task = "t", const std::string& queue = "q") {
    // Sets the status directly instead of polling, so these jobs count as Running in storage while
    // the scheduler under test has no in-flight entry for them.
    for (int i = 0; i < n; ++i) set("status = 1", enqueue_due(task, queue));
  }
  std::string dead_letter(const std::string& column, const std::string& job_id) {
    auto rows = strings("SELECT " + column + " FROM dead_letter WHERE original_job_id = '" + job_id + "'");
    return rows.empty() ? "<none>" : rows[0];
  }
};

TEST_P(Poller, SendsAClaimedJobWithItsEpochAndPublishesJobStarted) {
  const std::string id = enqueue_due();
  ASSERT_TRUE(poll_once(sched(), channel));

  ASSERT_EQ(channel.sent.size(), 1u);
  const DispatchedJob& sent = channel.sent[0];
  EXPECT_EQ(sent.job.id, id);
  // The epoch sent to the worker, the one in the claim row, the in-flight token and the one in the
  // Started event must all agree, since they identify the same claim.
  EXPECT_EQ(sent.epoch, count("SELECT epoch FROM execution_claims WHERE job_id = '" + id + "'"));
  EXPECT_EQ(strings("SELECT worker_id FROM execution_claims"), std::vector<std::string>{sched().owner()});
  EXPECT_EQ(status(id), 1);
  EXPECT_EQ(sched().in_flight_lookup(id), epoch_token(sent.epoch));

  ASSERT_EQ(hub->events.size(), 1u);
  const events::JobEvent& started = hub->events[0];
  EXPECT_EQ(started.event_type, JobEventType::Started);
  EXPECT_EQ(started.queue, "q");
  EXPECT_EQ(started.task, "t");
  EXPECT_EQ(started.attempt, 0);
  EXPECT_EQ(started.epoch, sent.epoch);
  EXPECT_EQ(started.time_ms, now);
  EXPECT_FALSE(started.payload);

  // Nothing more is due.
  EXPECT_FALSE(poll_once(sched(), channel));
}

TEST_P(Poller, StartedCarriesThePayloadOnlyWhenTheHubWantsIt) {
  hub->payloads = true;
  enqueue_due();
  ASSERT_TRUE(poll_once(sched(), channel));
  ASSERT_EQ(hub->events.size(), 1u);
  EXPECT_EQ(hub->events[0].payload, (Bytes{1, 2, 3}));
}

// With no place in the channel the pass ends before it claims. The unchanged scheduled_at shows
// this: a job claimed and then refused by the channel would come back at least 100 ms later.
TEST_P(Poller, APassWithoutAFreePlaceClaimsNothing) {
  TestChannel full(0);
  const std::string id = enqueue_due();
  EXPECT_FALSE(poll_once(sched(), full));
  EXPECT_EQ(status(id), 0);
  EXPECT_EQ(scheduled_at(id), now);
}

TEST_P(Poller, OnceClaimingIsStoppedNoPassClaimsAndTheStopDoesNotWaitForAClaimUnderWay) {
  const std::string id = enqueue_due();
  // Declared outside the callback because the destructor of a future from std::async blocks until
  // its task ends. Inside the callback, a stop that waited for the claim would deadlock; out here
  // the wait times out, the claim ends and the test fails normally.
  std::future<void> stopped;
  auto claimed = sched().claim_unless_stopped([&] {
    // A claim stuck in storage must not hold up the stop.
    stopped = std::async(std::launch::async, [&] { sched().stop_claiming(); });
    return stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  // A claim that began before the stop still hands back its result, even though stop_claiming ran
  // in the middle of it.
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(*claimed) << "stop_claiming waited for the claim under way";

  EXPECT_FALSE(poll_once(sched(), channel));
  EXPECT_TRUE(channel.sent.empty());
  EXPECT_EQ(status(id), 0);
  EXPECT_EQ(claims(id), 0);
}

TEST_P(Poller, ASendTheChannelRefusesGoesBackToPendingAfterAHundredMillisecondsAndSome) {
  struct Case {
    SendResult refusal;
    std::uint64_t random;
    std::int64_t delay;
  };
  // The delay is 100 ms plus the random draw modulo 51: 0 gives 100, 50 gives the largest delay of
  // 150, and 51 wraps round to 100. Both kinds of refusal are treated alike.
  for (const Case& c :
       {Case{SendResult::Full, 0, 100}, Case{SendResult::Closed, 50, 150}, Case{SendResult::Full, 51, 100}}) {
    SCOPED_TRACE(static_cast<int>(c.refusal));
    exec("DELETE FROM jobs");
    hub->events.clear();
    use(make());
    random = c.random;
    // The channel has four free places, so the pass goes on to claim the job and the refusal comes
    // only at the send. The claim row and the in-flight entry must then both be undone.
    TestChannel refusing(4);
    refusing.refuse = c.refusal;
    const std::string id = enqueue_due();
    EXPECT_FALSE(poll_once(sched(), refusing));
    EXPECT_EQ(status(id), 0);
    EXPECT_EQ(scheduled_at(id), now + c.delay);
    EXPECT_EQ(claims(id), 0);
    EXPECT_EQ(sched().in_flight_count(), 0u);
    EXPECT_FALSE(sched().in_flight_lookup(id));
    // Started is published only for a job the channel accepted, so a refused send leaves no event.
    EXPECT_TRUE(hub->events.empty());
    // The earliest job sent back in the pass becomes a wake time.
    EXPECT_EQ(sched().wake_times(), std::vector<std::int64_t>{now + c.delay});
  }
}

TEST_P(Poller, ConcurrencyLimitsSendTheClaimedJobBack) {
  struct Case {
    const char* name;
    std::function<void(Scheduler&)> configure;
    std::optional<std::string> quota;  // "quota:default"
    int running;                       // other Running jobs of task t on queue q
    int in_flight;                     // jobs of task t already in flight here
    bool dispatched;
  };
  auto task_limit = [](std::uint32_t n) {
    return [n](Scheduler& s) {
      TaskConfig t;
      t.max_concurrent = n;
      s.register_task("t", t);
    };
  };
  auto queue_limit = [](std::uint32_t n) {
    return [n](Scheduler& s) { s.set_queue_rate_limit("q", QueueLimits{std::nullopt, n}); };
  };
  auto per_task = [](std::size_t n) {
    return [n](Scheduler& s) {
      TaskConfig t;
      t.max_in_flight_per_task = n;
      s.register_task("t", t);
    };
  };
  auto none = [](Scheduler&) {};
  // The limits are tried on both sides of the boundary. With 2 jobs running elsewhere the claimed
  // one is the third, so a limit of 3 admits it and a limit of 2 sends it back. The per-task limit
  // counts this scheduler's tracked jobs instead of the Running rows.
  const Case cases[] = {
      {"task max_concurrent 2, 2 running", task_limit(2), {}, 2, 0, false},
      {"task max_concurrent 3, 2 running", task_limit(3), {}, 2, 0, true},
      {"queue max_concurrent 2, 2 running", queue_limit(2), {}, 2, 0, false},
      {"queue max_concurrent 3, 2 running", queue_limit(3), {}, 2, 0, true},
      {"namespace max_running 2, 2 running", none, R"({"max_running":2})", 2, 0, false},
      {"namespace max_running 3, 2 running", none, R"({"max_running":3})", 2, 0, true},
      {"1 in flight per task, 1 in flight", per_task(1), {}, 0, 1, false},
      {"2 in flight per task, 1 in flight", per_task(2), {}, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"jobs", "execution_claims", "dashboard_settings"})
      exec(std::string("DELETE FROM ") + table);
    // The quota cache hangs off the handle, not the scheduler, so a quota cached in one case would
    // survive both the table delete and the new scheduler.
    handle().quota_cache().entries.clear();
    use(make());
    c.configure(sched());
    if (c.quota) set_setting("quota:default", *c.quota);
    running_elsewhere(c.running);
    for (int i = 0; i < c.in_flight; ++i) sched().track_in_flight("other" + std::to_string(i), "t", "q", 0, i);
    random = 250;
    TestChannel ch(4);
    const std::string id = enqueue_due();
    EXPECT_EQ(poll_once(sched(), ch), c.dispatched);
    if (c.dispatched) {
      EXPECT_EQ(ch.sent.size(), 1u);
    } else {
      EXPECT_TRUE(ch.sent.empty());
      EXPECT_EQ(status(id), 0);
      // All the concurrency limits share one delay: with a draw of 250 the job is due again 750 ms
      // later.
      EXPECT_EQ(scheduled_at(id), now + 750);
      EXPECT_EQ(claims(id), 0);
    }
  }
}

TEST_P(Poller, AQueueRateLimitDefersOrShedsByTheTasksOnExcess) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "defer");
    // The token bucket is kept in storage. Without this delete the second round would start with
    // the token already spent, and its first job would not be sent.
    exec("DELETE FROM rate_limits");
    exec("DELETE FROM jobs");
    hub->events.clear();
    use(make());
    TaskConfig task;
    task.on_excess = drop;
    sched().register_task("t", task);
    sched().set_queue_rate_limit("q", QueueLimits{parse_rate_spec("1/m"), std::nullopt});
    TestChannel ch(4);
    enqueue_due();
    ASSERT_TRUE(poll_once(sched(), ch));  // takes the bucket's one token
    // Drops the Started event of the first job, so that whatever remains belongs to the job over
    // the limit.
    hub->events.clear();

    const std::string id = enqueue_due();
    EXPECT_EQ(poll_once(sched(), ch), drop);  // a rate-limit shed counts as work done
    EXPECT_EQ(ch.sent.size(), 1u);
    EXPECT_EQ(claims(id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = '" + id + "' AND status = 0"), drop ? 0 : 1);
    if (drop) {
      const std::string reason = "rate_limit: queue 'q' is over its dispatch rate limit, and its on_excess is drop";
      EXPECT_EQ(dead_letter("error", id), reason);
      EXPECT_EQ(dead_letter("metadata", id), R"({"shed":"rate_limit"})");
      EXPECT_EQ(dead_letter("shed", id), "1");
      ASSERT_EQ(hub->events.size(), 1u);
      EXPECT_EQ(hub->events[0].event_type, JobEventType::Dead);
      EXPECT_EQ(hub->events[0].reason, reason);
    } else {
      EXPECT_EQ(scheduled_at(id), now + 1000);
      EXPECT_TRUE(hub->events.empty());
    }
  }
}

// The breaker is consulted before the task's rate limit, so a job held back by an open breaker
// costs no token. The empty rate_limits table shows that no bucket was even created.
TEST_P(Poller, AnOpenBreakerSendsTheJobBackWithoutTakingATaskToken) {
  TaskConfig task;
  task.circuit_breaker = CircuitBreakerSettings{1, 60000, 300000, 5, 0.8};
  task.rate_limit = parse_rate_spec("10/s");
  sched().register_task("t", task);
  ASSERT_TRUE(record_circuit_failure(handle(), "t"));  // threshold 1: open
  random = 2500;
  const std::string id = enqueue_due();
  EXPECT_FALSE(poll_once(sched(), channel));
  EXPECT_EQ(status(id), 0);
  EXPECT_EQ(scheduled_at(id), now + 7500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limits"), 0);
  EXPECT_EQ(sched().wake_times(), std::vector<std::int64_t>{now + 7500});
}

TEST(Codel, ShedsAfterAnIntervalAboveTargetThenCloserAndCloser) {
  const CodelParams params{100, 1000};
  CodelState state;
  const std::int64_t t0 = 1'000'000;
  std::vector<std::int64_t> shed_at;
  std::vector<std::uint32_t> counts;
  // Steps one millisecond at a time so the recorded times are exact. The first shed comes one
  // interval after the start, and later gaps are 1000 divided by the square root of the count:
  // 1000, then 707, then 577. The next would fall at 3784, past the end of the loop.
  for (std::int64_t t = t0; t <= t0 + 3300; ++t) {
    if (codel_should_shed(state, params, 300, t)) {
      shed_at.push_back(t - t0);
      counts.push_back(state.count);
    }
  }
  EXPECT_EQ(shed_at, (std::vector<std::int64_t>{1000, 2000, 2707, 3284}));
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 2, 3, 4}));

  // One job under target ends the episode; the next overload waits a whole interval again.
  EXPECT_FALSE(codel_should_shed(state, params, 50, t0 + 3400));
  EXPECT_FALSE(state.dropping);
  EXPECT_EQ(state.first_above_time, 0);
  // This call only starts the clock, at 3500, so shedding is possible from 4500 and the call at
  // 4499 is one millisecond short.
  EXPECT_FALSE(codel_should_shed(state, params, 300, t0 + 3500));
  EXPECT_FALSE(codel_should_shed(state, params, 300, t0 + 4499));
  // Re-entered within 8 intervals of the last drop time: resumes from count - 2.
  EXPECT_TRUE(codel_should_shed(state, params, 300, t0 + 4500));
  // The last episode ended with a count of 4, so this one resumes at 2, and the next gap is 1000
  // divided by the square root of 2, or 707 ms.
  EXPECT_EQ(state.count, 2u);
  EXPECT_EQ(state.drop_next, t0 + 4500 + 707);
}

TEST_P(Poller, ACodelShedIsDeadLetteredWithItsDependentsAndDoesNotCountAsWork) {
  sched().set_queue_codel("q", 100, 1000);
  const std::string first = enqueue_due("t", "q", 300);
  ASSERT_TRUE(poll_once(sched(), channel));  // above target: the clock starts, the job runs
  EXPECT_EQ(channel.sent.size(), 1u);

  // Exactly one interval after the first job started the clock, which is the earliest moment a
  // shed can happen.
  now += 1000;
  const std::string shed = enqueue_due("t", "q", 300);
  EnqueueRequest waiting = request("q", {shed});
  waiting.scheduled_at = now;
  const std::string dependent = enqueue(waiting);
  hub->events.clear();
  // Unlike a rate-limit shed, a CoDel shed makes the pass return false, although the job has left
  // the queue and its dependent was cancelled.
  EXPECT_FALSE(poll_once(sched(), channel));

  const std::string reason = "codel: sojourn 300ms exceeded target 100ms under sustained overload";
  EXPECT_EQ(dead_letter("error", shed), reason);
  EXPECT_EQ(dead_letter("metadata", shed), R"({"codel":true})");
  EXPECT_EQ(dead_letter("shed", shed), "1");
  EXPECT_EQ(count("SELECT status FROM archived_jobs WHERE id = '" + dependent + "'"), 5);
  // The order matters: the shed job's own event comes before that of the dependent it took down.
  EXPECT_EQ(hub->trail(), (std::vector<std::string>{"job.dead:" + shed, "job.cancelled:" + dependent}));
  EXPECT_EQ(hub->events[0].reason, reason);
  EXPECT_EQ(hub->events[1].reason, "dependency failed");
  EXPECT_EQ(channel.sent.size(), 1u);
  (void)first;
}

TEST_P(Poller, JobsTheClaimFoundExpiredAreReported) {
  EnqueueRequest r = request();
  r.scheduled_at = now;
  // The job is due but already expired, so the claim cancels it instead of returning it, and the
  // pass has to publish the event itself.
  r.expires_at = now - 1;
  const std::string id = enqueue(r);
  EXPECT_FALSE(poll_once(sched(), channel));
  ASSERT_EQ(hub->trail(), std::vector<std::string>{"job.cancelled:" + id});
  EXPECT_EQ(hub->events[0].reason, "expired before execution");
}

TEST_P(Poller, PausedQueuesAreReadAtMostOnceASecond) {
  use(make({}, std::nullopt, {"q", "r"}));
  ASSERT_TRUE(handle().pause_queue("q", std::nullopt));
  EXPECT_EQ(active_queues(sched()), (std::vector<std::string>{"q", "r"}));
  // An age of exactly 1000 ms still counts as fresh; the paused set is read again only at 1001 ms.
  // Until then a newly paused queue stays in the active list.
  mono += std::chrono::milliseconds(1000);
  EXPECT_EQ(active_queues(sched()), (std::vector<std::string>{"q", "r"}));
  mono += std::chrono::milliseconds(1);
  EXPECT_EQ(active_queues(sched()), std::vector<std::string>{"r"});

  const std::string id = enqueue_due("t", "q");
  EXPECT_FALSE(poll_once(sched(), channel));
  EXPECT_EQ(status(id), 0);
}

TEST_P(Poller, ABatchPassTakesNoMoreThanTheFreeSlots) {
  SchedulerConfig config;
  config.batch_size = 4;
  config.max_in_flight = 4;
  use(make(config));
  // Three of the four in-flight slots are taken, so the pass may claim only 4 - 3 = 1 job despite
  // a batch size of 4.
  for (int i = 0; i < 3; ++i) sched().track_in_flight("busy" + std::to_string(i), "t", "q", 0, i);
  for (int i = 0; i < 3; ++i) enqueue_due();
  ASSERT_TRUE(poll_once(sched(), channel));
  EXPECT_EQ(channel.sent.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 1);
  EXPECT_FALSE(poll_once(sched(), channel));  // 4 of 4 in flight

  // A fresh scheduler has nothing in flight: the channel's two free places bound the batch.
  use(make(config));
  TestChannel two(2);
  ASSERT_TRUE(poll_once(sched(), two));
  EXPECT_EQ(two.sent.size(), 2u);
  // The hub is shared by both schedulers, so it holds one Started event from the first and two
  // from the second.
  EXPECT_EQ(hub->events.size(), 3u);
}

TEST_P(Poller, AFailedClaimWriteLeavesEveryJobPendingAndUnclaimed) {
  // The start of the jobs and their execution claims are one step: when the claims cannot be
  // written, no job is left Running without an owner.
  refuse_writes("execution_claims", "INSERT");
  for (std::optional<std::size_t> batch : {std::optional<std::size_t>(), std::optional<std::size_t>(2)}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    SchedulerConfig config;
    config.batch_size = batch;
    use(make(config));
    const std::string first = enqueue_due();
    const std::string second = enqueue_due();
    EXPECT_FALSE(poll_once(sched(), channel));
    EXPECT_TRUE(channel.sent.empty());
    for (const std::string& id : {first, second}) {
      EXPECT_EQ(status(id), 0);
      EXPECT_EQ(claims(id), 0);
    }
  }
}

// The tests above query the tables with SQL, so a backend added here must answer the same queries.
TARVOK_STORAGE_BACKENDS(Poller, TestBackend::Sqlite, TestBackend::Postgres);

// A suite of its own because the backend list applies to a whole suite. Its test goes through
// fixture helpers rather than SQL, which lets it run on Redis too.
class PollDefaults : public BackendSchedulerTest {};

// A queue without a batch size: one pass claims as many due jobs as the backend's default batch,
// each sent with the epoch of the execution claim it wrote for this scheduler.
TEST_P(PollDefaults, APassWithoutABatchSizeClaimsTheBackendsDefault) {
  use(make());
  // Ten due jobs and twenty free places leave the default batch as the bound only while that
  // default is at most 10. If a backend's default grows past it, raise both numbers.
  for (int i = 0; i < 10; ++i) enqueue_due();
  TestChannel wide(20);
  ASSERT_TRUE(poll_once(sched(), wide));
  // A backend that states no default batch is expected to claim a single job.
  EXPECT_EQ(wide.sent.size(), expected().default_claim_batch.value_or(1));
  for (const DispatchedJob& sent : wide.sent) {
    EXPECT_EQ(claim_of(sent.job.id), sched().owner() + "." + std::to_string(sent.epoch));
  }
  EXPECT_EQ(job_ids(false, JobStatus::Running).size(), wide.sent.size());
}

TARVOK_STORAGE_BACKENDS(PollDefaults, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

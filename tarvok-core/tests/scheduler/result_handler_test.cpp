/*
 * Runs jobs through enqueue, poll and settle on a storage backend, then compares the returned
 * outcomes with the rows, in-flight entries, wake times and events left behind. Tests start from
 * dispatch, whose DispatchedJob supplies the id, attempt and claim epoch that success and failure
 * put into a result. To make a result stale or a write fail, a test changes the tables by SQL
 * between dispatching and settling. Scheduler, channel and event hub are shared by the helpers of
 * one test, so dispatch and the looping tests clear what an earlier step left. Only retry_at_ms is
 * checked without storage.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quota/circuit_breaker.hpp"
#include "scheduler/poller.hpp"
#include "scheduler/result_handler.hpp"
#include "scheduler/scheduler_fixture.hpp"

namespace tarvok::testing {
namespace {

using events::JobEventType;
namespace ro = result_outcome;

class ResultHandler : public BackendSchedulerTest {
 protected:
  // Enqueues a job (with `retry_count` earlier attempts) and dispatches it through the poller.
  DispatchedJob dispatch(std::int32_t retry_count = 0, const std::string& task = "t") {
    const std::string id = enqueue_due(task);
    // The count must be in the row before the poll, because the dispatched job and its later
    // events report the attempt from there. A count of zero skips this SQL, and BatchBreakers,
    // which also runs on Redis, dispatches only with zero.
    if (retry_count != 0) set("retry_count = " + std::to_string(retry_count), id);
    // Comparing the size with the one after the poll makes sure that back() is a job sent by this
    // call and not one left from an earlier dispatch.
    const std::size_t before = channel.sent.size();
    EXPECT_TRUE(poll_once(sched(), channel));
    EXPECT_EQ(channel.sent.size(), before + 1);
    // Drops what enqueueing and dispatching published, so a later trail() shows settling alone.
    // Calling dispatch between a settle and its event checks would wipe those events too.
    hub->events.clear();
    return channel.sent.back();
  }
  // The 1000 is the run's wall time: it returns as the last field of Completed and as wall_time_ns
  // of the completed event.
  static JobResult success(const DispatchedJob& d) {
    return job_result::Success{d.job.id, d.job.task_name, Bytes{9}, 1000, d.stamp()};
  }
  // With max_retries at 0 a first failure has no retry left, whatever should_retry says. Tests
  // that want a retry pass a limit above the job's retry_count.
  static job_result::Failure failure(const DispatchedJob& d, std::int32_t max_retries = 0, bool should_retry = true) {
    return job_result::Failure{d.job.id,    "boom",       d.job.task_name, 2000,     d.job.retry_count,
                               max_retries, should_retry, false,           d.stamp()};
  }
  // The job's in-flight entry and its released copy, gone as after 1024 later releases.
  void forget(const std::string& id) {
    // Releasing alone is not enough to lose the dispatch, since a released entry is still
    // remembered for a while and could answer for a late result.
    sched().release_in_flight(id);
    // Each filler has its own id, so these are 1024 separate releases, which push the remembered
    // copy of this job out.
    for (int i = 0; i < 1024; ++i) {
      const std::string other = "filler" + std::to_string(i);
      sched().track_in_flight(other, "t", "q", 0, i);
      sched().release_in_flight(other);
    }
    // A failed ASSERT returns from this helper only; the calling test would still run on.
    ASSERT_FALSE(sched().peek_in_flight(id));
  }
  // Statuses compared in these tests are 0 for Pending, 1 for Running, 2 for completed and 5 for
  // cancelled. The -1 for a job without an archive row matches none of them, so a missing row
  // fails the comparison.
  std::int64_t archived_status(const std::string& id) {
    auto rows = strings("SELECT status FROM archived_jobs WHERE id = '" + id + "'");
    return rows.empty() ? -1 : std::stoll(rows[0]);
  }
  std::int64_t dead_letters(const std::string& id) {
    return count("SELECT COUNT(*) FROM dead_letter WHERE original_job_id = '" + id + "'");
  }
  // In the order written: the ids are time-ordered and increase within the process.
  std::vector<std::string> metric_jobs() { return strings("SELECT job_id FROM task_metrics ORDER BY id"); }
  // The condition on the id lets other jobs be archived as usual, so one job of a batch can fail
  // while its neighbours go through.
  void refuse_archiving(const std::string& id) { refuse_writes("archived_jobs", "INSERT", "NEW.id = '" + id + "'"); }
};

// A wrong alternative is recorded as a failure with its index, and a default-constructed T is
// returned, so the checks that follow fail on values instead of dereferencing null. Otherwise the
// reference points into the outcome, which has to outlive it.
template <class T>
const T& as(const ResultOutcome& outcome) {
  EXPECT_TRUE(std::holds_alternative<T>(outcome)) << "outcome index " << outcome.index();
  static const T none{};
  const T* value = std::get_if<T>(&outcome);
  return value ? *value : none;
}

// Two orders are told apart here: metric rows show the order of settling (f, s1, s2, s3), while
// outcomes and events keep the order of the input (s1, f, s2, s3). The failure sits at index 1 so
// that the two differ.
TEST_P(ResultHandler, ABatchSettlesItsFailureFirstThenAllSuccessesTogetherAndPublishesInBatchOrder) {
  const DispatchedJob s1 = dispatch();
  const DispatchedJob f = dispatch();
  const DispatchedJob s2 = dispatch();
  const DispatchedJob s3 = dispatch();
  // Waits on the job that is about to fail, so the settle also has to close a dependent.
  EnqueueRequest waiting = request("q", {f.job.id});
  const std::string dependent = enqueue(waiting);

  // With should_retry false the failure goes to the dead letters on its first attempt.
  auto outcomes = apply_result_batch(sched(), {success(s1), failure(f, 0, false), success(s2), success(s3)});

  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(as<ro::Completed>(outcomes[0]), (ro::Completed{s1.job.id, "t", 1000}));
  EXPECT_EQ(as<ro::Dead>(outcomes[1]).job_id, f.job.id);
  EXPECT_EQ(as<ro::Dead>(outcomes[1]).queue, "q");
  EXPECT_EQ(as<ro::Completed>(outcomes[2]).job_id, s2.job.id);
  EXPECT_EQ(as<ro::Completed>(outcomes[3]).job_id, s3.job.id);

  // The failure's metric row went in before the batch's.
  EXPECT_EQ(metric_jobs(), (std::vector<std::string>{f.job.id, s1.job.id, s2.job.id, s3.job.id}));
  for (const auto* d : {&s1, &s2, &s3}) EXPECT_EQ(archived_status(d->job.id), 2);
  EXPECT_EQ(dead_letters(f.job.id), 1);
  EXPECT_EQ(strings("SELECT error FROM dead_letter"), std::vector<std::string>{"boom"});
  // The dependent never ran: it is archived as cancelled, not dead-lettered.
  EXPECT_EQ(archived_status(dependent), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
  EXPECT_EQ(sched().in_flight_count(), 0u);

  // One dead job gives two events, failed and then dead, and its dependent's cancellation follows
  // them directly, ahead of the successes that come later in the batch.
  EXPECT_EQ(hub->trail(), (std::vector<std::string>{"job.completed:" + s1.job.id, "job.failed:" + f.job.id,
                                                    "job.dead:" + f.job.id, "job.cancelled:" + dependent,
                                                    "job.completed:" + s2.job.id, "job.completed:" + s3.job.id}));
  const events::JobEvent& completed = hub->events[0];
  EXPECT_EQ(completed.queue, "q");
  EXPECT_EQ(completed.attempt, 0);
  EXPECT_EQ(completed.epoch, s1.epoch);
  EXPECT_EQ(completed.wall_time_ns, 1000);
  // Indexes 1 and 2 are the failed and dead events of the same job; both have to carry the error
  // and the epoch of the dispatch that failed.
  for (int i : {1, 2}) {
    EXPECT_EQ(hub->events[i].error, "boom");
    EXPECT_EQ(hub->events[i].timed_out, false);
    EXPECT_EQ(hub->events[i].epoch, f.epoch);
  }
  EXPECT_EQ(hub->events[3].reason, "dependency failed");
}

TEST_P(ResultHandler, WhenTheBatchCompleteFailsEachSuccessIsSettledAlone) {
  const DispatchedJob s1 = dispatch();
  const DispatchedJob s2 = dispatch();
  // The refused insert for s2 makes the shared write of both successes fail, so s1 can only
  // complete if it is settled again by itself.
  refuse_archiving(s2.job.id);
  auto outcomes = apply_result_batch(sched(), {success(s1), success(s2)});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(as<ro::Completed>(outcomes[0]).job_id, s1.job.id);
  ASSERT_TRUE(std::holds_alternative<ro::HandlingError>(outcomes[1]));
  EXPECT_NE(std::get<ro::HandlingError>(outcomes[1]).error.display().find("refused"), std::string::npos);
  EXPECT_EQ(archived_status(s1.job.id), 2);
  // The job that failed to settle is still Running and gets no event, so nothing announces a
  // completion that storage does not hold.
  EXPECT_EQ(status(s2.job.id), 1);
  EXPECT_EQ(hub->trail(), std::vector<std::string>{"job.completed:" + s1.job.id});
}

// A store that refuses to move the jobs stands in for one that does not answer: each result comes
// back whole, its job left Running under its claim, and settles once the store takes writes again.
TEST_P(ResultHandler, AResultTheStoreDidNotTakeComesBackUnsettledAndSettlesLater) {
  const DispatchedJob s = dispatch();
  const DispatchedJob f = dispatch();
  // The two results need different writes to fail: the failure has retries left and would update
  // its row in jobs, while the success would be inserted into archived_jobs.
  refuse_writes("jobs", "UPDATE");
  refuse_archiving(s.job.id);
  auto outcomes = apply_result_batch(sched(), {failure(f, 3), success(s)});
  ASSERT_EQ(outcomes.size(), 2u);
  std::vector<JobResult> unsettled;
  // Outcomes keep the input order, so unsettled[0] is the failure and unsettled[1] the success.
  // Each result is moved out, which leaves the outcomes spent.
  for (ResultOutcome& outcome : outcomes) {
    auto* failed = std::get_if<ro::HandlingError>(&outcome);
    ASSERT_NE(failed, nullptr) << "outcome index " << outcome.index();
    ASSERT_TRUE(failed->unsettled) << failed->error.display();
    unsettled.push_back(std::move(*failed->unsettled));
  }
  const auto& kept_failure = std::get<job_result::Failure>(unsettled[0]);
  EXPECT_EQ(kept_failure.job_id, f.job.id);
  EXPECT_EQ(kept_failure.error, "boom");
  EXPECT_EQ(kept_failure.dispatch, f.stamp());
  const auto& kept_success = std::get<job_result::Success>(unsettled[1]);
  EXPECT_EQ(kept_success.job_id, s.job.id);
  // The payload must come back too, or the later settle would complete the job without its result.
  EXPECT_EQ(kept_success.result, (Bytes{9}));
  EXPECT_EQ(kept_success.dispatch, s.stamp());
  EXPECT_EQ(status(s.job.id), 1);
  EXPECT_EQ(status(f.job.id), 1);
  EXPECT_EQ(claims(s.job.id), 1);
  EXPECT_TRUE(hub->events.empty());

  // SQLite drops a trigger by name alone, while PostgreSQL also needs the table it sits on. Each
  // trigger is named after its table.
  for (const char* table : {"jobs", "archived_jobs"}) {
    exec(backend() == TestBackend::Sqlite ? fmt::format("DROP TRIGGER refuse_{}", table)
                                          : fmt::format("DROP TRIGGER refuse_{0} ON {0}", table));
  }
  // The claims were left in place, so the stamps inside the returned results still match and the
  // second settle passes the fence.
  auto again = apply_result_batch(sched(), std::move(unsettled));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(as<ro::Retrying>(again[0]).job_id, f.job.id);
  EXPECT_EQ(as<ro::Completed>(again[1]), (ro::Completed{s.job.id, "t", 1000}));
  EXPECT_EQ(status(f.job.id), 0);
  EXPECT_EQ(archived_status(s.job.id), 2);
}

// With a turn, the results in hand are fenced before the turn is taken, the results that came in
// meanwhile join the one batch, and a batch without successes takes no turn.
TEST_P(ResultHandler, ATurnIsTakenAfterTheFencesAndLateResultsJoinTheBatch) {
  const DispatchedJob first = dispatch();
  const DispatchedJob late = dispatch();
  std::vector<std::string> calls;
  std::recursive_timed_mutex turn_mu;
  // The first callback hands over the lock that guards the batch write and notes how many jobs are
  // in flight at that moment; the second supplies results that arrived while the turn was awaited.
  const SettleTurn turn{[&] {
                          calls.push_back("take, in flight: " + std::to_string(sched().in_flight_count()));
                          return std::unique_lock(turn_mu);
                        },
                        [&] {
                          calls.push_back("late");
                          return std::vector<JobResult>{success(late)};
                        }};
  auto outcomes = apply_result_batch(sched(), {success(first)}, &turn);
  // One result went in and two outcomes come out: late results are appended behind those passed by
  // the caller, in the same return value.
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(as<ro::Completed>(outcomes[0]).job_id, first.job.id);
  EXPECT_EQ(as<ro::Completed>(outcomes[1]).job_id, late.job.id);
  // Only the late result's job is still in flight when the turn is taken.
  EXPECT_EQ(calls, (std::vector<std::string>{"take, in flight: 1", "late"}));
  EXPECT_EQ(metric_jobs().size(), 2u);
  EXPECT_TRUE(turn_mu.try_lock());  // released once the batch is written
  turn_mu.unlock();

  calls.clear();
  const DispatchedJob failed = dispatch();
  outcomes = apply_result_batch(sched(), {failure(failed, 0, false)}, &turn);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(as<ro::Dead>(outcomes[0]).job_id, failed.job.id);
  // An empty list shows that neither callback ran, so a batch of failures does not collect late
  // results either.
  EXPECT_TRUE(calls.empty());
}

// The expected times fit a jitter of random modulo (delay + 1). At attempt 2 the listed policy is
// past its list and the delay is 1000 * 4 = 4000: a random of 4000 gives 4000, and 4001 wraps
// round to 0.
TEST(RetryAt, ListedDelaysThenExponentialWithFullJitterUnderTheCap) {
  const std::int64_t now = 1'000'000;
  const RetryPolicy listed{std::vector<std::int64_t>{5000, 60000}, 1000, 300000};
  // Relies on the policy's defaults, which the cases pin as a base of 1000 ms and a cap of 300000
  // ms.
  const RetryPolicy plain{};
  // Half of kMaxMillis doubled 30 times is far beyond the limit. The product has to saturate
  // before the cap is applied, since a wrapped value could turn out negative or below the cap.
  const RetryPolicy huge{std::nullopt, kMaxMillis / 2, 300000};
  const RetryPolicy zero{std::nullopt, 0, 300000};
  struct Case {
    const RetryPolicy& policy;
    std::int32_t attempt;
    std::uint64_t random;
    std::int64_t at;
  };
  const Case cases[] = {
      {listed, 0, 12345, now + 5000},    // listed: exact, no jitter
      {listed, 1, 12345, now + 60000},   //
      {listed, 2, 4000, now + 4000},     // past the list: 1000 * 2^2, drawn at its top
      {listed, 2, 4001, now},            // ... and at its bottom
      {plain, 0, 1000, now + 1000},      // within 1 s after the first failure
      {plain, 9, 300000, now + 300000},  // 512000 is over the cap
      {plain, 9, 300001, now},           //
      {huge, 30, 299999, now + 299999},  // saturates, then capped
      {zero, 3, 77, now},                // no delay at all
      {listed, -1, 500, now + 500},      // not a listed attempt: the base
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "attempt " << c.attempt << " random " << c.random);
    EXPECT_EQ(retry_at_ms(c.policy, c.attempt, now, c.random), c.at);
  }
}

TEST_P(ResultHandler, AFailureRetriesOrDeadLettersByItsAttemptsAndFlag) {
  TaskConfig task;
  // Listed delays are exact, so the retry time can be predicted: a job failing with retry_count 2
  // takes the third entry, 7000.
  task.retry_delays = std::vector<std::int64_t>{5000, 6000, 7000};
  sched().register_task("t", task);
  struct Case {
    std::int32_t retry_count;
    std::int32_t max_retries;
    bool should_retry;
    bool retries;
  };
  // With 2 of 3 attempts used there is one retry left; 3 of 3 leaves none; and should_retry false
  // ends the job although three retries remain.
  for (const Case& c : {Case{2, 3, true, true}, Case{3, 3, true, false}, Case{0, 3, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.retry_count << "/" << c.max_retries << " " << c.should_retry);
    hub->events.clear();
    const DispatchedJob d = dispatch(c.retry_count);
    auto outcomes = apply_result_batch(sched(), {failure(d, c.max_retries, c.should_retry)});
    ASSERT_EQ(outcomes.size(), 1u);
    const std::string& id = d.job.id;
    // The error row is filed under the attempt that failed, both when the job retries and when it
    // dies.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors WHERE job_id = '" + id +
                    "' AND attempt = " + std::to_string(c.retry_count)),
              1);
    EXPECT_EQ(claims(id), 0);
    if (c.retries) {
      // The outcome names the attempt that just failed, 2, while the stored row has already moved
      // on to 3 for the next one.
      EXPECT_EQ(as<ro::Retrying>(outcomes[0]).retry_count, c.retry_count);
      EXPECT_EQ(status(id), 0);
      EXPECT_EQ(scheduled_at(id), now + 7000);
      EXPECT_EQ(count("SELECT retry_count FROM jobs WHERE id = '" + id + "'"), c.retry_count + 1);
      // The scheduler is asked to wake exactly when the retry falls due, so the retry does not
      // depend on a poll happening by chance.
      EXPECT_EQ(sched().wake_times(), std::vector<std::int64_t>{now + 7000});
      EXPECT_EQ(hub->trail(), (std::vector<std::string>{"job.failed:" + id, "job.retrying:" + id}));
    } else {
      EXPECT_EQ(as<ro::Dead>(outcomes[0]).error, "boom");
      EXPECT_EQ(dead_letters(id), 1);
      EXPECT_EQ(hub->trail(), (std::vector<std::string>{"job.failed:" + id, "job.dead:" + id}));
    }
    ASSERT_EQ(hub->events.size(), 2u);
    EXPECT_EQ(hub->events[1].attempt, c.retry_count);
    EXPECT_EQ(hub->events[1].error, "boom");
    exec("DELETE FROM jobs");
  }
}

TEST_P(ResultHandler, AnExhaustedRetryBudgetDeadLettersDespiteRetriesLeft) {
  TaskConfig task;
  task.retry_budget = parse_rate_spec("1/m");
  sched().register_task("t", task);
  // Uses up the budget's single token beforehand. The key must be the one the handler draws from;
  // with another key the budget would still be full and the job would retry.
  ASSERT_TRUE(*handle().take_rate_tokens("retry::::t", 1, *task.retry_budget));
  const DispatchedJob d = dispatch();
  // At attempt 0 of 5 the job would be retried, so a dead letter here can only come from the
  // budget. Its metadata records that reason.
  auto outcomes = apply_result_batch(sched(), {failure(d, 5)});
  EXPECT_EQ(as<ro::Dead>(outcomes[0]).job_id, d.job.id);
  EXPECT_EQ(strings("SELECT metadata FROM dead_letter"), std::vector<std::string>{"retry_budget_exhausted"});
}

TEST_P(ResultHandler, ASupersededResultWritesAndPublishesNothing) {
  const DispatchedJob d = dispatch();
  // Only the owner changes and the epoch stays, so a matching epoch alone must not let the result
  // through.
  exec("UPDATE execution_claims SET worker_id = 'scheduler-elsewhere'");
  // One dispatch serves three kinds of result, because a superseded result leaves the job as it
  // was for the next one.
  for (JobResult result :
       {success(d), JobResult{failure(d, 0, false)}, JobResult{job_result::Cancelled{d.job.id, "t", 5, d.stamp()}}}) {
    auto outcomes = apply_result_batch(sched(), {std::move(result)});
    EXPECT_EQ(as<ro::Superseded>(outcomes[0]).job_id, d.job.id);
  }
  EXPECT_EQ(status(d.job.id), 1);
  // The claim now belongs to another worker and must not be released by the result that lost it.
  EXPECT_EQ(claims(d.job.id), 1);
  EXPECT_TRUE(metric_jobs().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
  EXPECT_TRUE(hub->events.empty());
}

// The successes of a batch have their claims checked together: each verdict stays with its own
// result.
TEST_P(ResultHandler, InABatchOnlyTheSuccessWhoseClaimMovedOnIsSuperseded) {
  const DispatchedJob a = dispatch();
  const DispatchedJob b = dispatch();
  const DispatchedJob c = dispatch();
  // The middle job is the one that loses its claim, so a verdict attached to the wrong position
  // would show on a or c.
  exec("UPDATE execution_claims SET worker_id = 'scheduler-elsewhere' WHERE job_id = '" + b.job.id + "'");
  auto outcomes = apply_result_batch(sched(), {success(a), success(b), success(c)});
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(as<ro::Completed>(outcomes[0]).job_id, a.job.id);
  EXPECT_EQ(as<ro::Superseded>(outcomes[1]).job_id, b.job.id);
  EXPECT_EQ(as<ro::Completed>(outcomes[2]).job_id, c.job.id);
  EXPECT_EQ(archived_status(a.job.id), 2);
  EXPECT_EQ(archived_status(c.job.id), 2);
  EXPECT_EQ(status(b.job.id), 1);
  EXPECT_EQ(metric_jobs(), (std::vector<std::string>{a.job.id, c.job.id}));
}

TEST_P(ResultHandler, OnceTheInFlightEntryIsGoneTheResultIsFencedOnItsStamp) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> epoch_shift;  // none: the result carries no stamp
    bool applied;
  };
  // Without a stamp nothing says which attempt the result answers, so it settles nothing.
  for (const Case& c : {Case{"its own claim", 0, true}, Case{"another claim's epoch", 1, false},
                        Case{"no stamp", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    hub->events.clear();
    const DispatchedJob d = dispatch();
    forget(d.job.id);
    job_result::Success s{d.job.id, "t", std::nullopt, 1000, std::nullopt};
    if (c.epoch_shift) s.dispatch = DispatchStamp{d.job.retry_count, d.epoch + *c.epoch_shift};
    auto outcomes = apply_result_batch(sched(), {s});
    if (c.applied) {
      EXPECT_EQ(as<ro::Completed>(outcomes[0]).job_id, d.job.id);
      EXPECT_EQ(archived_status(d.job.id), 2);
      ASSERT_EQ(hub->events.size(), 1u);
      // Without the entry the event knows no queue and no attempt.
      EXPECT_EQ(hub->events[0].queue, "");
      EXPECT_FALSE(hub->events[0].attempt);
    } else {
      EXPECT_EQ(as<ro::Superseded>(outcomes[0]).job_id, d.job.id);
      EXPECT_EQ(status(d.job.id), 1);
      EXPECT_TRUE(hub->events.empty());
      // A superseded job is still in the jobs table as Running, so it is removed before the next
      // case dispatches.
      exec("DELETE FROM jobs");
    }
  }
}

TEST_P(ResultHandler, ALateResultOfAnEarlierDispatchLeavesTheCurrentEntryAlone) {
  const DispatchedJob d = dispatch(1);
  job_result::Failure late = failure(d, 5);
  late.retry_count = 0;
  // Flipping the lowest bit gives an epoch that is sure to differ from the current one, and
  // attempt 0 lies before the current attempt 1.
  late.dispatch = DispatchStamp{0, d.epoch ^ 1};
  auto outcomes = apply_result_batch(sched(), {late});
  EXPECT_EQ(as<ro::Superseded>(outcomes[0]).job_id, d.job.id);
  // Were the late result to release this entry, the scheduler would lose track of an attempt that
  // is still running.
  EXPECT_EQ(sched().in_flight_lookup(d.job.id), epoch_token(d.epoch));
  EXPECT_EQ(status(d.job.id), 1);

  outcomes = apply_result_batch(sched(), {success(d)});
  EXPECT_EQ(as<ro::Completed>(outcomes[0]).job_id, d.job.id);
  EXPECT_EQ(hub->events.at(0).attempt, 1);
}

TEST_P(ResultHandler, AReapedFailureOfAVanishedOrMovedOnJobIsSupersededNotDead) {
  // A reaper's settlement is not fenced on a claim, so only storage can tell the attempt is over.
  const DispatchedJob vanished = dispatch();
  forget(vanished.job.id);
  exec("DELETE FROM jobs WHERE id = '" + vanished.job.id + "'");
  const DispatchedJob moved = dispatch();
  forget(moved.job.id);
  // The row now counts one attempt more than the failure built below, which still carries
  // retry_count 0.
  exec("UPDATE jobs SET retry_count = 1 WHERE id = '" + moved.job.id + "'");

  std::vector<ResultOutcome> outcomes;
  for (const auto* d : {&vanished, &moved}) {
    job_result::Failure f = failure(*d, 0, false);
    // Without a stamp the settle has only the stored row to judge by: it is absent for one job and
    // has a different retry_count for the other.
    f.dispatch.reset();
    outcomes.push_back(settle_reaped_job(sched(), d->job, f));
  }
  EXPECT_EQ(as<ro::Superseded>(outcomes[0]).job_id, vanished.job.id);
  EXPECT_EQ(as<ro::Superseded>(outcomes[1]).job_id, moved.job.id);
  // These failures are not retryable, so a settle that trusted them would have written a dead
  // letter for each.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 0);
  EXPECT_EQ(claims(vanished.job.id), 0);
  EXPECT_EQ(status(moved.job.id), 1);
  EXPECT_TRUE(hub->events.empty());
}

TEST_P(ResultHandler, ALateResultOfAnAttemptRequeuedAndReclaimedElsewhereWritesNothing) {
  struct Case {
    const char* name;
    bool stamped;       // the result names its dispatch
    bool entry_kept;    // this scheduler still tracks the dispatch
    bool fence_breaks;  // the claim table cannot be read when the result arrives
    bool retried;       // the requeue counted an attempt (a reap) or not (a requeue)
  };
  const Case cases[] = {
      {"stamped, tracked", true, true, false, false},
      {"stamped, entry gone", true, false, false, true},
      {"no stamp, tracked", false, true, false, true},
      {"no stamp, entry gone", false, false, false, false},
      {"no stamp, entry gone, after a reap", false, false, false, true},
      {"the fence check fails", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A breaker that one failure opens and a budget of one retry: a stale attempt may touch neither.
    const std::string task = fmt::format("t{}", &c - cases);
    TaskConfig retrying;
    retrying.circuit_breaker = CircuitBreakerSettings{1, 60000, 300000, 5, 0.8};
    retrying.retry_budget = parse_rate_spec("1/m");
    sched().register_task(task, retrying);
    const auto breaker = *handle().load_circuit_breaker(task);
    ASSERT_TRUE(breaker);
    const DispatchedJob first = dispatch(0, task);
    if (!c.entry_kept) forget(first.job.id);
    // Back to Pending with its claim gone, as a requeue or a reap elsewhere leaves it; then a
    // second worker claims it.
    exec("UPDATE jobs SET status = 0, started_at = NULL" + std::string(c.retried ? ", retry_count = 1" : "") +
         " WHERE id = '" + first.job.id + "'");
    exec("DELETE FROM execution_claims");
    // A second scheduler on the same storage takes the job under its own owner name and epoch.
    // From here on, the first dispatch is stale.
    auto second = make();
    TestChannel second_channel{8};
    ASSERT_TRUE(poll_once(*second, second_channel));
    ASSERT_EQ(second_channel.sent.size(), 1u);
    const DispatchedJob live = second_channel.sent.back();
    const auto row = [&] {
      return strings(
          "SELECT status || ':' || retry_count || ':' || scheduled_at || ':' || started_at FROM jobs "
          "WHERE id = '" +
          first.job.id + "'");
    };
    const auto claim = [&] { return strings("SELECT worker_id || ':' || epoch FROM execution_claims"); };
    const auto before = row();
    const auto claim_before = claim();
    // Confirms that the claim is the second worker's before anything is settled; otherwise an
    // unchanged claim at the end would prove nothing.
    ASSERT_EQ(claim_before, std::vector<std::string>{second->owner() + ":" + std::to_string(live.epoch)});
    hub->events.clear();

    // A limit of 5 leaves retries, so a failure that slipped past the fence would requeue the job
    // and draw the budget's only token.
    job_result::Failure late_failure = failure(first, 5);
    JobResult late_success = success(first);
    if (!c.stamped) {
      late_failure.dispatch.reset();
      std::get<job_result::Success>(late_success).dispatch.reset();
    }
    // Renaming makes lookups of the claim fail but keeps its row, so the same claim is there again
    // once the table gets its name back.
    if (c.fence_breaks) exec("ALTER TABLE execution_claims RENAME TO execution_claims_away");
    std::vector<ResultOutcome> outcomes = apply_result_batch(sched(), {late_failure});
    if (c.entry_kept) {
      // A failed fence check forgets the dispatch; let the success meet the same fence.
      sched().track_in_flight(first.job.id, task, "q", first.job.retry_count, first.epoch);
    }
    outcomes.push_back(apply_result_batch(sched(), {late_success}).at(0));
    if (c.fence_breaks) {
      // Handled anyway: each settle fails on the missing table and hands its result back; once the
      // table is back, the settle's own check of the claim supersedes it.
      exec("ALTER TABLE execution_claims_away RENAME TO execution_claims");
      std::vector<JobResult> unsettled;
      for (ResultOutcome& outcome : outcomes) {
        auto* failed = std::get_if<ro::HandlingError>(&outcome);
        ASSERT_TRUE(failed && failed->unsettled) << "outcome index " << outcome.index();
        unsettled.push_back(std::move(*failed->unsettled));
      }
      // Replaces the errors with the outcomes of the second attempt, so the checks below hold for
      // the broken and the working fence alike.
      outcomes = apply_result_batch(sched(), std::move(unsettled));
    }

    EXPECT_EQ(as<ro::Superseded>(outcomes[0]).job_id, first.job.id);
    EXPECT_EQ(as<ro::Superseded>(outcomes[1]).job_id, first.job.id);
    EXPECT_EQ(row(), before);
    EXPECT_EQ(claim(), claim_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 0);
    EXPECT_TRUE(hub->events.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
    EXPECT_TRUE(metric_jobs().empty());
    EXPECT_EQ(*handle().load_circuit_breaker(task), breaker);
    // The budget holds one token, so this draw succeeds only if the late failure took none. The
    // token it uses up belongs to this case's task alone.
    EXPECT_TRUE(*handle().take_rate_tokens("retry::::" + task, 1, *retrying.retry_budget));
    // The checks and the claim query above read whole tables, so rows left by one case would be
    // counted in the next.
    exec("DELETE FROM job_errors");
    exec("DELETE FROM task_metrics");
    exec("DELETE FROM jobs");
    exec("DELETE FROM execution_claims");
  }
}

TEST_P(ResultHandler, AnHonouredCancellation) {
  TaskConfig task;
  task.circuit_breaker = CircuitBreakerSettings{3, 60000, 300000, 5, 0.8};
  sched().register_task("t", task);
  // One recorded failure, below the threshold of 3, gives the breaker a state to preserve; a
  // cancellation counted as another failure would change it.
  ASSERT_TRUE(record_circuit_failure(handle(), "t"));
  const auto breaker = *handle().load_circuit_breaker("t");

  const DispatchedJob d = dispatch();
  // Its waiting dependents close with it, each with an event of its own.
  const std::string child = enqueue(request("q", {d.job.id}));
  // Depends on the child and not on the cancelled job itself, so it closes only if the
  // cancellation travels down the whole chain.
  const std::string grandchild = enqueue(request("q", {child}));
  auto outcomes = apply_result_batch(sched(), {job_result::Cancelled{d.job.id, "t", 5, d.stamp()}});
  EXPECT_EQ(as<ro::Cancelled>(outcomes[0]), (ro::Cancelled{d.job.id, "t", "q", 5}));
  EXPECT_EQ(archived_status(d.job.id), 5);
  EXPECT_EQ(archived_status(grandchild), 5);
  // The single row shows that the cancelled run is measured as not succeeded and that its
  // dependents, which never ran, add no metrics.
  EXPECT_EQ(strings("SELECT succeeded FROM task_metrics"), std::vector<std::string>{"0"});
  EXPECT_EQ(*handle().load_circuit_breaker("t"), breaker);
  EXPECT_EQ(hub->trail(), (std::vector<std::string>{"job.cancelled:" + d.job.id, "job.cancelled:" + child,
                                                    "job.cancelled:" + grandchild}));
  EXPECT_EQ(hub->events[0].wall_time_ns, 5);
  EXPECT_EQ(hub->events[1].reason, "dependency cancelled");
  EXPECT_EQ(hub->events[2].reason, "dependency cancelled");
}

TEST_P(ResultHandler, AFailedCancellationSettleIsAHandlingErrorWithoutAnEvent) {
  const DispatchedJob d = dispatch();
  // The settle has to archive the job as cancelled, so refusing that insert fails it. The event
  // must not go out before the store has taken the write.
  refuse_archiving(d.job.id);
  auto outcomes = apply_result_batch(sched(), {job_result::Cancelled{d.job.id, "t", 5, d.stamp()}});
  ASSERT_TRUE(std::holds_alternative<ro::HandlingError>(outcomes[0]));
  EXPECT_EQ(status(d.job.id), 1);
  EXPECT_TRUE(hub->events.empty());
}

TEST_P(ResultHandler, ASleepIsNotFencedAndAsksForAWakeUp) {
  const DispatchedJob d = dispatch();
  // The durable-step code already parked the job and gave its claim up.
  exec("DELETE FROM execution_claims");
  set("status = 0, scheduled_at = " + std::to_string(now + 9000), d.job.id);
  // The claim is already gone, so a fence check would call this result superseded. It must still
  // be accepted, or the wake-up time would be lost.
  auto outcomes = apply_result_batch(sched(), {job_result::Slept{d.job.id, "t", now + 9000, 7, d.stamp()}});
  EXPECT_EQ(as<ro::Slept>(outcomes[0]), (ro::Slept{d.job.id, "t", "q", now + 9000, 7}));
  EXPECT_EQ(sched().in_flight_count(), 0u);
  EXPECT_EQ(sched().wake_times(), std::vector<std::int64_t>{now + 9000});
  ASSERT_EQ(hub->trail(), std::vector<std::string>{"job.sleeping:" + d.job.id});
  EXPECT_EQ(hub->events[0].wake_at_ms, now + 9000);
}

TEST_P(ResultHandler, EventsOnlyWithAHubAndForTheSchedulersNamespace) {
  const DispatchedJob d = dispatch();
  // Adds a dependent, so that the cancellation it gets is covered as well when there is no hub.
  EnqueueRequest waiting = request("q", {d.job.id});
  enqueue(waiting);
  sched().set_event_hub(nullptr);
  auto outcomes = apply_result_batch(sched(), {failure(d, 0, false)});
  EXPECT_EQ(as<ro::Dead>(outcomes[0]).job_id, d.job.id);
  EXPECT_TRUE(hub->events.empty());

  // A reaped job of another namespace is settled without events.
  sched().set_event_hub(hub);
  const DispatchedJob other = dispatch();
  // Only the copy passed to the settle names another namespace, not the stored row: publishing is
  // decided by the job handed in.
  Job foreign = other.job;
  foreign.namespace_ = "elsewhere";
  auto outcome = settle_reaped_job(sched(), foreign, failure(other, 0, false));
  EXPECT_EQ(as<ro::Dead>(outcome).job_id, other.job.id);
  EXPECT_TRUE(hub->events.empty());
  // Counterpart to the silent cases: with the hub set and the job's own namespace, the same call
  // publishes one event.
  const DispatchedJob own = dispatch();
  outcome = settle_reaped_job(sched(), own.job, success(own));
  EXPECT_EQ(as<ro::Completed>(outcome).job_id, own.job.id);
  EXPECT_EQ(hub->events.size(), 1u);
}

// The successes of a batch feed the breakers its settle read, also ones another process wrote
// after the jobs were dispatched: an open breaker closes at once, a half-open one counts each probe.
class BatchBreakers : public ResultHandler {};

TEST_P(BatchBreakers, SuccessesFeedTheBreakersAnotherProcessWroteMeanwhile) {
  const DispatchedJob closing = dispatch(0, "t");
  const DispatchedJob probe1 = dispatch(0, "probed");
  const DispatchedJob probe2 = dispatch(0, "probed");
  const DispatchedJob free = dispatch(0, "free");
  // A second handle on the same data plays the other process, so the scheduler's own handle does
  // not see these writes being made.
  const Storage other = reopen();
  CircuitBreakerState open = new_circuit_breaker("t", {1, 60000, 300000, 5, 0.8});
  open.state = 1;
  open.failure_count = 4;
  open.opened_at = now;
  ASSERT_TRUE(other.save_circuit_breaker(open));
  CircuitBreakerState half_open = new_circuit_breaker("probed", {1, 60000, 300000, 5, 0.8});
  half_open.state = 2;
  half_open.half_open_at = now;
  // Matches the two probes dispatched above, whose results arrive together in one batch.
  half_open.half_open_probe_count = 2;
  ASSERT_TRUE(other.save_circuit_breaker(half_open));

  auto outcomes = apply_result_batch(sched(), {success(closing), success(probe1), success(probe2), success(free)});
  for (const ResultOutcome& outcome : outcomes) EXPECT_TRUE(std::holds_alternative<ro::Completed>(outcome));
  const auto closed = *handle().load_circuit_breaker("t");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->state, 0);
  EXPECT_EQ(closed->failure_count, 0);
  const auto probed = *handle().load_circuit_breaker("probed");
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->state, 2);
  // Two successes of one task in a batch count as two probes, not one. That is not yet enough to
  // close this breaker, so it stays half-open, state 2.
  EXPECT_EQ(probed->half_open_success_count, 2);
  // A success of a task without a breaker must not create one.
  EXPECT_EQ(*handle().load_circuit_breaker("free"), std::nullopt);
}

TARVOK_STORAGE_BACKENDS(ResultHandler, TestBackend::Sqlite, TestBackend::Postgres);
// This suite checks its results through the storage interface alone, so it can include Redis;
// ResultHandler reads and alters tables by SQL and is limited to the two SQL databases.
TARVOK_STORAGE_BACKENDS(BatchBreakers, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

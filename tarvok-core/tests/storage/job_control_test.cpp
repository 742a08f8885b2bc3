// Job control through the storage handle, written once for every backend that has the operations:
// retry and reschedule of the live attempt, requeue, cancellation and its cascade over waiting
// dependents, progress, dead-lettering, and job errors.
#include <algorithm>
#include <atomic>

#include "job/job.hpp"
#include "redis_client/command.hpp"
#include "redis_client/connection.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Tests bring jobs into a state with running(), or with mark_running() and add_claim() where the
// public calls cannot, then run one control operation and compare what job(), status_of() and
// has_claim() read back. The direct writes have to match each backend's own storage layout, so a
// change of layout must be repeated in these helpers.
class JobControl : public BackendStoreTest {
 protected:
  // A job claimed on a queue of its own, so it is Running in attempt 0; its id.
  std::string running(std::optional<std::string> ns = std::nullopt, std::vector<std::string> depends_on = {}) {
    // With a queue per job ("run-1", "run-2" and so on), a claim of one job can return no other
    // job of the test.
    const std::string queue = "run-" + std::to_string(++queues_);
    EnqueueRequest r = request(queue, std::move(depends_on));
    r.namespace_ = ns;
    const std::string id = enqueue(std::move(r));
    claim(queue, ns, id);
    return id;
  }
  void claim(const std::string& queue, const std::optional<std::string>& ns, const std::string& id) {
    // Claiming one millisecond ahead makes a job scheduled for the current millisecond count as
    // due.
    auto claimed = store().claim_batch({queue}, now_ms() + 1, ns, 1, {});
    // A failed ASSERT leaves only this helper, not the calling test, which then carries on with a
    // job that may not be Running.
    ASSERT_TRUE(claimed) << claimed.error().display();
    ASSERT_EQ(claimed->jobs.size(), 1u);
    ASSERT_EQ(claimed->jobs[0].id, id);
  }
  // Marks a Pending job Running behind the operations' back (a dependent cannot be claimed while
  // its dependency waits, but a cascade must step over a running one).
  void mark_running(const std::string& id) {
    if (is_sql()) return set("status = 1", id);
    RedisConnection conn = redis_keys()->connection();
    Job running = job(id);
    running.status = JobStatus::Running;
    // On Redis the status lives in three places: the job's JSON, the per-status sets and the
    // queue's pending set. One transaction moves them together, so no reader sees the job as both
    // Pending and Running.
    RedisPipeline tx = RedisPipeline::transaction();
    tx.add_ignored(RedisCommand{"SET", redis_prefix() + "job:" + id, encode_job_json(running)});
    tx.add_ignored(RedisCommand{"SMOVE", redis_prefix() + "jobs:status:0", redis_prefix() + "jobs:status:1", id});
    tx.add_ignored(RedisCommand{"ZREM", redis_prefix() + "queue:" + running.queue + ":pending", id});
    ASSERT_TRUE(conn.run_pipeline(tx));
  }
  // An execution claim on the job, as the scheduler writes it, and whether one exists.
  void add_claim(const std::string& id) {
    if (is_sql()) {
      return exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('" + id +
                  "', 'w', 5, 1)");
    }
    RedisConnection conn = redis_keys()->connection();
    RedisPipeline tx = RedisPipeline::transaction();
    // A Redis claim is a key holding the worker plus an entry in an index scored by claim time,
    // here 5, the same time as in the SQL row.
    tx.add_ignored(RedisCommand{"SET", redis_prefix() + "exec_claim:" + id, "w"});
    tx.add_ignored(RedisCommand{"ZADD", redis_prefix() + "exec_claims:by_time", "5", id});
    ASSERT_TRUE(conn.run_pipeline(tx));
  }
  bool has_claim(const std::string& id) {
    if (is_sql()) return count("SELECT count(*) FROM execution_claims WHERE job_id = '" + id + "'") == 1;
    RedisConnection conn = redis_keys()->connection();
    auto exists = conn.run_command(RedisCommand{"EXISTS", redis_prefix() + "exec_claim:" + id});
    EXPECT_TRUE(exists);
    // When the command fails, the EXPECT records it and the result is false, without reading a
    // missing reply.
    return exists && exists->as_integer() == 1;
  }
  Job job(const std::string& id) {
    auto read = store().get_job(id, std::nullopt);
    // ASSERT cannot be used in a function that returns a value, so a failed read is recorded and
    // an empty Job returned; later comparisons then fail too instead of crashing.
    EXPECT_TRUE(read && *read) << id;
    return read && *read ? **read : Job{};
  }
  // "<status code>:<error>", or "none".
  std::string status_of(const std::string& id) {
    // Unlike job(), an absent job is no failure here. A running job without an error reads "1:".
    auto read = store().get_job(id, std::nullopt);
    if (!read || !*read) return "none";
    return std::to_string(job_status_code((*read)->status)) + ":" + (*read)->error.value_or("");
  }
  static bool not_found(const Result<void>& r) { return !r && r.error().is<core_error::JobNotFound>(); }

 private:
  // Incremented before use; gtest builds a new fixture for each test, so numbering restarts at
  // "run-1".
  int queues_ = 0;
};

// A retry or reschedule of an attempt the job has left (it was retried and re-claimed, put back to
// Pending, or settled) writes nothing, so a late result cannot reset the live attempt.
TEST_P(JobControl, RetryAndRescheduleTouchOnlyTheLiveAttempt) {
  enum class Change { Retried, None, Rescheduled, Completed };
  struct Case {
    const char* name;
    Change change;  // applied to the Running job
    std::int32_t attempt;
  };
  // In the first two cases the attempt number is wrong (0 named while 1 runs, then 1 named while 0
  // runs). In the last two it is right, so only the job's status can cause the refusal.
  const Case cases[] = {
      {"a later attempt runs", Change::Retried, 0},
      {"an earlier attempt is named", Change::None, 1},
      {"back to Pending", Change::Rescheduled, 0},
      {"settled meanwhile", Change::Completed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = running();
    switch (c.change) {
      case Change::Retried:
        // The retry moves the job to attempt 1 and schedules it at 0, so it is due at once and can
        // be claimed again.
        ASSERT_TRUE(store().settle_retry(id, 0, std::nullopt, 0));
        claim(job(id).queue, std::nullopt, id);
        break;
      case Change::None:
        break;
      case Change::Rescheduled:
        // Rescheduling leaves the attempt at 0, the number the case presents.
        ASSERT_TRUE(store().reschedule_job(id, 5, std::nullopt, 0));
        break;
      case Change::Completed:
        ASSERT_TRUE(store().complete_job(id, {}, std::nullopt));
        break;
    }
    // The claim is added after the change because settle_retry removes an existing one. Its
    // presence at the end then shows that the refused calls left it alone.
    add_claim(id);
    const Job before = job(id);
    EXPECT_TRUE(not_found(store().settle_retry(id, 50, std::nullopt, c.attempt)));
    EXPECT_TRUE(not_found(store().reschedule_job(id, 60, std::nullopt, c.attempt)));
    // Comparing whole jobs catches a write to any compared field, not just to status or schedule.
    EXPECT_EQ(job(id), before);
    EXPECT_TRUE(has_claim(id));
  }
}

// The three operations all lead back to Pending but differ in what they touch: a retry raises
// retry_count and drops the claim, a reschedule changes neither, and a requeue drops the claim and
// any cancel request.
TEST_P(JobControl, RetryRescheduleAndRequeue) {
  const std::string a = running(std::string("ns"));
  add_claim(a);
  EXPECT_TRUE(not_found(store().settle_retry("missing", 50, std::nullopt, 0)));
  // A job in another namespace is reported exactly like a missing one.
  EXPECT_TRUE(not_found(store().settle_retry(a, 50, std::string("other"), 0)));
  ASSERT_TRUE(store().settle_retry(a, 50, std::string("ns"), 0));
  const Job retried = job(a);
  EXPECT_EQ(retried.status, JobStatus::Pending);
  EXPECT_EQ(retried.scheduled_at, 50);
  EXPECT_EQ(retried.retry_count, 1);
  EXPECT_FALSE(retried.started_at);
  EXPECT_FALSE(retried.completed_at);
  EXPECT_FALSE(retried.error);
  EXPECT_FALSE(has_claim(a));

  const std::string b = running();
  add_claim(b);
  ASSERT_TRUE(store().reschedule_job(b, 77, std::nullopt, 0));
  EXPECT_TRUE(has_claim(b));  // the caller clears it
  EXPECT_EQ(job(b).status, JobStatus::Pending);
  EXPECT_EQ(job(b).scheduled_at, 77);
  EXPECT_EQ(job(b).retry_count, 0);
  EXPECT_TRUE(not_found(store().reschedule_job("missing", 1, std::nullopt, 0)));

  // Requeueing a job that is not running is answered with false, not an error, and the schedule
  // stays 77 instead of becoming 88.
  EXPECT_EQ(store().requeue_job(b, 88), false);  // pending: unchanged
  EXPECT_EQ(job(b).scheduled_at, 77);
  const std::string c = running();
  add_claim(c);
  // The request is set first so that the requeue has something to clear; otherwise the rescheduled
  // run would still be marked for cancellation.
  ASSERT_EQ(store().request_cancel(c, std::nullopt), true);
  EXPECT_EQ(store().requeue_job(c, 88), true);
  EXPECT_EQ(job(c).status, JobStatus::Pending);
  EXPECT_EQ(job(c).scheduled_at, 88);
  EXPECT_FALSE(job(c).cancel_requested);
  EXPECT_EQ(store().is_cancel_requested(c, std::nullopt), false);
  EXPECT_FALSE(has_claim(c));
  EXPECT_EQ(store().requeue_job("missing", 88), false);
  // A retried or requeued job is claimable again.
  claim(job(c).queue, std::nullopt, c);
}

TEST_P(JobControl, CancellingAPendingJobClosesItsWaitingDependents) {
  // A <- B <- C with B Running: C is reached through B and closed, B is left to its worker.
  const std::string a = enqueue(request("q"));
  const std::string b = enqueue(request("q", {a}));
  mark_running(b);
  const std::string c = enqueue(request("q", {b}));
  // A diamond below A: E and F wait on A, G on both; G is closed once.
  const std::string e = enqueue(request("q", {a}));
  const std::string f = enqueue(request("q", {a}));
  const std::string g = enqueue(request("q", {e, f}));

  // A cancel that does not apply is still a successful call; it shows only in both returned lists
  // being empty.
  auto closes_nothing = [&](const std::string& id, const std::optional<std::string>& ns) {
    const CancelledJobs closed = ok(store().cancel_job(id, ns));
    return closed.cancelled.empty() && closed.dependents.empty();
  };
  // These refusals run before the real cancel, while `a` is still Pending, so the wrong namespace
  // is the only reason the third one can fail.
  EXPECT_TRUE(closes_nothing(b, std::nullopt));  // Running: needs a request
  EXPECT_TRUE(closes_nothing("missing", std::nullopt));
  EXPECT_TRUE(closes_nothing(a, std::string("other")));
  const CancelledJobs closed = ok(store().cancel_job(a, std::nullopt));
  // A direct cancel stores no error text, hence "5:" with nothing after the colon.
  EXPECT_EQ(status_of(a), "5:");
  EXPECT_EQ(status_of(b), "1:");
  std::vector<std::string> dependents;
  for (const std::string& id : {c, e, f, g}) {
    // The message names the job the cascade began at, not the direct dependency: `c` waits on `b`,
    // and `g` on `e` and `f`, yet each of them names `a`.
    EXPECT_EQ(status_of(id), "5:dependency cancelled: " + a) << id;
    dependents.push_back(id + " 5:dependency cancelled: " + a);
  }
  // What was closed comes back as stored, so its events can be told.
  EXPECT_EQ(closed_summary(closed.cancelled), std::vector<std::string>{a + " 5:"});
  // The expected lines were gathered in enqueue order, which need not be the order of the ids, so
  // they are sorted before comparing.
  std::sort(dependents.begin(), dependents.end());
  // The lists must match exactly, so closing `g` once through `e` and again through `f` would show
  // as an extra line.
  EXPECT_EQ(closed_summary(closed.dependents), dependents);
  EXPECT_TRUE(closes_nothing(a, std::nullopt));  // finished already
}

TEST_P(JobControl, ARequestedCancellationIsSettledWithItsDependents) {
  const std::string pending = enqueue(request("q"));
  // Only a running job takes a cancel request. A pending one answers false and keeps no mark that
  // could affect a later run.
  EXPECT_EQ(store().request_cancel(pending, std::nullopt), false);
  EXPECT_EQ(store().is_cancel_requested(pending, std::nullopt), false);

  const std::string a = running(std::string("ns"));
  EnqueueRequest dependent = request("q", {a});
  dependent.namespace_ = "ns";
  const std::string b = enqueue(std::move(dependent));
  // The wrong namespace is tried before the right one, so a request that slipped through would not
  // be hidden by one already made.
  EXPECT_EQ(store().request_cancel(a, std::string("other")), false);
  EXPECT_EQ(store().request_cancel(a, std::string("ns")), true);
  EXPECT_EQ(store().is_cancel_requested(a, std::nullopt), true);
  EXPECT_TRUE(job(a).cancel_requested);
  EXPECT_EQ(store().is_cancel_requested(a, std::string("other")), false);

  // Settling in the wrong namespace succeeds without effect, so the caller gets no error; the
  // status check below is what shows that nothing was written.
  ASSERT_TRUE(store().settle_cancelled(a, std::string("other")));
  EXPECT_EQ(status_of(a), "1:");
  auto dependents = store().settle_cancelled(a, std::string("ns"));
  ASSERT_TRUE(dependents) << dependents.error().display();
  // The dependents closed with it come back, so their events can be told.
  ASSERT_EQ(dependents->size(), 1u);
  EXPECT_EQ(dependents->front().id, b);
  EXPECT_EQ(status_of(a), "5:cancelled by request");
  EXPECT_EQ(status_of(b), "5:dependency cancelled: " + a);
  // Once settled, the request no longer reads as open.
  EXPECT_EQ(store().is_cancel_requested(a, std::nullopt), false);
}

TEST_P(JobControl, ProgressIsRangeCheckedAndWrittenOnlyOnALiveJob) {
  // The job does not exist either, so getting the range message shows that the value is checked
  // before the job is looked up.
  for (std::int32_t bad : {-1, 101}) {
    auto refused = store().update_progress("missing", bad, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "progress must be between 0 and 100");
  }
  const std::string a = running(std::string("ns"));
  // Both limits are allowed values. Ending on 100 also lets the last check tell a refused 5 from a
  // written one.
  for (std::int32_t edge : {0, 100}) {
    ASSERT_TRUE(store().update_progress(a, edge, std::string("ns")));
    EXPECT_EQ(job(a).progress, edge);
  }
  EXPECT_TRUE(not_found(store().update_progress(a, 5, std::string("other"))));
  EXPECT_TRUE(not_found(store().update_progress("missing", 5, std::nullopt)));
  ASSERT_TRUE(store().complete_job(a, {}, std::nullopt));
  EXPECT_TRUE(not_found(store().update_progress(a, 5, std::nullopt)));
  // The refused update must not pull a finished job's progress back to 5.
  EXPECT_EQ(job(a).progress, 100);
}

TEST_P(JobControl, DeadLetteringClosesPendingDependentsTransitively) {
  const std::string a = running();
  const std::string b = enqueue(request("q", {a}));
  // With `b` running, the cascade has to pass through it to reach `c` without closing it.
  mark_running(b);
  const std::string c = enqueue(request("q", {b}));
  auto outcome = store().dead_letter_job(job(a), "boom", std::nullopt, false, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_FALSE(outcome->superseded);
  // Only `c` is reported, since `b` was stepped over. The dead job itself ends with code 4, while
  // its dependent is Cancelled with code 5.
  ASSERT_EQ(outcome->closed_dependents.size(), 1u);
  EXPECT_EQ(outcome->closed_dependents[0].id, c);
  EXPECT_EQ(outcome->closed_dependents[0].error, "dependency failed: " + a);
  EXPECT_EQ(status_of(a), "4:boom");
  EXPECT_EQ(status_of(b), "1:");
  EXPECT_EQ(status_of(c), "5:dependency failed: " + a);
}

TEST_P(JobControl, ASupersededAttemptWritesNoDeadLetter) {
  const std::string a = running();
  // This copy is taken in attempt 0 and goes stale on purpose: it stands for a worker reporting
  // after the job has moved on.
  const Job seen = job(a);
  ASSERT_TRUE(store().settle_retry(a, 0, std::nullopt, 0));
  claim(seen.queue, std::nullopt, a);  // the attempt was retried and runs again
  auto late = store().dead_letter_job(seen, "late", std::nullopt, false, SettledAttempt{0});
  // A superseded attempt comes back as a success with a flag, so callers must look at `superseded`
  // and not just at the error.
  ASSERT_TRUE(late) << late.error().display();
  EXPECT_TRUE(late->superseded);
  EXPECT_EQ(status_of(a), "1:");

  auto current = store().dead_letter_job(job(a), "now", std::nullopt, false, SettledAttempt{1});
  ASSERT_TRUE(current) << current.error().display();
  EXPECT_FALSE(current->superseded);
  EXPECT_EQ(status_of(a), "4:now");
  // The attempt number still matches, but the job is already dead, so the second dead letter is
  // superseded as well.
  auto again = store().dead_letter_job(job(a), "twice", std::nullopt, false, SettledAttempt{1});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->superseded);
}

TEST_P(JobControl, JobErrorsListByAttemptInRecordedOrder) {
  const std::string a = running(std::string("ns"));
  // Attempt 2 is recorded before attempt 1, which separates ordering by attempt from ordering by
  // insertion; the two entries of attempt 1 check that ties keep the recorded order.
  for (auto [attempt, text] : {std::pair{2, "second"}, {1, "first"}, {1, "first again"}}) {
    ASSERT_TRUE(store().record_job_error(a, attempt, text, std::nullopt));
  }
  // The call succeeds although the namespace does not match. Had it been written, "9:elsewhere"
  // would appear at the end of the list.
  ASSERT_TRUE(store().record_job_error(a, 9, "elsewhere", std::string("other")));  // not recorded
  auto errors = store().get_job_errors(a, std::string("ns"));
  ASSERT_TRUE(errors) << errors.error().display();
  std::vector<std::string> texts;
  for (const JobError& e : *errors) texts.push_back(std::to_string(e.attempt) + ":" + e.error);
  EXPECT_EQ(texts, (std::vector<std::string>{"1:first", "1:first again", "2:second"}));
  // Reading through another namespace gives an empty list, not an error.
  EXPECT_EQ(store().get_job_errors(a, std::string("other"))->size(), 0u);
}

TARVOK_STORAGE_BACKENDS(JobControl, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

/*
 * Pins down which due job a claim picks and what the claim writes. Jobs are seeded under readable
 * ids, claimed one at a time or in batches at a fixed time, and compared as ordered id lists. The
 * cases cover order by priority and due time, expiry, dependencies, queues and namespaces. The
 * last two tests cover execution claims, the rows that tie a job to a worker and an epoch, first
 * alone and then together with a batch claim.
 */
#include <gtest/gtest.h>

#include "storage/sqlite/claim.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/job_reads.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "util/random.hpp"

namespace tarvok::testing {
namespace {

// The claims take the current time as an argument, so a fixed value makes the limits exact: a job
// scheduled at 1000 is due and one at 1001 is not.
constexpr std::int64_t kNow = 1000;

class SqliteClaim : public SqliteStoreTest {
 protected:
  // A pending job with a chosen id, priority and due time in queue `queue`.
  std::string job(const std::string& id, int priority, std::int64_t scheduled_at, std::string queue = "q",
                  std::vector<std::string> depends_on = {}) {
    // Enqueue picks the id itself, so the row is renamed afterwards to give the tests ids they can
    // sort and compare.
    const std::string made = enqueue(request(std::move(queue), std::move(depends_on)));
    exec("UPDATE jobs SET id = '" + id + "', priority = " + std::to_string(priority) +
         ", scheduled_at = " + std::to_string(scheduled_at) + " WHERE id = '" + made + "'");
    // The job's own edges must follow the rename, or it would look free of dependencies. Edges
    // pointing at the job are not touched, so a dependency has to be created and renamed before
    // the jobs that name it.
    exec("UPDATE job_dependencies SET job_id = '" + id + "' WHERE job_id = '" + made + "'");
    return id;
  }

  // Claims from the given queues and returns the id, or nullopt when nothing is runnable. The
  // checks on status, start time and payload run for each claimed job, so the tests built on this
  // helper verify the returned row as well as the order.
  std::optional<std::string> claim_one(std::vector<std::string> queues = {"q"}, LifoQueues lifo = {},
                                       std::optional<std::string> ns = std::nullopt) {
    auto claimed = ok(sqlite_claim_next_job(storage(), queues, kNow, ns, lifo));
    if (!claimed.job) return std::nullopt;
    EXPECT_EQ(claimed.job->status, JobStatus::Running);
    EXPECT_EQ(claimed.job->started_at, kNow);
    EXPECT_EQ(claimed.job->payload, (Bytes{1, 2, 3}));
    return claimed.job->id;
  }

  // Drains queue "q". The loop ends because a claimed job is Running and is not offered again.
  std::vector<std::string> claim_all(LifoQueues lifo = {}) {
    std::vector<std::string> out;
    while (auto id = claim_one({"q"}, lifo)) out.push_back(*id);
    return out;
  }
};

// Higher priority goes first, then the earlier due time, then the smaller id: "a" precedes "b" at
// the same time 10 although "b" was created first. "future" has the highest priority but is due at
// 1001, so it is not claimed at all.
TEST_F(SqliteClaim, DispatchOrder) {
  job("b", 0, 10);
  job("a", 0, 10);
  job("c", 0, 5);
  job("hi", 10, 900);
  job("future", 99, kNow + 1);
  EXPECT_EQ(claim_all(), (std::vector<std::string>{"hi", "c", "a", "b"}));
}

// Last-in-first-out reverses due time and id but not priority: "hi" still leads with the oldest
// time, 1, then come 1000, the two at 10 with "b" before "a", and 5. "due-now" also shows that a
// job scheduled exactly at the current time is due.
TEST_F(SqliteClaim, LifoDispatchOrder) {
  job("b", 0, 10);
  job("a", 0, 10);
  job("c", 0, 5);
  job("hi", 10, 1);
  job("due-now", 0, kNow);
  EXPECT_EQ(claim_all({{"q", true}}), (std::vector<std::string>{"hi", "due-now", "b", "a", "c"}));
}

// The expired job has the highest priority, so the claim meets it first, closes it and still
// returns a runnable job from the same call. Its limit of 999 lies before 1000, while "edge" with
// a limit of 1000 may still run.
TEST_F(SqliteClaim, ExpiryOnClaimClosesTheJobAndItsWaitingDependents) {
  job("expired", 5, 1);
  job("waiting", 0, 1, "other", {"expired"});
  job("edge", 0, 2);
  set("expires_at = " + std::to_string(kNow - 1), "expired");
  set("expires_at = " + std::to_string(kNow), "edge");  // expiring exactly now is still claimable
  auto claimed = ok(sqlite_claim_next_job(storage(), {"q"}, kNow, std::nullopt, {}));
  ASSERT_TRUE(claimed.job);
  EXPECT_EQ(claimed.job->id, "edge");
  // The list names the job that expired, not the dependent cancelled along with it. "waiting"
  // shows up in the archive alone, even though its queue "other" was not part of the claim.
  ASSERT_EQ(claimed.expired.size(), 1u);
  EXPECT_EQ(claimed.expired[0].status, JobStatus::Cancelled);
  EXPECT_EQ(claimed.expired[0].completed_at, kNow);
  EXPECT_EQ(claimed.expired[0].error, "expired before execution");
  EXPECT_EQ(
      strings("SELECT id || ':' || status || ':' || error FROM archived_jobs ORDER BY id"),
      (std::vector<std::string>{"expired:5:expired before execution", "waiting:5:dependency cancelled: expired"}));
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE id IN ('expired', 'waiting')"), 0);
}

TEST_F(SqliteClaim, TheDependencyGate) {
  // The dependency sits in a queue that claim_one does not ask for, so its status changes only
  // through the SQL in this test.
  job("dep", 0, 1, "upstream");
  job("blocked", 9, 1, "q", {"dep"});
  job("free", 0, 1);
  set("status = 1", "dep");
  // "blocked" has priority 9 but its dependency is still running, so the claim passes over it to
  // "free".
  EXPECT_EQ(claim_one(), "free");
  EXPECT_EQ(claim_one(), std::nullopt);

  struct Case {
    const char* what;
    const char* sql;
    bool runnable;
  };
  // The cases run in order on the same row. The purge has to come last, because an UPDATE after it
  // would find no row to change.
  const Case cases[] = {
      {"dependency failed but still live", "UPDATE jobs SET status = 3 WHERE id = 'dep'", false},
      {"dependency dead", "UPDATE jobs SET status = 4 WHERE id = 'dep'", false},
      {"dependency complete, not yet archived", "UPDATE jobs SET status = 2 WHERE id = 'dep'", true},
      {"dependency purged from both tables", "DELETE FROM jobs WHERE id = 'dep'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec(c.sql);
    // "free" is already running, so a claim here can only be "blocked". The reset that follows
    // makes it pending again for the next case.
    EXPECT_EQ(claim_one().has_value(), c.runnable);
    set("status = 0, started_at = NULL", "blocked");
  }
}

TEST_F(SqliteClaim, BlockedJobsAheadDoNotStarveADueJob) {
  job("dep", 0, 1, "upstream");
  std::vector<EnqueueRequest> blocked;
  // A hundred and fifty jobs wait on a dependency that stays pending, so a claim must look past
  // all of them to find the one that can run.
  for (int i = 0; i < 150; ++i) blocked.push_back(request("q", {"dep"}));
  ASSERT_TRUE(sqlite_enqueue_batch(storage(), std::move(blocked)));
  // Runs before "due" is created, so "due" keeps priority 0 and sorts behind the whole blocked
  // group.
  exec("UPDATE jobs SET priority = 5 WHERE queue = 'q'");  // every blocked job sorts first
  job("due", 0, 1);
  EXPECT_EQ(claim_one(), "due");
  // "due" is running by now and only blocked jobs remain, which gives an empty batch rather than
  // an error.
  auto batch = ok(sqlite_claim_batch(storage(), {"q"}, kNow, std::nullopt, 1, {}));
  EXPECT_TRUE(batch.jobs.empty());
  job("due2", 0, 1);
  batch = ok(sqlite_claim_batch(storage(), {"q"}, kNow, std::nullopt, 1, {}));
  ASSERT_EQ(batch.jobs.size(), 1u);
  EXPECT_EQ(batch.jobs[0].id, "due2");
}

// Queues are served in the order given: with a limit of 3, "A" yields its two jobs and "B" fills
// the one place left with its earliest job.
TEST_F(SqliteClaim, ABatchTakesFromLaterQueuesOnlyWhatIsMissing) {
  job("a1", 0, 1, "A");
  job("a2", 0, 2, "A");
  job("b1", 0, 1, "B");
  job("b2", 0, 2, "B");
  job("b3", 0, 3, "B");
  auto batch = ok(sqlite_claim_batch(storage(), {"A", "B"}, kNow, std::nullopt, 3, {}));
  std::vector<std::string> ids;
  for (const Job& j : batch.jobs) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "b1"}));
  // "b2" and "b3" are still due, so these empty results come from the zero limit and the empty
  // queue lists.
  EXPECT_TRUE(ok(sqlite_claim_batch(storage(), {"A", "B"}, kNow, std::nullopt, 0, {})).jobs.empty());
  EXPECT_TRUE(ok(sqlite_claim_batch(storage(), {}, kNow, std::nullopt, 5, {})).jobs.empty());
  EXPECT_FALSE(ok(sqlite_claim_next_job(storage(), {}, kNow, std::nullopt, {})).job);
}

// No namespace is a value of its own, not a wildcard: a claim without one takes "plain" and leaves
// "other", which belongs to "b", in place.
TEST_F(SqliteClaim, AWorkerClaimsOnlyItsOwnNamespace) {
  job("plain", 0, 1);
  job("named", 0, 1);
  job("other", 0, 1);
  set("namespace = 'a'", "named");
  set("namespace = 'b'", "other");
  EXPECT_EQ(claim_one({"q"}, {}, std::string("a")), "named");
  EXPECT_EQ(claim_one({"q"}, {}, std::string("a")), std::nullopt);
  EXPECT_EQ(claim_one({"q"}, {}, std::nullopt), "plain");
  EXPECT_EQ(claim_one({"q"}, {}, std::nullopt), std::nullopt);
}

TEST_F(SqliteClaim, ExecutionClaimsSkipJobsThatAlreadyHaveOne) {
  exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('held', 'w0', 1, 7)");
  // The result has one entry per requested id in the same order. "held" gets no epoch and keeps
  // its owner, and it does not stop the ids after it from being claimed.
  auto epochs = ok(sqlite_claim_executions(storage(), {"x", "held", "y"}, "w1"));
  ASSERT_EQ(epochs.size(), 3u);
  EXPECT_TRUE(epochs[0] && *epochs[0] >= 0);
  EXPECT_FALSE(epochs[1]);
  EXPECT_TRUE(epochs[2] && *epochs[2] >= 0);
  EXPECT_EQ(strings("SELECT job_id || ':' || worker_id FROM execution_claims ORDER BY job_id"),
            (std::vector<std::string>{"held:w0", "x:w1", "y:w1"}));
  // The epoch handed back must be the stored one, since the pair of job and epoch identifies the
  // claim.
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE job_id = 'x' AND epoch = " + std::to_string(*epochs[0])),
            1);
  // For a single job a claim that already exists is reported as false, not as an error.
  EXPECT_FALSE(ok(sqlite_insert_execution_claim(storage(), "held", "w2")));
  EXPECT_TRUE(ok(sqlite_insert_execution_claim(storage(), "z", "w2")));
  EXPECT_TRUE(ok(sqlite_claim_executions(storage(), {}, "w1")).empty());
  for (int i = 0; i < 64; ++i) EXPECT_GE(new_claim_epoch(), 0);
}

TEST_F(SqliteClaim, AnOwnedBatchStartsItsJobsWithTheirClaimsInDispatchOrder) {
  job("lo", 0, 1);
  job("hi", 10, 2);
  job("held", 5, 3);
  job("b1", 0, 1, "B");
  job("later", 0, 4);
  // A claim left behind by a rescheduled attempt stays with its owner.
  exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('held', 'w0', 1, 7)");
  // Five jobs are due and the limit is 3. Queue "q" fills it by priority with "hi", "held" and
  // "lo", so "later" and "b1" remain.
  auto batch = ok(sqlite_claim_owned_batch(storage(), {"q", "B"}, kNow, std::nullopt, 3, {}, "w1"));
  std::vector<std::string> ids;
  for (const OwnedJob& owned : batch.jobs) {
    ids.push_back(owned.job.id);
    EXPECT_EQ(owned.job.status, JobStatus::Running);
    EXPECT_EQ(owned.job.started_at, kNow);
    EXPECT_EQ(owned.job.payload, (Bytes{1, 2, 3}));
    // "held" is started like the others but comes back without an epoch, because its claim row
    // still belongs to 'w0'.
    EXPECT_EQ(owned.epoch.has_value(), owned.job.id != "held") << owned.job.id;
    if (owned.epoch) {
      EXPECT_GE(*owned.epoch, 0);
      EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE worker_id = 'w1' AND job_id = '" + owned.job.id +
                      "' AND epoch = " + std::to_string(*owned.epoch)),
                1);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"hi", "held", "lo"}));
  EXPECT_EQ(strings("SELECT job_id || ':' || worker_id FROM execution_claims ORDER BY job_id"),
            (std::vector<std::string>{"held:w0", "hi:w1", "lo:w1"}));
  // The single bound takes one job, here from the next queue once the first has none left due.
  set("scheduled_at = 99999", "later");
  // "later" has been moved to 99999, past the current time of 1000, so "q" has nothing due and the
  // claim goes on to "B".
  batch = ok(sqlite_claim_owned_batch(storage(), {"q", "B"}, kNow, std::nullopt, 1, {}, "w1"));
  ASSERT_EQ(batch.jobs.size(), 1u);
  EXPECT_EQ(batch.jobs[0].job.id, "b1");
  EXPECT_TRUE(ok(sqlite_claim_owned_batch(storage(), {"q", "B"}, kNow, std::nullopt, 0, {}, "w1")).jobs.empty());
}

}  // namespace
}  // namespace tarvok::testing

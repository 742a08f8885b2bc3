// Claims through the Storage handle, on each SQL backend: dispatch order, the dependency gate,
// batches across queues, namespaces, and the execution claims taken with them; expiry on claim on
// every backend.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/sql_common/claim_upkeep.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"

namespace tarvok::testing {
namespace {

constexpr std::int64_t kNow = 1000;

class Claims : public BackendStoreTest {
 protected:
  // A pending job with a chosen id, priority and due time in queue `queue`.
  std::string job(const std::string& id, int priority, std::int64_t scheduled_at, std::string queue = "q",
                  std::vector<std::string> depends_on = {}) {
    const std::string made = enqueue(request(std::move(queue), std::move(depends_on)));
    exec("UPDATE jobs SET id = '" + id + "', priority = " + std::to_string(priority) +
         ", scheduled_at = " + std::to_string(scheduled_at) + " WHERE id = '" + made + "'");
    exec("UPDATE job_dependencies SET job_id = '" + id + "' WHERE job_id = '" + made + "'");
    return id;
  }

  std::optional<std::string> claim_one(std::vector<std::string> queues = {"q"}, LifoQueues lifo = {},
                                       std::optional<std::string> ns = std::nullopt) {
    auto claimed = ok(store().claim_next_job(queues, kNow, ns, lifo));
    if (!claimed.job) return std::nullopt;
    EXPECT_EQ(claimed.job->status, JobStatus::Running);
    EXPECT_EQ(claimed.job->started_at, kNow);
    EXPECT_EQ(claimed.job->payload, (Bytes{1, 2, 3}));
    return claimed.job->id;
  }

  std::vector<std::string> claim_all(LifoQueues lifo = {}) {
    std::vector<std::string> out;
    while (auto id = claim_one({"q"}, lifo)) out.push_back(*id);
    return out;
  }
};

TEST_P(Claims, DispatchOrder) {
  job("b", 0, 10);
  job("a", 0, 10);
  job("c", 0, 5);
  job("hi", 10, 900);
  job("future", 99, kNow + 1);
  EXPECT_EQ(claim_all(), (std::vector<std::string>{"hi", "c", "a", "b"}));
}

TEST_P(Claims, LifoDispatchOrder) {
  job("b", 0, 10);
  job("a", 0, 10);
  job("c", 0, 5);
  job("hi", 10, 1);
  job("due-now", 0, kNow);
  EXPECT_EQ(claim_all({{"q", true}}), (std::vector<std::string>{"hi", "due-now", "b", "a", "c"}));
}

// More expired jobs ahead than one candidate read takes: the pass closes them all and still
// starts the live job behind them, for a single claim and for a batch.
TEST_P(Claims, ExpiredJobsAheadDoNotHideTheLiveOnesBehind) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(limit);
    exec("DELETE FROM jobs");
    exec("DELETE FROM archived_jobs");
    for (int i = 0; i < 30; ++i) {
      job(fmt::format("x{:02}", i), 5, 1);
      set("expires_at = " + std::to_string(kNow - 1), fmt::format("x{:02}", i));
    }
    job("live1", 0, 1);
    job("live2", 0, 2);
    job("live3", 0, 3);
    std::vector<std::string> ids;
    std::vector<Job> expired;
    if (limit == 1) {
      auto claimed = ok(store().claim_next_job({"q"}, kNow, std::nullopt, {}));
      if (claimed.job) ids.push_back(claimed.job->id);
      expired = std::move(claimed.expired);
    } else {
      auto claimed = ok(store().claim_batch({"q"}, kNow, std::nullopt, limit, {}));
      for (const Job& j : claimed.jobs) ids.push_back(j.id);
      expired = std::move(claimed.expired);
    }
    const std::vector<std::string> all{"live1", "live2", "live3"};
    EXPECT_EQ(ids, std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit)));
    EXPECT_EQ(expired.size(), 30u);
  }
}

TEST_P(Claims, TheDependencyGate) {
  job("dep", 0, 1, "upstream");
  job("blocked", 9, 1, "q", {"dep"});
  job("free", 0, 1);
  set("status = 1", "dep");
  EXPECT_EQ(claim_one(), "free");
  EXPECT_EQ(claim_one(), std::nullopt);

  struct Case {
    const char* what;
    const char* sql;
    bool runnable;
  };
  const Case cases[] = {
      {"dependency failed but still live", "UPDATE jobs SET status = 3 WHERE id = 'dep'", false},
      {"dependency dead", "UPDATE jobs SET status = 4 WHERE id = 'dep'", false},
      {"dependency complete, not yet archived", "UPDATE jobs SET status = 2 WHERE id = 'dep'", true},
      {"dependency purged from both tables", "DELETE FROM jobs WHERE id = 'dep'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec(c.sql);
    EXPECT_EQ(claim_one().has_value(), c.runnable);
    set("status = 0, started_at = NULL", "blocked");
  }
}

TEST_P(Claims, BlockedJobsAheadDoNotStarveADueJob) {
  job("dep", 0, 1, "upstream");
  std::vector<EnqueueRequest> blocked;
  for (int i = 0; i < 150; ++i) blocked.push_back(request("q", {"dep"}));
  for (auto& r : blocked) enqueue(std::move(r));
  exec("UPDATE jobs SET priority = 5 WHERE queue = 'q'");  // every blocked job sorts first
  job("due", 0, 1);
  EXPECT_EQ(claim_one(), "due");
  auto batch = ok(store().claim_batch({"q"}, kNow, std::nullopt, 1, {}));
  EXPECT_TRUE(batch.jobs.empty());
  job("due2", 0, 1);
  batch = ok(store().claim_batch({"q"}, kNow, std::nullopt, 1, {}));
  ASSERT_EQ(batch.jobs.size(), 1u);
  EXPECT_EQ(batch.jobs[0].id, "due2");
}

TEST_P(Claims, ABatchTakesFromLaterQueuesOnlyWhatIsMissing) {
  job("a1", 0, 1, "A");
  job("a2", 0, 2, "A");
  job("b1", 0, 1, "B");
  job("b2", 0, 2, "B");
  job("b3", 0, 3, "B");
  auto batch = ok(store().claim_batch({"A", "B"}, kNow, std::nullopt, 3, {}));
  std::vector<std::string> ids;
  for (const Job& j : batch.jobs) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_TRUE(ok(store().claim_batch({"A", "B"}, kNow, std::nullopt, 0, {})).jobs.empty());
  EXPECT_TRUE(ok(store().claim_batch({}, kNow, std::nullopt, 5, {})).jobs.empty());
  EXPECT_FALSE(ok(store().claim_next_job({}, kNow, std::nullopt, {})).job);
}

TEST_P(Claims, AWorkerClaimsOnlyItsOwnNamespace) {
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

TEST_P(Claims, ExecutionClaimsSkipJobsThatAlreadyHaveOne) {
  exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('held', 'w0', 1, 7)");
  auto epochs = ok(store().claim_executions({"x", "held", "y"}, "w1"));
  ASSERT_EQ(epochs.size(), 3u);
  EXPECT_TRUE(epochs[0] && *epochs[0] >= 0);
  EXPECT_FALSE(epochs[1]);
  EXPECT_TRUE(epochs[2] && *epochs[2] >= 0);
  EXPECT_EQ(strings("SELECT job_id || ':' || worker_id FROM execution_claims ORDER BY job_id"),
            (std::vector<std::string>{"held:w0", "x:w1", "y:w1"}));
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE job_id = 'x' AND epoch = " + std::to_string(*epochs[0])),
            1);
  EXPECT_FALSE(ok(store().insert_execution_claim("held", "w2")));
  EXPECT_TRUE(ok(store().insert_execution_claim("z", "w2")));
  EXPECT_TRUE(ok(store().claim_executions({}, "w1")).empty());
  for (int i = 0; i < 64; ++i) EXPECT_GE(new_claim_epoch(), 0);
}

TEST_P(Claims, AnOwnedBatchStartsItsJobsWithTheirClaimsInDispatchOrder) {
  job("lo", 0, 1);
  job("hi", 10, 2);
  job("held", 5, 3);
  job("b1", 0, 1, "B");
  job("later", 0, 4);
  // A claim left behind by a rescheduled attempt stays with its owner.
  exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('held', 'w0', 1, 7)");
  auto batch = ok(store().claim_owned_batch({"q", "B"}, kNow, std::nullopt, 3, {}, "w1"));
  std::vector<std::string> ids;
  for (const OwnedJob& owned : batch.jobs) {
    ids.push_back(owned.job.id);
    EXPECT_EQ(owned.job.status, JobStatus::Running);
    EXPECT_EQ(owned.job.started_at, kNow);
    EXPECT_EQ(owned.job.payload, (Bytes{1, 2, 3}));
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
  batch = ok(store().claim_owned_batch({"q", "B"}, kNow, std::nullopt, 1, {}, "w1"));
  ASSERT_EQ(batch.jobs.size(), 1u);
  EXPECT_EQ(batch.jobs[0].job.id, "b1");
  EXPECT_TRUE(ok(store().claim_owned_batch({"q", "B"}, kNow, std::nullopt, 0, {}, "w1")).jobs.empty());
}

TEST_P(Claims, AQueueThatFailsHandsBackWhatEarlierQueuesClaimedAndExpired) {
  job("a1", 0, 1, "A");
  job("a-expired", 0, 1, "A");
  set("expires_at = 1", "a-expired");
  job("b1", 0, 1, "B");
  refuse_writes("jobs", "UPDATE", "NEW.queue = 'B'");
  auto batch = ok(store().claim_owned_batch({"A", "B"}, kNow, std::nullopt, 5, {}, "w"));
  ASSERT_EQ(batch.jobs.size(), 1u);
  EXPECT_EQ(batch.jobs[0].job.id, "a1");
  EXPECT_TRUE(batch.jobs[0].epoch);
  ASSERT_EQ(batch.expired.size(), 1u);
  EXPECT_EQ(batch.expired[0].id, "a-expired");
  EXPECT_EQ(strings("SELECT job_id FROM execution_claims"), std::vector<std::string>{"a1"});
  EXPECT_EQ(strings("SELECT id || ':' || status FROM jobs ORDER BY id"), (std::vector<std::string>{"a1:1", "b1:0"}));
  // With nothing claimed before it, the failing queue's error is the pass's.
  EXPECT_FALSE(store().claim_batch({"B"}, kNow, std::nullopt, 5, {}));
}

TEST_P(Claims, PendingExpiryWorksInPassesOf500AndClosesOnlyPendingJobs) {
  std::vector<EnqueueRequest> batch;
  for (int i = 0; i < 1234; ++i) {
    batch.push_back(request());
    batch.back().expires_at = 10;
  }
  ASSERT_TRUE(store().enqueue_batch(std::move(batch)));
  const std::string keeps = enqueue(request());
  set("expires_at = 20", keeps);
  const std::string running = enqueue(request());
  set("expires_at = 10, status = 1", running);  // a started job is past expiring
  const std::string first_expired = strings("SELECT id FROM jobs WHERE expires_at = 10 AND status = 0 LIMIT 1")[0];
  const std::string waiting = enqueue(request("q", {first_expired}));
  std::vector<std::size_t> passes;
  auto total = ok(store().expire_pending_jobs(20, [&](std::vector<Job> jobs) {
    passes.push_back(jobs.size());
    EXPECT_EQ(jobs.front().error, "expired");
  }));
  EXPECT_EQ(total, 1234);
  EXPECT_EQ(passes, (std::vector<std::size_t>{500, 500, 234}));
  EXPECT_EQ(strings("SELECT id || ':' || status FROM jobs ORDER BY id"),
            (std::vector<std::string>{std::min(keeps, running) + (keeps < running ? ":0" : ":1"),
                                      std::max(keeps, running) + (keeps < running ? ":1" : ":0")}));
  EXPECT_EQ(strings("SELECT status || ':' || error FROM archived_jobs WHERE id = '" + waiting + "'"),
            std::vector<std::string>{"5:dependency cancelled: " + first_expired});
  EXPECT_EQ(ok(store().expire_pending_jobs(21)), 1);
}

TARVOK_STORAGE_BACKENDS(Claims, TestBackend::Sqlite, TestBackend::Postgres);

class ClaimExpiry : public BackendStoreTest {};

// A claim that meets an expired Pending job closes it, and with it the jobs that wait for it
// (directly or through another), which would otherwise wait for ever.
TEST_P(ClaimExpiry, ExpiryOnClaimClosesTheJobAndItsWaitingDependents) {
  const std::int64_t now = now_ms();
  const auto pending = [&](const char* queue, std::int32_t priority, std::int64_t scheduled_at,
                           std::optional<std::int64_t> expires_at, std::vector<std::string> depends_on = {}) {
    EnqueueRequest r = request(queue, std::move(depends_on));
    r.priority = priority;
    r.scheduled_at = scheduled_at;
    r.expires_at = expires_at;
    return enqueue(r);
  };
  const std::string expired = pending("q", 5, 1, now - 1);
  const std::string waiting = pending("other", 0, 1, std::nullopt, {expired});
  const std::string behind = pending("other", 0, 1, std::nullopt, {waiting});
  const std::string edge = pending("q", 0, 2, now);  // expiring exactly now is still claimable
  auto claimed = ok(store().claim_next_job({"q"}, now, std::nullopt, {}));
  ASSERT_TRUE(claimed.job);
  EXPECT_EQ(claimed.job->id, edge);
  ASSERT_EQ(claimed.expired.size(), 1u);
  EXPECT_EQ(claimed.expired[0].id, expired);
  EXPECT_EQ(claimed.expired[0].status, JobStatus::Cancelled);
  EXPECT_EQ(claimed.expired[0].completed_at, now);
  EXPECT_EQ(claimed.expired[0].error, "expired before execution");
  // A job further down names the job it waited for on Redis, the expired root on the SQL backends.
  const std::string behind_reason = is_sql() ? expired : waiting;
  for (const auto& [id, error] : {std::pair{waiting, "dependency cancelled: " + expired},
                                  std::pair{behind, "dependency cancelled: " + behind_reason}}) {
    SCOPED_TRACE(id);
    auto closed = ok(store().get_job(id, std::nullopt));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, JobStatus::Cancelled);
    EXPECT_EQ(closed->error, error);
  }
  EXPECT_FALSE(ok(store().claim_next_job({"other"}, now, std::nullopt, {})).job);
}

TARVOK_STORAGE_BACKENDS(ClaimExpiry, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

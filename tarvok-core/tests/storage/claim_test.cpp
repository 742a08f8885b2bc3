// Claims through the Storage handle, on every backend: dispatch order, expiry on claim, the
// dependency gate, batches across queues, namespaces, and the execution claims taken with them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "storage/postgres/claim.hpp"
#include "storage/sql_common/claim_upkeep.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_expectations.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"

namespace tarvok::testing {
namespace {

constexpr std::int64_t kNow = 1000;

class Claims : public BackendStoreTest {
 protected:
  // A pending job named `name` (its id is the store's) with a priority and a due time in `queue`,
  // waiting on the named jobs `depends_on`.
  std::string job(const std::string& name, int priority, std::int64_t scheduled_at, std::string queue = "q",
                  std::vector<std::string> depends_on = {}, std::optional<std::int64_t> expires_at = std::nullopt) {
    for (std::string& dep : depends_on) dep = ids_.at(dep);
    EnqueueRequest r = request(std::move(queue), std::move(depends_on));
    r.priority = priority;
    r.scheduled_at = scheduled_at;
    r.expires_at = expires_at;
    const std::string id = enqueue(std::move(r));
    ids_[name] = id;
    names_[id] = name;
    return id;
  }
  const std::string& id(const std::string& name) const { return ids_.at(name); }
  std::string name(const std::string& id) const { return names_.contains(id) ? names_.at(id) : id; }
  // The two names ordered by their ids: equal priorities and times go by id.
  std::vector<std::string> by_id(const std::string& a, const std::string& b, bool descending = false) const {
    const bool a_first = (id(a) < id(b)) != descending;
    return a_first ? std::vector<std::string>{a, b} : std::vector<std::string>{b, a};
  }
  Job stored(const std::string& name) {
    auto job = ok(store().get_job(id(name), std::nullopt));
    EXPECT_TRUE(job) << name;
    return job ? *job : Job{};
  }

  std::optional<std::string> claim_one(std::vector<std::string> queues = {"q"}, LifoQueues lifo = {},
                                       std::optional<std::string> ns = std::nullopt) {
    auto claimed = ok(store().claim_next_job(queues, kNow, ns, lifo));
    if (!claimed.job) return std::nullopt;
    EXPECT_EQ(claimed.job->status, JobStatus::Running);
    EXPECT_EQ(claimed.job->started_at, kNow);
    EXPECT_EQ(claimed.job->payload, (Bytes{1, 2, 3}));
    return name(claimed.job->id);
  }

  std::vector<std::string> claim_all(LifoQueues lifo = {}) {
    std::vector<std::string> out;
    while (auto id = claim_one({"q"}, lifo)) out.push_back(*id);
    return out;
  }

 private:
  std::map<std::string, std::string> ids_;
  std::map<std::string, std::string> names_;

 protected:
  std::vector<std::string> ids_of_namespace_;
};

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_P(Claims, DispatchOrder) {
  job("b", 0, 10);
  job("a", 0, 10);
  job("c", 0, 5);
  job("hi", 10, 900);
  job("future", 99, kNow + 1);
  EXPECT_EQ(claim_all(), joined({{"hi", "c"}, by_id("a", "b")}));
}

TEST_P(Claims, LifoDispatchOrder) {
  job("b", 0, 10);
  job("a", 0, 10);
  job("c", 0, 5);
  job("hi", 10, 1);
  job("due-now", 0, kNow);
  const auto order = expected().honours_lifo ? joined({{"hi", "due-now"}, by_id("a", "b", true), {"c"}})
                                             : joined({{"hi", "c"}, by_id("a", "b"), {"due-now"}});
  EXPECT_EQ(claim_all({{"q", true}}), order);
}

// The scheduler's own claim (with execution claims) keeps a LIFO queue's order too.
TEST_P(Claims, AnOwnedBatchOfALifoQueueStartsNewestFirst) {
  job("old", 0, 1);
  job("new", 0, 2);
  job("hi", 10, 3);
  auto batch = ok(store().claim_owned_batch({"q"}, kNow, std::nullopt, 3, {{"q", true}}, "w"));
  std::vector<std::string> names;
  for (const OwnedJob& owned : batch.jobs) names.push_back(name(owned.job.id));
  EXPECT_EQ(names, expected().honours_lifo ? (std::vector<std::string>{"hi", "new", "old"})
                                           : (std::vector<std::string>{"hi", "old", "new"}));
}

// More expired jobs ahead than one candidate read takes: the pass closes them all and still
// starts the live job behind them, for a single claim and for a batch.
TEST_P(Claims, ExpiredJobsAheadDoNotHideTheLiveOnesBehind) {
  for (int i = 0; i < 60; ++i) job(fmt::format("x{:02}", i), 5, 1, "q", {}, kNow - 1);
  for (int i = 1; i <= 4; ++i) job(fmt::format("live{}", i), 0, i);
  auto single = ok(store().claim_next_job({"q"}, kNow, std::nullopt, {}));
  ASSERT_TRUE(single.job);
  std::vector<std::string> ids{name(single.job->id)};
  std::size_t expired = single.expired.size();
  auto batch = ok(store().claim_batch({"q"}, kNow, std::nullopt, 3, {}));
  for (const Job& j : batch.jobs) ids.push_back(name(j.id));
  expired += batch.expired.size();
  EXPECT_EQ(ids, (std::vector<std::string>{"live1", "live2", "live3", "live4"}));
  EXPECT_EQ(expired, 60u);
}

TEST_P(Claims, TheDependencyGate) {
  job("dep", 0, 1, "upstream");
  job("blocked", 9, 1, "q", {"dep"});
  job("free", 0, 1);
  patch_job(id("dep"), [](Job& j) { j.status = JobStatus::Running; });
  EXPECT_EQ(claim_one(), "free");
  EXPECT_EQ(claim_one(), std::nullopt);

  struct Case {
    const char* what;
    std::optional<JobStatus> status;  // none: the dependency's records are gone
    bool runnable;
  };
  const Case cases[] = {
      {"dependency failed but still live", JobStatus::Failed, false},
      {"dependency dead", JobStatus::Dead, false},
      {"dependency complete, not yet archived", JobStatus::Complete, true},
      {"dependency purged", std::nullopt, expected().gone_dependency_releases},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.status) {
      patch_job(id("dep"), [&](Job& j) { j.status = *c.status; });
    } else {
      forget_job(id("dep"));
    }
    EXPECT_EQ(claim_one().has_value(), c.runnable);
    if (c.runnable) {
      patch_job(id("blocked"), [](Job& j) {
        j.status = JobStatus::Pending;
        j.started_at.reset();
      });
    }
  }
}

TEST_P(Claims, BlockedJobsAheadDoNotStarveADueJob) {
  job("dep", 0, 1, "upstream");
  std::vector<EnqueueRequest> blocked;
  for (int i = 0; i < 150; ++i) {
    blocked.push_back(request("q", {id("dep")}));
    blocked.back().priority = 5;  // every blocked job sorts first
  }
  for (auto& r : blocked) enqueue(std::move(r));
  job("due", 0, 1);
  EXPECT_EQ(claim_one(), "due");
  auto batch = ok(store().claim_batch({"q"}, kNow, std::nullopt, 1, {}));
  EXPECT_TRUE(batch.jobs.empty());
  job("due2", 0, 1);
  batch = ok(store().claim_batch({"q"}, kNow, std::nullopt, 1, {}));
  ASSERT_EQ(batch.jobs.size(), 1u);
  EXPECT_EQ(name(batch.jobs[0].id), "due2");
}

TEST_P(Claims, ABatchTakesFromLaterQueuesOnlyWhatIsMissing) {
  job("a1", 0, 1, "A");
  job("a2", 0, 2, "A");
  job("b1", 0, 1, "B");
  job("b2", 0, 2, "B");
  job("b3", 0, 3, "B");
  auto batch = ok(store().claim_batch({"A", "B"}, kNow, std::nullopt, 3, {}));
  std::vector<std::string> names;
  for (const Job& j : batch.jobs) names.push_back(name(j.id));
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_TRUE(ok(store().claim_batch({"A", "B"}, kNow, std::nullopt, 0, {})).jobs.empty());
  EXPECT_TRUE(ok(store().claim_batch({}, kNow, std::nullopt, 5, {})).jobs.empty());
  EXPECT_FALSE(ok(store().claim_next_job({}, kNow, std::nullopt, {})).job);
}

TEST_P(Claims, AWorkerClaimsOnlyItsOwnNamespace) {
  job("plain", 0, 1);
  for (const char* ns : {"a", "b"}) {
    EnqueueRequest r = request("q");
    r.namespace_ = ns;
    ids_of_namespace_.push_back(enqueue(std::move(r)));
  }
  EXPECT_EQ(claim_one({"q"}, {}, std::string("a")), ids_of_namespace_[0]);
  EXPECT_EQ(claim_one({"q"}, {}, std::string("a")), std::nullopt);
  EXPECT_EQ(claim_one({"q"}, {}, std::nullopt), "plain");
  EXPECT_EQ(claim_one({"q"}, {}, std::nullopt), std::nullopt);
}

TEST_P(Claims, ExecutionClaimsSkipJobsThatAlreadyHaveOne) {
  put_claim("held", "w0", 7);
  auto epochs = ok(store().claim_executions({"x", "held", "y"}, "w1"));
  ASSERT_EQ(epochs.size(), 3u);
  EXPECT_TRUE(epochs[0] && *epochs[0] >= 0);
  EXPECT_FALSE(epochs[1]);
  EXPECT_TRUE(epochs[2] && *epochs[2] >= 0);
  EXPECT_EQ(claim_of("held"), "w0.7");
  EXPECT_EQ(claim_of("x"), "w1." + std::to_string(*epochs[0]));
  EXPECT_EQ(claim_of("y"), "w1." + std::to_string(*epochs[2]));
  EXPECT_FALSE(ok(store().insert_execution_claim("held", "w2")));
  EXPECT_TRUE(ok(store().insert_execution_claim("z", "w2")));
  EXPECT_TRUE(claim_of("z").value_or("").starts_with("w2."));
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
  put_claim(id("held"), "w0", 7);
  auto batch = ok(store().claim_owned_batch({"q", "B"}, kNow, std::nullopt, 3, {}, "w1"));
  std::vector<std::string> names;
  for (const OwnedJob& owned : batch.jobs) {
    names.push_back(name(owned.job.id));
    EXPECT_EQ(owned.job.status, JobStatus::Running);
    EXPECT_EQ(owned.job.started_at, kNow);
    EXPECT_EQ(owned.job.payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(owned.epoch.has_value(), names.back() != "held") << names.back();
    if (owned.epoch) {
      EXPECT_GE(*owned.epoch, 0);
      EXPECT_EQ(claim_of(owned.job.id), "w1." + std::to_string(*owned.epoch));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"hi", "held", "lo"}));
  EXPECT_EQ(claim_of(id("held")), "w0.7");
  EXPECT_EQ(claim_of(id("b1")), std::nullopt);
  // The single bound takes one job, here from the next queue once the first has none left due.
  patch_job(id("later"), [](Job& j) { j.scheduled_at = 99999; });
  batch = ok(store().claim_owned_batch({"q", "B"}, kNow, std::nullopt, 1, {}, "w1"));
  ASSERT_EQ(batch.jobs.size(), 1u);
  EXPECT_EQ(name(batch.jobs[0].job.id), "b1");
  EXPECT_TRUE(ok(store().claim_owned_batch({"q", "B"}, kNow, std::nullopt, 0, {}, "w1")).jobs.empty());
  // So does a left-behind claim of the single bound's one job.
  job("solo", 0, 5, "C");
  put_claim(id("solo"), "w0", 8);
  batch = ok(store().claim_owned_batch({"C"}, kNow, std::nullopt, 1, {}, "w1"));
  ASSERT_EQ(batch.jobs.size(), 1u);
  EXPECT_FALSE(batch.jobs[0].epoch.has_value());
  EXPECT_EQ(claim_of(id("solo")), "w0.8");
}

// The claimed job is what the store now holds, column by column, whether a pass takes one job or
// several: the worker runs the attempt on it and fences the result on it.
TEST_P(Claims, AClaimedJobIsTheStoredRowInEveryColumn) {
  struct Case {
    const char* name;
    std::size_t limit;
  };
  for (const Case& c : {Case{"single", 1}, Case{"batch", 2}}) {
    SCOPED_TRACE(c.name);
    const std::string queue = std::string("full-") + c.name;
    for (int i = 0; i < 2; ++i) {
      EnqueueRequest r = request(queue);
      r.priority = 3;
      r.scheduled_at = 7;
      r.timeout_ms = 4321;
      r.max_retries = 5;
      r.expires_at = kNow + 50;
      r.result_ttl_ms = 60000;
      r.unique_key = fmt::format("{}-{}", c.name, i);
      r.metadata = R"({"k":1})";
      r.notes = "a note";
      r.enqueued_by = "tester";
      enqueue(std::move(r));
    }
    auto batch = ok(store().claim_owned_batch({queue}, kNow, std::nullopt, c.limit, {}, "w1"));
    ASSERT_EQ(batch.jobs.size(), c.limit);
    for (const OwnedJob& owned : batch.jobs) {
      auto now_stored = ok(store().get_job(owned.job.id, std::nullopt));
      ASSERT_TRUE(now_stored);
      EXPECT_EQ(owned.job, *now_stored);
      EXPECT_EQ(owned.job.status, JobStatus::Running);
      EXPECT_EQ(owned.job.started_at, kNow);
    }
  }
}

TEST_P(Claims, AQueueThatFailsHandsBackWhatEarlierQueuesClaimedAndExpired) {
  job("a1", 0, 1, "A");
  job("a-expired", 0, 1, "A", {}, 1);
  job("b1", 0, 1, "B");
  break_queue("B");
  auto batch = ok(store().claim_owned_batch({"A", "B"}, kNow, std::nullopt, 5, {}, "w"));
  ASSERT_EQ(batch.jobs.size(), 1u);
  EXPECT_EQ(name(batch.jobs[0].job.id), "a1");
  EXPECT_TRUE(batch.jobs[0].epoch);
  ASSERT_EQ(batch.expired.size(), 1u);
  EXPECT_EQ(name(batch.expired[0].id), "a-expired");
  EXPECT_TRUE(claim_of(id("a1")));
  EXPECT_FALSE(claim_of(id("b1")));
  EXPECT_EQ(stored("a1").status, JobStatus::Running);
  EXPECT_EQ(stored("b1").status, JobStatus::Pending);
  // With nothing claimed before it, the failing queue's error is the pass's.
  EXPECT_FALSE(store().claim_batch({"B"}, kNow, std::nullopt, 5, {}));
}

TEST_P(Claims, PendingExpiryWorksInPassesOf500AndClosesOnlyPendingJobs) {
  std::vector<EnqueueRequest> batch;
  for (int i = 0; i < 1234; ++i) {
    batch.push_back(request());
    batch.back().expires_at = 10;
  }
  auto expiring = ok(store().enqueue_batch(std::move(batch)));
  const std::string keeps = enqueue(request());
  patch_job(keeps, [](Job& j) { j.expires_at = 20; });
  const std::string running = enqueue(request());
  patch_job(running, [](Job& j) {
    j.expires_at = 10;  // a started job is past expiring
    j.status = JobStatus::Running;
  });
  const std::string first_expired = expiring.front().id;
  const std::string waiting = enqueue(request("q", {first_expired}));
  std::vector<std::size_t> passes;
  std::vector<std::string> reported;
  auto total = ok(store().expire_pending_jobs(20, [&](std::vector<Job> jobs) {
    passes.push_back(jobs.size());
    EXPECT_EQ(jobs.front().error, "expired");
    for (const Job& job : jobs) reported.push_back(job.id);
  }));
  // The count is of expired jobs; the reports also hold the dependent closed with one, right after
  // it, so a pass may carry one job more than 500.
  EXPECT_EQ(total, 1234);
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(passes[0] + passes[1] + passes[2], 1235u);
  for (std::size_t size : passes) EXPECT_LE(size, 501u);
  const auto at = std::find(reported.begin(), reported.end(), first_expired);
  ASSERT_NE(at, reported.end());
  ASSERT_NE(at + 1, reported.end());
  EXPECT_EQ(*(at + 1), waiting);
  EXPECT_EQ(job_place(first_expired), "archived");
  EXPECT_EQ(job_place(expiring.back().id), "archived");
  EXPECT_EQ(ok(store().get_job(keeps, std::nullopt))->status, JobStatus::Pending);
  EXPECT_EQ(ok(store().get_job(running, std::nullopt))->status, JobStatus::Running);
  auto closed = ok(store().get_job(waiting, std::nullopt));
  ASSERT_TRUE(closed);
  EXPECT_EQ(job_place(waiting), "archived");
  EXPECT_EQ(closed->status, JobStatus::Cancelled);
  EXPECT_EQ(closed->error, "dependency cancelled: " + first_expired);
  EXPECT_EQ(ok(store().expire_pending_jobs(21)), 1);
}

TARVOK_STORAGE_BACKENDS(Claims, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

// PostgreSQL's own ways of keeping claims cheap. It runs the one-statement claim on a generic plan,
// made once per connection from no values and from whatever statistics the server last gathered. Whatever those say,
// the plan takes the candidates from the dequeue index in claim order, starts them by key and looks a candidate's
// dependencies up by key: no scan or hash of the whole of jobs, job_dependencies or archived_jobs,
// whose cost at every claim would grow with the backlog and the archive.
class PgClaims : public BackendStoreTest {
 protected:
  // The plan of the owned claim without namespace, as the claim's own transaction makes it.
  std::string claim_plan() {
    auto conn = PgConnection::connect(pg_test_url());
    EXPECT_TRUE(conn) << conn.error().display();
    if (!conn) return {};
    std::string plan;
    auto run = [&]() -> Result<void> {
      TRY(conn->use_schema(pg_schema_name()));
      TRY(conn->execute("BEGIN"));
      TRY(conn->execute(pg_claim_settings_sql()));
      TRY(conn->execute("PREPARE claim(text, int8, int8, int8[], text, int8) AS " +
                        pg_one_statement_claim_sql(false, false, true)));
      PgResult rows = TRY(conn->query("EXPLAIN EXECUTE claim('q', 1000, 1, ARRAY[1]::int8[], 'w', 1)"));
      for (int r = 0; r < rows.rows(); ++r) plan += std::string(rows.value(r, 0)) + "\n";
      return conn->execute("ROLLBACK");
    };
    auto done = run();
    EXPECT_TRUE(done) << done.error().display();
    return plan;
  }
};

TEST_P(PgClaims, TheClaimKeepsItsPathWhateverTheStatisticsSay) {
  // A backlog, an archive of failed jobs, and no dependency yet (a table never analyzed).
  ok(store().enqueue_batch(std::vector<EnqueueRequest>(3000, request())));
  exec(
      "INSERT INTO archived_jobs (id, task_name, payload, status, created_at, scheduled_at) SELECT 'a' || n, 't', "
      "'', 3, 1, 1 FROM generate_series(1, 3000) AS n");
  exec("ALTER TABLE jobs SET (autovacuum_enabled = off)");  // the statistics stay as each case made them
  const struct {
    std::string_view name;
    std::vector<std::string_view> statements;
  } cases[] = {
      {"statistics of the backlog", {"ANALYZE jobs, archived_jobs"}},
      {"statistics taken while no job was Pending",
       {"UPDATE jobs SET status = 1", "ANALYZE jobs", "UPDATE jobs SET status = 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view statement : c.statements) exec(statement);
    const std::string plan = claim_plan();
    EXPECT_NE(plan.find("Index Scan using idx_jobs_dequeue on jobs"), std::string::npos) << plan;
    EXPECT_NE(plan.find("Index Scan using jobs_pkey on jobs"), std::string::npos) << plan;
    for (std::string_view whole : {"Seq Scan on jobs", "idx_jobs_status", "Seq Scan on archived_jobs", "hashed"}) {
      EXPECT_EQ(plan.find(whole), std::string::npos) << whole << " in\n" << plan;
    }
  }
}

// The old row versions its claims leave at the head of the dequeue index are vacuumed away by the
// process itself once it claimed kPgVacuumJobsEvery jobs: by the next pass, before it claims, which
// returns its jobs as any pass does.
TEST_P(PgClaims, ClaimsVacuumJobsOnceEnoughWereClaimed) {
  exec("ALTER TABLE jobs SET (autovacuum_enabled = off)");  // only the claims' own vacuum counts
  ok(store().enqueue_batch(std::vector<EnqueueRequest>(kPgVacuumJobsEvery + 2, request())));
  const std::string vacuumed =
      "SELECT count(*) FROM pg_stat_user_tables WHERE relid = 'jobs'::regclass AND vacuum_count > 0";
  auto first = ok(store().claim_owned_batch({"q"}, kNow, std::nullopt, kPgVacuumJobsEvery - 1, {}, "w"));
  EXPECT_EQ(first.jobs.size(), static_cast<std::size_t>(kPgVacuumJobsEvery - 1));
  auto crossing = ok(store().claim_owned_batch({"q"}, kNow, std::nullopt, 1, {}, "w"));
  EXPECT_EQ(crossing.jobs.size(), 1u);
  EXPECT_EQ(count(vacuumed), 0);
  auto next = ok(store().claim_owned_batch({"q"}, kNow, std::nullopt, 2, {}, "w"));
  ASSERT_EQ(next.jobs.size(), 2u);
  for (const OwnedJob& owned : next.jobs) {
    EXPECT_EQ(owned.job.status, JobStatus::Running);
    EXPECT_TRUE(owned.epoch);
  }
  EXPECT_EQ(count(vacuumed), 1);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), kPgVacuumJobsEvery + 2);
}

TARVOK_STORAGE_BACKENDS(PgClaims, TestBackend::Postgres);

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
  // The jobs closed with it follow it, so each one's event can be told.
  ASSERT_EQ(claimed.expired.size(), 3u);
  EXPECT_EQ(claimed.expired[0].id, expired);
  EXPECT_EQ(claimed.expired[0].status, JobStatus::Cancelled);
  EXPECT_EQ(claimed.expired[0].completed_at, now);
  EXPECT_EQ(claimed.expired[0].error, "expired before execution");
  EXPECT_EQ(claimed.expired[1].id, waiting);
  EXPECT_EQ(claimed.expired[2].id, behind);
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

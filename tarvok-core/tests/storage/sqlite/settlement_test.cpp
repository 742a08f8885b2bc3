#include <gtest/gtest.h>

#include <chrono>

#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/job_reads.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarvok::testing {
namespace {

class SqliteSettlement : public SqliteStoreTest {
 protected:
  // A Running job with a claim row; its id.
  std::string running(std::optional<std::string> ns = std::nullopt, std::vector<std::string> depends_on = {}) {
    EnqueueRequest r = request("q", std::move(depends_on));
    r.namespace_ = std::move(ns);
    const std::string id = enqueue(std::move(r));
    set("status = 1, started_at = 5", id);
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('" + id + "', 'w', 5, 1)");
    return id;
  }
  std::string status_of(const std::string& id) {
    auto rows = strings("SELECT 'live:' || status FROM jobs WHERE id = '" + id +
                        "' UNION ALL SELECT 'archived:' || status || ':' || coalesce(error, '') FROM archived_jobs "
                        "WHERE id = '" +
                        id + "'");
    return rows.size() == 1 ? rows[0] : "rows: " + std::to_string(rows.size());
  }
  Job job(const std::string& id) { return ok(sqlite_get_job(storage(), id, std::nullopt)).value_or(Job{}); }
};

TEST_F(SqliteSettlement, EmptyBatchesTakeNoConnection) {
  TempDir dir;
  auto small = sqlite_open(dir.file("a.db"), 1, true, {.checkout_timeout = std::chrono::milliseconds(20), .clock = {}});
  ASSERT_TRUE(small);
  auto held = small->pool->get();
  ASSERT_TRUE(held);
  EXPECT_TRUE(sqlite_complete_batch(*small, {}, std::nullopt));
}

TEST_F(SqliteSettlement, ABatchSuccessIsAllOrNothing) {
  const std::string a = running(std::string("ns"));
  const std::string b = enqueue(request());  // not running
  const std::string c = running(std::string("ns"));
  auto failed =
      sqlite_complete_batch(storage(), {{a, "t", Bytes{7}, 10}, {b, "t", {}, 20}, {c, "t", {}, 30}}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "job not found: " + b);
  EXPECT_EQ(status_of(a), "live:1");

  ok(sqlite_complete_batch(storage(), {{a, "t", Bytes{7}, 10}, {c, "t", {}, 30}}, std::string("ns")));
  EXPECT_EQ(status_of(a), "archived:2:");
  EXPECT_EQ(job(a).result, Bytes{7});
  EXPECT_FALSE(job(c).result);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 0);
  EXPECT_EQ(strings("SELECT job_id || ':' || wall_time_ns || ':' || memory_bytes || ':' || succeeded || ':' || "
                    "namespace FROM task_metrics ORDER BY wall_time_ns"),
            (std::vector<std::string>{a + ":10:0:1:ns", c + ":30:0:1:ns"}));
}

TEST_F(SqliteSettlement, SingleSuccessNeedsARunningJobInTheNamespace) {
  const std::string a = running(std::string("ns"));
  EXPECT_TRUE(sqlite_complete_job(storage(), a, {}, std::string("other")).error().is<core_error::JobNotFound>());
  ok(sqlite_complete_job(storage(), a, Bytes{1}, std::nullopt));
  EXPECT_EQ(status_of(a), "archived:2:");
  EXPECT_TRUE(sqlite_complete_job(storage(), a, {}, std::nullopt).error().is<core_error::JobNotFound>());
  EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), 0);
}

// A retry or reschedule of an attempt the job has left (it was retried, re-claimed, or is no longer
// Running) writes nothing, so a late result cannot reset the live attempt.
TEST_F(SqliteSettlement, RetryAndRescheduleTouchOnlyTheLiveAttempt) {
  struct Case {
    const char* name;
    const char* change;  // applied to the Running job after its attempt 0 started
    std::int32_t attempt;
  };
  const Case cases[] = {
      {"a later attempt runs", "retry_count = 1", 0},
      {"an earlier attempt is named", "retry_count = 2", 1},
      {"back to Pending", "status = 0", 0},
      {"settled meanwhile", "status = 2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = running();
    set(c.change, id);
    const std::string query =
        "SELECT status || ':' || scheduled_at || ':' || retry_count || ':' || "
        "coalesce(started_at, 'N') FROM jobs WHERE id = '" +
        id + "'";
    const auto before = strings(query);
    const auto claims_before = count("SELECT count(*) FROM execution_claims");
    EXPECT_TRUE(sqlite_settle_retry(storage(), id, 50, std::nullopt, c.attempt).error().is<core_error::JobNotFound>());
    EXPECT_TRUE(
        sqlite_reschedule_job(storage(), id, 60, std::nullopt, c.attempt).error().is<core_error::JobNotFound>());
    EXPECT_EQ(strings(query), before);
    EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), claims_before);
  }
}

TEST_F(SqliteSettlement, RetryRescheduleAndRequeue) {
  const std::string a = running(std::string("ns"));
  set("error = 'boom', completed_at = 9", a);
  EXPECT_TRUE(sqlite_settle_retry(storage(), "missing", 50, std::nullopt, 0).error().is<core_error::JobNotFound>());
  EXPECT_TRUE(sqlite_settle_retry(storage(), a, 50, std::string("other"), 0).error().is<core_error::JobNotFound>());
  ok(sqlite_settle_retry(storage(), a, 50, std::string("ns"), 0));
  EXPECT_EQ(strings("SELECT status || ':' || scheduled_at || ':' || retry_count || ':' || coalesce(error, 'N') || "
                    "coalesce(started_at, 'N') || coalesce(completed_at, 'N') FROM jobs WHERE id = '" +
                    a + "'"),
            std::vector<std::string>{"0:50:1:NNN"});
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 0);

  const std::string b = running();
  ok(sqlite_reschedule_job(storage(), b, 77, std::nullopt, 0));
  EXPECT_EQ(strings("SELECT status || ':' || scheduled_at FROM jobs WHERE id = '" + b + "'"),
            std::vector<std::string>{"0:77"});
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE job_id = '" + b + "'"), 1);  // the claim stays
  EXPECT_TRUE(sqlite_reschedule_job(storage(), "missing", 1, std::nullopt, 0).error().is<core_error::JobNotFound>());

  EXPECT_FALSE(ok(sqlite_requeue_job(storage(), b, 88)));  // pending: unchanged
  const std::string c = running();
  set("cancel_requested = 1", c);
  EXPECT_TRUE(ok(sqlite_requeue_job(storage(), c, 88)));
  EXPECT_EQ(strings("SELECT status || ':' || scheduled_at || ':' || cancel_requested FROM jobs WHERE id = '" + c + "'"),
            std::vector<std::string>{"0:88:0"});
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims WHERE job_id = '" + c + "'"), 0);
}

TEST_F(SqliteSettlement, AHonouredCancellationClosesTheJobAndItsWaitingDependents) {
  const std::string a = running(std::string("ns"));
  EnqueueRequest dependent = request("q", {a});
  dependent.namespace_ = "ns";
  const std::string b = enqueue(std::move(dependent));
  ok(sqlite_settle_cancelled(storage(), a, std::string("other")));
  EXPECT_EQ(status_of(a), "live:1");
  ok(sqlite_settle_cancelled(storage(), "missing", std::nullopt));
  ok(sqlite_settle_cancelled(storage(), a, std::string("ns")));
  EXPECT_EQ(status_of(a), "archived:5:cancelled by request");
  EXPECT_EQ(status_of(b), "archived:5:dependency cancelled: " + a);
}

TEST_F(SqliteSettlement, DeadLetterColumnsComeFromTheJobsMetadataAndNotes) {
  struct Case {
    const char* what;
    const char* metadata;
    const char* notes;
    std::optional<std::string> replacement;
    std::string want;  // dlq_retry_count:topic:subscription:metadata:job_metadata
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"documents", R"({"__dlq_retry_count":2,"__origin_job_id":"o"})", R"({"topic":"t","subscription":"s"})",
       std::nullopt, R"(2:t:s:{"__dlq_retry_count":2,"__origin_job_id":"o"}:N)", "o"},
      {"not JSON", "nope", "also nope", std::nullopt, "0:N:N:nope:N", std::nullopt},
      {"replacement metadata", R"({"a":1})", R"({"topic":"t"})", R"({"codel":true})", R"(0:N:N:{"codel":true}:{"a":1})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM dead_letter");
    const std::string id = running();
    exec(std::string("UPDATE jobs SET metadata = '") + c.metadata + "', notes = '" + c.notes + "' WHERE id = '" + id +
         "'");
    const Job loaded = job(id);
    auto outcome = ok(sqlite_dead_letter_job(storage(), loaded, "boom", c.replacement, false));
    EXPECT_FALSE(outcome.superseded);
    EXPECT_EQ(strings("SELECT dlq_retry_count || ':' || coalesce(topic, 'N') || ':' || coalesce(subscription_name, "
                      "'N') || ':' || metadata || ':' || coalesce(job_metadata, 'N') FROM dead_letter"),
              std::vector<std::string>{c.want});
    EXPECT_EQ(status_of(id), "archived:4:boom");
    if (c.origin) {
      EXPECT_EQ(strings("SELECT origin_job_id FROM dead_letter"), std::vector<std::string>{*c.origin});
    }
  }
}

TEST_F(SqliteSettlement, DeadLetteringClosesPendingDependentsTransitively) {
  const std::string a = running();
  const std::string b = enqueue(request("q", {a}));
  const std::string c = enqueue(request("q", {b}));
  set("status = 1", b);  // B runs: left alone, but C behind it is reached
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('cycle', '" + a + "', '" + c + "')");
  auto outcome = ok(sqlite_dead_letter_job(storage(), job(a), "boom", std::nullopt, false));
  ASSERT_EQ(outcome.closed_dependents.size(), 1u);
  EXPECT_EQ(outcome.closed_dependents[0].id, c);
  EXPECT_EQ(outcome.closed_dependents[0].error, "dependency failed: " + a);
  EXPECT_EQ(status_of(b), "live:1");
  EXPECT_EQ(status_of(c), "archived:5:dependency failed: " + a);
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter"), 1);  // dependents get no dead letter
}

TEST_F(SqliteSettlement, TheCascadeReachesMoreDependentsThanOneInListHolds) {
  const std::string root = running();
  std::vector<EnqueueRequest> many;
  for (int i = 0; i < 1000; ++i) many.push_back(request("q", {root}));
  ASSERT_TRUE(sqlite_enqueue_batch(storage(), std::move(many)));
  auto outcome = ok(sqlite_dead_letter_job(storage(), job(root), "boom", std::nullopt, false));
  EXPECT_EQ(outcome.closed_dependents.size(), 1000u);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(SqliteSettlement, ASupersededAttemptWritesNoDeadLetter) {
  const std::string a = running();
  const Job seen = job(a);
  set("retry_count = 1", a);  // the attempt was retried and runs again
  auto late = ok(sqlite_dead_letter_job(storage(), seen, "late", std::nullopt, false, SettledAttempt{0}));
  EXPECT_TRUE(late.superseded);
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter"), 0);
  EXPECT_EQ(status_of(a), "live:1");

  auto current = ok(sqlite_dead_letter_job(storage(), job(a), "now", std::nullopt, false, SettledAttempt{1}));
  EXPECT_FALSE(current.superseded);
  EXPECT_EQ(status_of(a), "archived:4:now");
  auto again = ok(sqlite_dead_letter_job(storage(), job(a), "twice", std::nullopt, false, SettledAttempt{1}));
  EXPECT_TRUE(again.superseded);
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter"), 1);

  // Without an attempt (the shed path) a job already gone still gets its dead letter.
  Job gone = seen;
  gone.id = "gone";
  EXPECT_FALSE(ok(sqlite_dead_letter_job(storage(), gone, "shed", std::nullopt, true)).superseded);
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter WHERE original_job_id = 'gone' AND shed = 1"), 1);
}

TEST_F(SqliteSettlement, PushDispatchWakesOnlyWhenAFinishedJobHasDependents) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("done-" + std::to_string(i));
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('e', 'waiter', 'done-900')");
  auto woken = [&] {
    std::lock_guard lock(storage().wake_state->mu);
    return std::exchange(storage().wake_state->woken, false);
  };
  sqlite_push_dispatch_dependents(storage(), ids);
  EXPECT_FALSE(woken());  // push dispatch is off
  storage().push_dispatch->store(true);
  sqlite_push_dispatch_dependents(storage(), std::span<const std::string>(ids).first(900));
  EXPECT_FALSE(woken());
  sqlite_push_dispatch_dependents(storage(), ids);
  EXPECT_TRUE(woken());
  EXPECT_TRUE(storage().wake_signal->wait_for(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace tarvok::testing

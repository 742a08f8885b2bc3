/*
 * Exercises how Running jobs are settled in a real SQLite store: success in batches and one by
 * one, dead lettering with its cascade to dependents, and the wake-up of push dispatch. Tests
 * enqueue jobs through the real code, force them into the state they need with plain SQL, call one
 * settlement operation and then read the tables back directly. A settled job leaves jobs for
 * archived_jobs, so the checks look at both tables, and also at the claim, step, metric and
 * dead-letter rows around them. Cases that loop inside one test share one database and clear the
 * rows they count.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "storage/sql_common/enqueue.hpp"
#include "storage/sql_common/job_reads.hpp"
#include "storage/sql_common/settlement.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarvok::testing {
namespace {

class SqliteSettlement : public SqliteStoreTest {
 protected:
  // A Running job with a claim row; its id.
  std::string running(std::optional<std::string> ns = std::nullopt, std::vector<std::string> depends_on = {}) {
    // The job is enqueued the normal way and then forced to Running, so no dispatcher or worker is
    // needed. The fenced batches below name the same worker 'w' in their identities as the claim
    // row written here.
    EnqueueRequest r = request("q", std::move(depends_on));
    r.namespace_ = std::move(ns);
    const std::string id = enqueue(std::move(r));
    set("status = 1, started_at = 5", id);
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('" + id + "', 'w', 5, 1)");
    return id;
  }
  // Reads "live:1" for a Running job or "archived:4:boom" for a dead one. A job in both tables or
  // in neither gives "rows: 2" or "rows: 0", so a half-done move can't pass for either state. The
  // coalesce matters because joining a NULL error with || would make the whole text NULL.
  std::string status_of(const std::string& id) {
    auto rows = strings("SELECT 'live:' || status FROM jobs WHERE id = '" + id +
                        "' UNION ALL SELECT 'archived:' || status || ':' || coalesce(error, '') FROM archived_jobs "
                        "WHERE id = '" +
                        id + "'");
    return rows.size() == 1 ? rows[0] : "rows: " + std::to_string(rows.size());
  }
  // Finds archived jobs as well as live ones, which the result checks after a settlement depend
  // on. A missing job gives an empty Job and does not fail the test by itself.
  Job job(const std::string& id) {
    return ok(job_reads::get_job(SqliteSide{storage()}, id, std::nullopt)).value_or(Job{});
  }
};

TEST_F(SqliteSettlement, EmptyBatchesTakeNoConnection) {
  TempDir dir;
  auto small = sqlite_open(dir.file("a.db"), 1, true, {.checkout_timeout = std::chrono::milliseconds(20), .clock = {}});
  ASSERT_TRUE(small);
  // Holds the pool's only connection, so a checkout would fail after 20 ms. Success of the empty
  // batch therefore shows that it returned without asking for one.
  auto held = small->pool->get();
  ASSERT_TRUE(held);
  EXPECT_TRUE(sqlite_complete_batch(*small, {}, std::nullopt));
}

TEST_F(SqliteSettlement, ABatchSuccessIsAllOrNothing) {
  const std::string a = running(std::string("ns"));
  const std::string b = enqueue(request());  // not running
  const std::string c = running(std::string("ns"));
  // The job that isn't Running stands between two valid ones. The error must name it, and a,
  // listed before it, must still be live afterwards.
  auto failed =
      sqlite_complete_batch(storage(), {{a, "t", Bytes{7}, 10}, {b, "t", {}, 20}, {c, "t", {}, 30}}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "job not found: " + b);
  EXPECT_EQ(status_of(a), "live:1");

  // The same two good items pass once b is left out, this time with a namespace filter that both
  // jobs match.
  ok(sqlite_complete_batch(storage(), {{a, "t", Bytes{7}, 10}, {c, "t", {}, 30}}, std::string("ns")));
  EXPECT_EQ(status_of(a), "archived:2:");
  EXPECT_EQ(job(a).result, Bytes{7});
  EXPECT_FALSE(job(c).result);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 0);
  // The last field of an item becomes wall_time_ns, so a reads as its id followed by ":10:0:1:ns".
  // Sorting by that column gives a fixed order, which the generated ids would not promise.
  EXPECT_EQ(strings("SELECT job_id || ':' || wall_time_ns || ':' || memory_bytes || ':' || succeeded || ':' || "
                    "namespace FROM task_metrics ORDER BY wall_time_ns"),
            (std::vector<std::string>{a + ":10:0:1:ns", c + ":30:0:1:ns"}));
}

// A batch whose archive rows are refused (a job archived already under its id) writes nothing of
// any of its jobs, fails with the store's own error and leaves the writer out of any transaction.
TEST_F(SqliteSettlement, ABatchWhoseArchiveIsRefusedWritesNothing) {
  const std::string a = running();
  const std::string b = running();
  // Takes b's id in archived_jobs while b is still live, so moving b there breaks the unique key.
  exec("INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at) VALUES ('" + b +
       "', 'q', 't', x'00', 2, 1, 1)");
  auto refused = sqlite_complete_batch(storage(), {{a, "t", {}, 10}, {b, "t", {}, 20}}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_unique_violation()) << refused.error().display();
  // Only a is checked this way: b now has a row in both tables, and status_of would answer "rows:
  // 2". The count below covers both live rows.
  EXPECT_EQ(status_of(a), "live:1");
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), 0);
  // Settling a again on the same store works only if the refused batch was rolled back in full.
  ok(sqlite_complete_batch(storage(), {{a, "t", {}, 10}}, std::nullopt));
  EXPECT_EQ(status_of(a), "archived:2:");
  EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), 1);
}

// The batch deletes step and claim rows only of the jobs that have them, one id at a time for a
// few jobs and over the list for many: whichever way, every row of the batch goes and nothing else.
TEST_F(SqliteSettlement, ABatchSuccessDeletesTheStepsAndClaimsOfItsJobsOnly) {
  struct Case {
    const char* what;
    int jobs;
    bool fenced;
  };
  const Case cases[] = {
      {"one job, fenced", 1, true},    {"a few, fenced", 3, true},    {"many, fenced", 20, true},
      {"one job, unfenced", 1, false}, {"a few, unfenced", 3, false}, {"many, unfenced", 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Left alone: a Running job outside the batch, with a step and a claim.
    const std::string other = running();
    exec("INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES ('s-" + other + "', '" + other +
         "', 'k', 0, 1)");
    std::vector<BatchCompletion> items;
    std::vector<ClaimIdentity> identities;
    for (int i = 0; i < c.jobs; ++i) {
      const std::string id = running();
      // Every other job has two steps; every third has lost its claim row.
      if (i % 2 == 0) {
        for (int seq = 0; seq < 2; ++seq) {
          exec("INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES ('s" + std::to_string(seq) + "-" +
               id + "', '" + id + "', 'k" + std::to_string(seq) + "', " + std::to_string(seq) + ", 1)");
        }
      }
      // With three jobs, the first has steps and a claim, the second only a claim and the third
      // only steps. A job with neither first appears at i = 5, so only the cases with 20 jobs
      // reach it.
      if (i % 3 == 2) exec("DELETE FROM execution_claims WHERE job_id = '" + id + "'");
      items.push_back({id, "t", Bytes{static_cast<std::uint8_t>(i)}, i});
      // Each identity sits at the same index as its item. A job whose claim row is gone is still
      // accepted in a fenced batch.
      identities.push_back({id, "w", 0, 1, std::nullopt});
    }
    // An empty span of identities is what makes the batch unfenced.
    ok(sqlite_complete_batch(storage(), items, std::nullopt,
                             c.fenced ? std::span<const ClaimIdentity>(identities) : std::span<const ClaimIdentity>()));
    for (const BatchCompletion& item : items) EXPECT_EQ(status_of(item.job_id), "archived:2:");
    EXPECT_EQ(strings("SELECT job_id FROM job_steps"), std::vector<std::string>{other});
    EXPECT_EQ(strings("SELECT job_id FROM execution_claims"), std::vector<std::string>{other});
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), c.jobs);
    // The next case runs on the same database, and its exact counts would otherwise include these
    // rows.
    exec(
        "DELETE FROM jobs; DELETE FROM job_steps; DELETE FROM execution_claims; DELETE FROM archived_jobs; "
        "DELETE FROM task_metrics");
  }
}

// Each item finds its own job's row by its place in the batch, chunk after chunk; a job named twice
// fails the batch as not found (it is archived by its first item) and nothing of it is written.
TEST_F(SqliteSettlement, ABatchSettlesEachItemByItsPlaceAndRefusesAJobNamedTwice) {
  struct Case {
    const char* what;
    int jobs;
    bool fenced;
    int repeats = -1;  // the place whose job the last item names again
  };
  // With 256 items to a chunk, 300 jobs split into 256 and 44. In the last case the repeat is item
  // 300, in the second chunk, and names the job of item 0, which the first chunk has already
  // handled.
  const Case cases[] = {
      {"two chunks, fenced", 300, true},
      {"two chunks, unfenced", 300, false},
      {"named twice, fenced", 3, true, 0},
      {"named twice, unfenced", 3, false, 1},
      {"named twice across chunks, fenced", 300, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BatchCompletion> items;
    std::vector<ClaimIdentity> identities;
    for (int i = 0; i < c.jobs; ++i) {
      const std::string id = running();
      // Only the jobs past the first chunk keep their claim rows: each chunk must read its own.
      if (i < 256) exec("DELETE FROM execution_claims WHERE job_id = '" + id + "'");
      items.push_back({id, "t", Bytes{static_cast<std::uint8_t>(i % 256)}, i});
      identities.push_back({id, "w", 0, 1, std::nullopt});
    }
    if (c.repeats >= 0) {
      // Pushing an element of the same vector is well defined even if the vector has to grow.
      items.push_back(items[static_cast<std::size_t>(c.repeats)]);
      identities.push_back(identities[static_cast<std::size_t>(c.repeats)]);
    }
    auto settled =
        sqlite_complete_batch(storage(), items, std::nullopt,
                              c.fenced ? std::span<const ClaimIdentity>(identities) : std::span<const ClaimIdentity>());
    if (c.repeats >= 0) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error().display(), "job not found: " + items.back().job_id);
      // Compared with c.jobs and not items.size(), since the repeat adds an item but no job. For
      // the case across chunks this also shows that the first chunk's work is undone when the
      // second fails.
      EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), c.jobs);
      EXPECT_EQ(count("SELECT count(*) FROM archived_jobs"), 0);
      EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), 0);
    } else {
      ASSERT_TRUE(settled) << settled.error().display();
      EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
      EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 0);
      // Every archived row carries its own item's result and metric.
      EXPECT_EQ(count("SELECT count(*) FROM archived_jobs a JOIN task_metrics m ON m.job_id = a.id "
                      "WHERE a.status = 2 AND hex(a.result) = printf('%02X', m.wall_time_ns % 256)"),
                c.jobs);
    }
    exec(
        "DELETE FROM jobs; DELETE FROM job_steps; DELETE FROM execution_claims; DELETE FROM archived_jobs; "
        "DELETE FROM task_metrics");
  }
}

TEST_F(SqliteSettlement, SingleSuccessNeedsARunningJobInTheNamespace) {
  const std::string a = running(std::string("ns"));
  // A job in another namespace is reported just like a missing one, and the failed call must leave
  // it Running for the next step.
  EXPECT_TRUE(settlement::complete_job(SqliteSide{storage()}, a, {}, std::string("other"))
                  .error()
                  .is<core_error::JobNotFound>());
  ok(settlement::complete_job(SqliteSide{storage()}, a, Bytes{1}, std::nullopt));
  EXPECT_EQ(status_of(a), "archived:2:");
  EXPECT_TRUE(
      settlement::complete_job(SqliteSide{storage()}, a, {}, std::nullopt).error().is<core_error::JobNotFound>());
  // Unlike the batch, completing a single job writes no metric.
  EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), 0);
}

TEST_F(SqliteSettlement, DeadLetterColumnsComeFromTheJobsMetadataAndNotes) {
  struct Case {
    const char* what;
    const char* metadata;
    const char* notes;
    std::optional<std::string> replacement;
    std::string want;  // dlq_retry_count:topic:subscription:metadata:job_metadata
    // When unset, the origin column is not checked.
    std::optional<std::string> origin;
  };
  // Metadata supplies the retry count and origin, notes the topic and subscription. Text that
  // isn't JSON gives a count of 0 and NULLs, but is still stored as it stands. A replacement takes
  // the metadata column and pushes the job's own text into job_metadata, which otherwise stays
  // NULL.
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
    // Loaded after the update, because dead_letter_job is handed this Job and must see the new
    // metadata and notes.
    const Job loaded = job(id);
    auto outcome = ok(settlement::dead_letter_job(SqliteSide{storage()}, loaded, "boom", c.replacement, false));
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
  // B waits on A and C on B, so C can be reached from A only through B.
  const std::string b = enqueue(request("q", {a}));
  const std::string c = enqueue(request("q", {b}));
  set("status = 1", b);  // B runs: left alone, but C behind it is reached
  // Makes A depend on C, closing a loop. The cascade must still end, and must not count A among
  // its own dependents.
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('cycle', '" + a + "', '" + c + "')");
  auto outcome = ok(settlement::dead_letter_job(SqliteSide{storage()}, job(a), "boom", std::nullopt, false));
  ASSERT_EQ(outcome.closed_dependents.size(), 1u);
  EXPECT_EQ(outcome.closed_dependents[0].id, c);
  // The message names the job that was dead-lettered, not B, the direct dependency.
  EXPECT_EQ(outcome.closed_dependents[0].error, "dependency failed: " + a);
  EXPECT_EQ(status_of(b), "live:1");
  EXPECT_EQ(status_of(c), "archived:5:dependency failed: " + a);
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter"), 1);  // dependents get no dead letter
}

TEST_F(SqliteSettlement, TheCascadeReachesMoreDependentsThanOneInListHolds) {
  const std::string root = running();
  std::vector<EnqueueRequest> many;
  // All 1000 depend directly on root, so a single step of the cascade has to handle the whole set.
  for (int i = 0; i < 1000; ++i) many.push_back(request("q", {root}));
  ASSERT_TRUE(enqueue_ops::enqueue_batch(SqliteSide{storage()}, std::move(many)));
  auto outcome = ok(settlement::dead_letter_job(SqliteSide{storage()}, job(root), "boom", std::nullopt, false));
  EXPECT_EQ(outcome.closed_dependents.size(), 1000u);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(SqliteSettlement, ASupersededAttemptWritesNoDeadLetter) {
  const std::string a = running();
  const Job seen = job(a);
  set("retry_count = 1", a);  // the attempt was retried and runs again
  // Attempt 0 no longer matches the row's retry_count of 1, so the call reports superseded and
  // leaves the running job alone.
  auto late =
      ok(settlement::dead_letter_job(SqliteSide{storage()}, seen, "late", std::nullopt, false, SettledAttempt{0}));
  EXPECT_TRUE(late.superseded);
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter"), 0);
  EXPECT_EQ(status_of(a), "live:1");

  auto current =
      ok(settlement::dead_letter_job(SqliteSide{storage()}, job(a), "now", std::nullopt, false, SettledAttempt{1}));
  EXPECT_FALSE(current.superseded);
  EXPECT_EQ(status_of(a), "archived:4:now");
  // The attempt number still matches, but the job has left the jobs table. That counts as
  // superseded too, so settling twice leaves one dead letter.
  auto again =
      ok(settlement::dead_letter_job(SqliteSide{storage()}, job(a), "twice", std::nullopt, false, SettledAttempt{1}));
  EXPECT_TRUE(again.superseded);
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter"), 1);

  // Without an attempt (the shed path) a job already gone still gets its dead letter.
  Job gone = seen;
  gone.id = "gone";
  // The final true is stored as shed = 1 in the dead letter.
  EXPECT_FALSE(ok(settlement::dead_letter_job(SqliteSide{storage()}, gone, "shed", std::nullopt, true)).superseded);
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter WHERE original_job_id = 'gone' AND shed = 1"), 1);
}

TEST_F(SqliteSettlement, PushDispatchWakesOnlyWhenAFinishedJobHasDependents) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("done-" + std::to_string(i));
  // The dependency row alone is enough for a wake-up; 'waiter' has no row in jobs.
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('e', 'waiter', 'done-900')");
  // Reads and clears the flag under its lock, so each check sees only wake-ups since the previous
  // one.
  auto woken = [&] {
    std::lock_guard lock(storage().wake_state->mu);
    return std::exchange(storage().wake_state->woken, false);
  };
  sqlite_push_dispatch_dependents(storage(), ids);
  EXPECT_FALSE(woken());  // push dispatch is off
  storage().push_dispatch->store(true);
  // Covers done-0 to done-899 and stops just short of done-900, the one id with a dependent.
  sqlite_push_dispatch_dependents(storage(), std::span<const std::string>(ids).first(900));
  EXPECT_FALSE(woken());
  sqlite_push_dispatch_dependents(storage(), ids);
  EXPECT_TRUE(woken());
  // A zero wait only polls. The signal must still be pending although woken() has already cleared
  // the flag in wake_state.
  EXPECT_TRUE(storage().wake_signal->wait_for(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace tarvok::testing

// Races of the Redis job-control writes on one server: each commits only while what it read still
// holds, so a concurrent writer is never overwritten and a job never moves twice.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "redis_store/backend_fixture.hpp"
#include "redis_store/job_support.hpp"
#include "storage/redis/cancellation.hpp"
#include "storage/redis/claim.hpp"
#include "storage/redis/dead_letters.hpp"
#include "storage/redis/enqueue.hpp"
#include "storage/redis/job_errors.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/settlement.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

Job enqueued(const RedisBackend& backend, EnqueueRequest r) {
  auto job = redis_enqueue(backend, std::move(r));
  EXPECT_TRUE(job) << job.error().display();
  return job.value_or(Job{});
}

Job current(const RedisBackend& backend, const std::string& id) {
  auto job = redis_get_job(backend, id, std::nullopt);
  EXPECT_TRUE(job && *job) << id;
  return job && *job ? **job : Job{};
}

// Whichever wins, a claimed job is never archived by the cancel, and a cancelled one is never
// claimed.
TEST(RedisJobControl, AClaimRacingACancelNeverArchivesARunningJob) {
  TARVOK_REDIS_BACKEND(backend);
  for (int round = 0; round < 30; ++round) {
    const std::string queue = "race-" + std::to_string(round);
    const Job job = enqueued(backend, request(queue));
    std::atomic<bool> go{false};
    Result<CancelledJobs> cancelled = CancelledJobs{};
    Result<ClaimedBatch> claimed = ClaimedBatch{};
    std::thread canceller([&] {
      while (!go) {
      }
      cancelled = redis_cancel_job(backend, job.id, std::nullopt);
    });
    std::thread claimer([&] {
      while (!go) {
      }
      claimed = redis_dequeue_batch(backend, {queue}, now_ms() + 1, std::nullopt, 1);
    });
    go = true;
    canceller.join();
    claimer.join();
    ASSERT_TRUE(cancelled) << cancelled.error().display();
    ASSERT_TRUE(claimed) << claimed.error().display();
    const bool took = claimed->jobs.size() == 1;
    EXPECT_EQ(cancelled->cancelled.size(), took ? 0u : 1u) << "round " << round;
    EXPECT_EQ(current(backend, job.id).status, took ? JobStatus::Running : JobStatus::Cancelled);
  }
}

// The retry settle puts the job back to Pending while progress writes go on; the job stays
// claimable and keeps the last progress written before or after the settle, never the Running form.
TEST(RedisJobControl, AProgressWriteRacingARetrySettleLeavesTheJobClaimable) {
  TARVOK_REDIS_BACKEND(backend);
  for (int round = 0; round < 20; ++round) {
    const std::string queue = "progress-" + std::to_string(round);
    const Job job = enqueued(backend, request(queue));
    ASSERT_EQ(redis_dequeue_batch(backend, {queue}, now_ms() + 1, std::nullopt, 1)->jobs.size(), 1u);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int p = 0; !done && p < 200; ++p) {
        auto written = redis_update_progress(backend, job.id, p % 101, std::nullopt);
        EXPECT_TRUE(written) << written.error().display();
      }
    });
    auto settled = redis_settle_retry(backend, job.id, 0, std::nullopt, 0);
    done = true;
    writer.join();
    ASSERT_TRUE(settled) << settled.error().display();
    const Job after = current(backend, job.id);
    EXPECT_EQ(after.status, JobStatus::Pending);
    EXPECT_EQ(after.retry_count, 1);
    auto again = redis_dequeue_batch(backend, {queue}, now_ms() + 1, std::nullopt, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->jobs.size(), 1u) << "round " << round;
  }
}

TEST(RedisJobControl, ARecordPushedDuringTheJobErrorPurgeSurvives) {
  TARVOK_REDIS_BACKEND(backend);
  const std::string id = "errors-job";
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(redis_record_job_error(backend, id, i, "old", std::nullopt));
  const std::int64_t cutoff = now_ms() + 1;
  while (now_ms() <= cutoff) {
  }
  std::atomic<bool> done{false};
  std::atomic<int> pushed{0};
  std::thread pusher([&] {
    while (!done) {
      EXPECT_TRUE(redis_record_job_error(backend, id, 100, "new", std::nullopt));
      ++pushed;
    }
  });
  std::uint64_t removed = 0;
  bool purged = true;
  for (int pass = 0; pass < 20 && purged; ++pass) {
    auto n = redis_purge_job_errors(backend, cutoff);
    purged = n.has_value();
    removed += n.value_or(0);
  }
  done = true;
  pusher.join();
  ASSERT_TRUE(purged);
  EXPECT_EQ(removed, 50u);
  auto left = redis_get_job_errors(backend, id, std::nullopt);
  ASSERT_TRUE(left);
  EXPECT_EQ(static_cast<int>(left->size()), pushed.load());
  EXPECT_EQ(redis_count_job_errors_before(backend, cutoff), 0u);
}

TEST(RedisJobControl, TheJobErrorPurgeReadsOnlyItsOwnPrefixAndDropsUndecodableRecords) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = backend_keys.connection();
  // A key that the unescaped pattern of a prefix with glob characters would also match.
  ASSERT_TRUE(conn.run_command(RedisCommand{"RPUSH", backend_keys.prefix() + "job_errors:broken", "not json"}));
  ASSERT_TRUE(redis_record_job_error(backend, "kept", 1, "fresh", std::nullopt));
  EXPECT_EQ(redis_purge_job_errors(backend, 0), 0u);
  EXPECT_EQ(members(conn, backend_keys.prefix() + "job_errors:broken").size(), 0u);
  EXPECT_EQ(redis_get_job_errors(backend, "kept", std::nullopt)->size(), 1u);

  // "<prefix>*[x]:job_errors:*" unescaped would also match the lists of the keyspace "<prefix>x:".
  auto neighbour = open_redis_backend(redis_test_url(), backend_keys.prefix() + "x:");
  ASSERT_TRUE(neighbour) << neighbour.error().display();
  ASSERT_TRUE(redis_record_job_error(*neighbour, "other", 1, "old", std::nullopt));
  auto glob = open_redis_backend(redis_test_url(), backend_keys.prefix() + "*[x]:");
  ASSERT_TRUE(glob) << glob.error().display();
  EXPECT_EQ(redis_purge_job_errors(*glob, now_ms() + 1000), 0u);
  EXPECT_EQ(redis_get_job_errors(*neighbour, "other", std::nullopt)->size(), 1u);
}

TEST(RedisJobControl, AnUndecodableDependentFailsTheCancelBeforeAnythingIsArchived) {
  TARVOK_REDIS_BACKEND(backend);
  const Job root = enqueued(backend, request("q"));
  const Job dependent = enqueued(backend, request("q", {root.id}));
  RedisConnection conn = backend_keys.connection();
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", backend_keys.prefix() + "job:" + dependent.id, "{broken"}));
  auto cancelled = redis_cancel_job(backend, root.id, std::nullopt);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(current(backend, root.id).status, JobStatus::Pending);
  EXPECT_FALSE(get(conn, backend_keys.prefix() + "archived:" + root.id));
}

TEST(RedisJobControl, FinishingARequestedCancelOfAMissingJobIsJobNotFound) {
  TARVOK_REDIS_BACKEND(backend);
  auto missing = redis_finish_requested_cancel(backend, "no-such-job", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().get<core_error::JobNotFound>(), nullptr) << missing.error().display();
  // A job of another namespace than the filter is left live, and that is no failure.
  const Job job = enqueued(backend, request("q"));
  EXPECT_TRUE(redis_finish_requested_cancel(backend, job.id, std::string("elsewhere")));
  EXPECT_EQ(current(backend, job.id).status, JobStatus::Pending);
  // Settled, it hands back the dependents it closed, so their events can be told.
  const Job dependent = enqueued(backend, request("q", {job.id}));
  auto closed = redis_finish_requested_cancel(backend, job.id, std::nullopt);
  ASSERT_TRUE(closed) << closed.error().display();
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_EQ(closed->front().id, dependent.id);
  EXPECT_EQ(closed->front().error, "dependency cancelled: " + job.id);
}

TEST(RedisJobControl, TheDeadLetterMoveCommitsOnceWhenTheJobChangesUnderIt) {
  TARVOK_REDIS_BACKEND(backend);
  const Job job = enqueued(backend, request("q"));
  // A progress writer keeps rewriting the document while the move runs: every abort replans, and
  // the move commits exactly one entry. It writes fewer times than the move tries to commit (64), so
  // the move gets through however the two threads are scheduled.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int p = 0; !done && p < 48; ++p) {
      if (!redis_update_progress(backend, job.id, p % 101, std::nullopt)) return;  // moved: the job is gone
    }
  });
  auto moved = redis_dead_letter_job(backend, job, "boom", std::nullopt, false, std::nullopt);
  done = true;
  writer.join();
  ASSERT_TRUE(moved) << moved.error().display();
  RedisConnection conn = backend_keys.connection();
  EXPECT_EQ(members(conn, backend_keys.prefix() + "dlq:all").size(), 1u);
  EXPECT_EQ(current(backend, job.id).status, JobStatus::Dead);
  EXPECT_FALSE(get(conn, backend_keys.prefix() + "job:" + job.id));
}

TEST(RedisJobControl, TheTrimBackfillsTheNamespaceIndexOnePagePerCall) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = backend_keys.connection();
  for (int i = 0; i < 3; ++i) {
    Job job = enqueued(backend, request("q"));
    ASSERT_TRUE(redis_dead_letter_job(backend, job, "boom", std::nullopt, false, std::nullopt));
  }
  // Entries written before the namespace index existed.
  ASSERT_TRUE(conn.run_command(RedisCommand{"DEL", backend_keys.prefix() + "dlq:by_ns:-"}));
  EXPECT_EQ(redis_trim_dead_over(backend, std::nullopt, 1), 2u);
  EXPECT_EQ(get(conn, backend_keys.prefix() + "dlq:by_ns:backfilled"), "1");
  EXPECT_FALSE(get(conn, backend_keys.prefix() + "dlq:by_ns:cursor"));
  EXPECT_EQ(members(conn, backend_keys.prefix() + "dlq:all").size(), 1u);
  // An index member whose document is gone is dropped and not counted.
  ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", backend_keys.prefix() + "dlq:by_ns:-", "1", "ghost"}));
  EXPECT_EQ(redis_trim_dead_over(backend, std::nullopt, 1), 0u);
  EXPECT_EQ(members(conn, backend_keys.prefix() + "dlq:by_ns:-").size(), 1u);
}

TEST(RedisJobControl, TwoRacingUniqueEnqueuesStoreOneJob) {
  TARVOK_REDIS_BACKEND(backend);
  for (int round = 0; round < 20; ++round) {
    EnqueueRequest r = request("q");
    r.unique_key = "key-" + std::to_string(round);
    std::atomic<bool> go{false};
    std::vector<Result<UniqueEnqueued>> results(2, UniqueEnqueued{});
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        while (!go) {
        }
        results[t] = redis_enqueue_unique(backend, r);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_NE(results[0]->existing, results[1]->existing) << "round " << round;
    EXPECT_EQ(results[0]->job.id, results[1]->job.id);
  }
  RedisConnection conn = backend_keys.connection();
  EXPECT_EQ(members(conn, backend_keys.prefix() + "jobs:status:0").size(), 20u);
}

// Window 1000, max wait 3000: each enqueue slides the one open job until the wait caps it.
TEST(RedisJobControl, DebouncedEnqueuesSlideOneJobUpToItsMaximumWait) {
  TARVOK_REDIS_BACKEND(backend);
  const DebounceOptions options{.window_ms = 1000, .max_wait_ms = 3000, .replace_payload = true, .max_pending = {}};
  std::string first;
  for (auto [at, due] :
       {std::pair<std::int64_t, std::int64_t>{0, 1000}, {800, 1800}, {1600, 2600}, {2400, 3000}, {3200, 3000}}) {
    EnqueueRequest r = request("debounced");
    r.debounce_key = "d";
    r.payload = Bytes{static_cast<std::uint8_t>(at / 100)};
    auto job = redis_enqueue_debounced(backend, r, options, [at] { return at; });
    ASSERT_TRUE(job) << job.error().display();
    if (first.empty()) first = job->id;
    EXPECT_EQ(job->id, first) << at;
    EXPECT_EQ(job->scheduled_at, due) << at;
    EXPECT_EQ(current(backend, first).payload, r.payload) << at;
  }
  // Once claimed the job is no slide target: the next enqueue starts a new one.
  ASSERT_EQ(redis_dequeue_batch(backend, {"debounced"}, 5000, std::nullopt, 1)->jobs.size(), 1u);
  EnqueueRequest r = request("debounced");
  r.debounce_key = "d";
  auto next = redis_enqueue_debounced(backend, r, options, [] { return 6000; });
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_NE(next->id, first);
  EXPECT_EQ(next->scheduled_at, 7000);
}

TEST(RedisJobControl, ADebouncedInsertOverTheCapIsRefusedUnlessItSlides) {
  TARVOK_REDIS_BACKEND(backend);
  EnqueueRequest other_ns = request("capped");
  other_ns.namespace_ = "elsewhere";
  enqueued(backend, other_ns);
  enqueued(backend, request("capped"));
  const DebounceOptions capped{.window_ms = 1000, .max_wait_ms = 1000, .replace_payload = false, .max_pending = 2};
  EnqueueRequest r = request("capped");
  r.debounce_key = "d";
  auto refused = redis_enqueue_debounced(backend, r, capped, now_ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "queue 'capped' is full: 2 pending >= max_pending 2");
  const DebounceOptions roomy{.window_ms = 1000, .max_wait_ms = 1000, .replace_payload = false, .max_pending = 3};
  auto stored = redis_enqueue_debounced(backend, r, roomy, now_ms);
  ASSERT_TRUE(stored) << stored.error().display();
  auto slid = redis_enqueue_debounced(backend, r, capped, now_ms);  // slides: not counted
  ASSERT_TRUE(slid) << slid.error().display();
  EXPECT_EQ(slid->id, stored->id);
  // Only a new job needs its dependencies: a slide does not look at them.
  EnqueueRequest unmet = r;
  unmet.depends_on = {"no-such-job"};
  auto slid_anyway = redis_enqueue_debounced(backend, unmet, roomy, now_ms);
  ASSERT_TRUE(slid_anyway) << slid_anyway.error().display();
  EXPECT_EQ(slid_anyway->id, stored->id);
  unmet.debounce_key = "fresh";
  EXPECT_EQ(redis_enqueue_debounced(backend, unmet, roomy, now_ms).error().display(),
            "dependency not found: dependency not found or already dead/cancelled");
  EnqueueRequest empty = r;
  empty.debounce_key = "";
  EXPECT_FALSE(redis_enqueue_debounced(backend, empty, roomy, now_ms));
}

}  // namespace
}  // namespace tarvok::testing

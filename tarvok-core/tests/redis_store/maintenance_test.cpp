// The maintenance finders, expiry, revoke and purge-queue, retention purges and task logs of the
// Redis backend on the real server.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "redis_store/backend_fixture.hpp"
#include "redis_store/job_support.hpp"
#include "storage/redis/claim.hpp"
#include "storage/redis/closing.hpp"
#include "storage/redis/finders.hpp"
#include "storage/redis/retention.hpp"
#include "storage/redis/task_logs.hpp"
#include "util/clock.hpp"

namespace tarvok {
namespace {

using testing::get;
using testing::JobWriter;
using testing::members;
using testing::request;

// Used as an input where adding to a start or completion time must overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The document of a live job after `change`, written back as is.
void rewrite(JobWriter& jobs, Job& job, const std::function<void(Job&)>& change) {
  change(job);
  // Only the document is replaced, so the indexes keep what they held before. The job is taken by
  // reference, which keeps the caller's copy equal to the stored one.
  ASSERT_TRUE(jobs.conn().run_command(RedisCommand{"SET", jobs.key({"job", job.id}), encode_job_json(job)}));
}

TEST(RedisFinders, TimedOutJobsAtTheirBoundariesAndSettleMarkers) {
  TARVOK_REDIS_BACKEND(backend);
  JobWriter jobs(backend);
  const std::int64_t now = 1'000'000;
  struct Case {
    const char* id;
    std::optional<std::int64_t> started_at;
    std::int64_t timeout_ms;
    std::optional<std::string> settle_marker;
    std::optional<bool> found;  // the settle flag when found
  };
  // A job is timed out only when started_at + timeout_ms is strictly below now: 999,899 + 100 =
  // 999,999 is found, 999,900 + 100 = 1,000,000 is not. A sum past the 64-bit range counts as not
  // due. A settle marker later than now holds the job back, while one equal to now no longer does
  // and sets the flag.
  const std::vector<Case> cases{
      {"sum-below-now", now - 101, 100, std::nullopt, false},
      {"sum-equal-now", now - 100, 100, std::nullopt, std::nullopt},
      {"no-start", std::nullopt, 1, std::nullopt, std::nullopt},
      {"no-timeout", 0, 0, std::nullopt, std::nullopt},
      {"negative-timeout", 0, -5, std::nullopt, std::nullopt},
      {"deadline-past-the-range", kMax - 10, 100, std::nullopt, std::nullopt},
      {"marker-ahead", 0, 1, std::to_string(now + 1), std::nullopt},
      {"marker-equal-now", 0, 1, std::to_string(now), true},
  };
  for (const Case& c : cases) {
    Job job = jobs.live(c.id, 1);
    // The Running index has to be filled first; the rewrite then adds the start and timeout to the
    // document alone.
    jobs.set_live_status(job, JobStatus::Running);
    rewrite(jobs, job, [&](Job& j) {
      j.started_at = c.started_at;
      j.timeout_ms = c.timeout_ms;
    });
    if (c.settle_marker) {
      ASSERT_TRUE(jobs.conn().run_command(RedisCommand{"SET", jobs.key({"claim_settle", c.id}), *c.settle_marker}));
    }
  }
  auto found = redis_find_timed_out_jobs(backend, now, std::nullopt);
  ASSERT_TRUE(found) << found.error().display();
  std::map<std::string, bool> by_id;
  for (const auto& [job, flag] : *found) {
    // Jobs from this finder come without their payload, so they must not be written back as full
    // documents.
    EXPECT_TRUE(job.payload.empty());
    by_id[job.id] = flag;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(by_id.contains(c.id), c.found.has_value()) << c.id;
    // Testing contains first matters, because operator[] would insert a false flag for a missing
    // id and hide that the job was not found.
    if (c.found && by_id.contains(c.id)) {
      EXPECT_EQ(by_id[c.id], *c.found) << c.id;
    }
  }
  // The same jobs have no namespace, so a search limited to one must find none of them.
  auto elsewhere = redis_find_timed_out_jobs(backend, now, std::string("acme"));
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
}

TEST(RedisFinders, OrphansAreRunningJobsWhoseClaimOwnerIsNotLive) {
  TARVOK_REDIS_BACKEND(backend);
  JobWriter jobs(backend);
  struct Case {
    const char* id;
    std::optional<std::string> claim;
    bool document_running;
    std::optional<std::string> orphan_owner;
  };
  // The owner is the text before the last colon of the claim, so host:9:w3:100.2 belongs to
  // host:9:w3. A Running job without a claim is not reported, since there is no owner to name, and
  // neither is one whose document no longer says Running.
  const std::vector<Case> cases{
      {"live-owner", "w1:100.1", true, std::nullopt},
      {"gone-owner", "w2:100.1", true, "w2"},
      {"owner-with-colons", "host:9:w3:100.2", true, "host:9:w3"},
      {"no-claim", std::nullopt, true, std::nullopt},
      {"document-pending", "w2:100.1", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Job job = jobs.live(c.id, 1);
    // The third argument lets the document disagree with the index: the last case is listed as
    // Running while its document is Pending, so the finder has to check the document.
    jobs.set_live_status(job, JobStatus::Running, c.document_running ? JobStatus::Running : JobStatus::Pending);
    if (c.claim) {
      ASSERT_TRUE(jobs.conn().run_command(RedisCommand{"SET", jobs.key({"exec_claim", c.id}), *c.claim}));
    }
  }
  auto found = redis_find_orphaned_jobs(backend, {"w1"}, std::nullopt);
  ASSERT_TRUE(found) << found.error().display();
  std::map<std::string, std::string> owners;
  for (const auto& [job, owner] : *found) owners[job.id] = owner;
  for (const Case& c : cases) {
    EXPECT_EQ(owners.contains(c.id), c.orphan_owner.has_value()) << c.id;
    if (c.orphan_owner && owners.contains(c.id)) {
      EXPECT_EQ(owners[c.id], *c.orphan_owner) << c.id;
    }
  }
  // An empty list of live workers reports nothing, although the claims of w2 and the others are
  // still there. Otherwise a caller that knows of no workers would take every claimed job for an
  // orphan.
  auto none_live = redis_find_orphaned_jobs(backend, {}, std::nullopt);
  ASSERT_TRUE(none_live);
  EXPECT_TRUE(none_live->empty());
}

TEST(RedisExpiry, ExpiredJobsReachTheConsumerInBatchesOf500) {
  TARVOK_REDIS_BACKEND(backend);
  const std::int64_t now = now_ms();
  std::vector<EnqueueRequest> batch;
  // 1001 jobs are two full batches of 500 and one job more, so a last, partly filled batch is
  // covered too.
  for (int i = 0; i < 1001; ++i) {
    EnqueueRequest r = request();
    r.expires_at = now - 1;
    batch.push_back(std::move(r));
  }
  EnqueueRequest at_now = request();
  at_now.expires_at = now;  // not yet expired
  batch.push_back(at_now);
  ASSERT_TRUE(redis_enqueue_batch(backend, std::move(batch)));

  std::vector<std::size_t> sizes;
  // The consumer is called once per batch with the jobs in their final form, so status, error and
  // completion time can be checked before the sweep returns.
  auto expired = redis_expire_pending_jobs(backend, now, [&](std::vector<Job> closed) {
    sizes.push_back(closed.size());
    for (const Job& job : closed) {
      EXPECT_EQ(job.status, JobStatus::Cancelled);
      EXPECT_EQ(job.error, "expired");
      EXPECT_EQ(job.completed_at, now);
    }
  });
  ASSERT_TRUE(expired) << expired.error().display();
  EXPECT_EQ(*expired, 1001);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 1}));
  RedisConnection conn = *checkout_redis_connection(backend);
  // The job expiring exactly at now is the single one left, in the status index as well as in the
  // queue.
  EXPECT_EQ(members(conn, redis_key(backend, {"jobs:status:0"})).size(), 1u);
  EXPECT_EQ(members(conn, redis_key(backend, {"queue", "q", "pending"})).size(), 1u);
}

TEST(RedisClosingPendingJobs, DependentsCloseInTheSameCommitAndAClaimInBetweenWins) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  const std::int64_t now = now_ms();
  // Only the first job of the chain has an expiry. The other two can therefore be closed only
  // through their dependency.
  EnqueueRequest expiring = request();
  expiring.expires_at = now - 1;
  const std::string parent = redis_enqueue(backend, expiring)->id;
  const std::string child = redis_enqueue(backend, request("q", {parent}))->id;
  const std::string grandchild = redis_enqueue(backend, request("q", {child}))->id;
  // The report holds the jobs closed with it too, so each one's event can be told.
  std::vector<std::string> reported;
  // The returned count covers expired jobs only, here 1, while the consumer receives all three.
  ASSERT_EQ(redis_expire_pending_jobs(backend, now,
                                      [&](std::vector<Job> closed) {
                                        for (const Job& job : closed) reported.push_back(job.id);
                                      }),
            1);
  EXPECT_EQ(reported, (std::vector<std::string>{parent, child, grandchild}));
  // Each error names the direct dependency and not the start of the chain: the grandchild blames
  // the child, which in turn blames the parent.
  for (const auto& [id, error] :
       std::vector<std::pair<std::string, std::string>>{{parent, "expired"},
                                                        {child, "dependency cancelled: " + parent},
                                                        {grandchild, "dependency cancelled: " + child}}) {
    auto job = redis_load_archived_job(backend, conn, id);
    ASSERT_TRUE(job && *job) << id;
    EXPECT_EQ((*job)->status, JobStatus::Cancelled) << id;
    EXPECT_EQ((*job)->error, error) << id;
  }
  EXPECT_EQ(members(conn, redis_key(backend, {"jobs:status:0"})), std::vector<std::string>{});

  // A claim between the reads and the commit: the job keeps running and nothing is archived.
  const std::string raced = redis_enqueue(backend, request("r"))->id;
  // The hook runs after the job was read as Pending and before the commit. The claim inside it
  // makes the commit fail, and the call then succeeds with an empty list.
  auto closed = redis_close_pending_job(backend, conn, raced, "revoked", now, [&] {
    auto claimed = redis_claim_ready_jobs(backend, "r", now_ms(), std::nullopt, 1);
    ASSERT_TRUE(claimed && claimed->jobs.size() == 1);
  });
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_TRUE(closed->empty());
  EXPECT_EQ((*redis_load_job_doc(backend, conn, raced))->status, JobStatus::Running);
  EXPECT_EQ(get(conn, redis_key(backend, {"archived", raced})), std::nullopt);
}

// A claim racing a sweep that closes Pending jobs never leaves a claimed job archived or a stale
// Pending index entry.
void race_claim_against(const RedisBackend& backend, const std::function<Result<CancelledJobs>()>& sweep,
                        std::string_view reason) {
  // Enough jobs for the sweep and the claimer to overlap; the checks hold for any split between
  // them, including one side getting nothing.
  const int n = 300;
  std::vector<EnqueueRequest> batch;
  for (int i = 0; i < n; ++i) batch.push_back(request());
  ASSERT_TRUE(redis_enqueue_batch(backend, std::move(batch)));
  std::atomic<bool> stop = false;
  std::set<std::string> claimed;
  // The claimer takes five jobs at a time until it is told to stop, the queue is empty or a claim
  // fails. The claimed set needs no lock, because the main thread reads it only after the join.
  std::thread claimer([&] {
    while (!stop) {
      auto got = redis_claim_ready_jobs(backend, "q", now_ms(), std::nullopt, 5);
      if (!got || got->jobs.empty()) break;
      for (const Job& job : got->jobs) claimed.insert(job.id);
    }
  });
  auto closed = sweep();
  stop = true;
  // The join comes before the first assertion on purpose: an ASSERT returns from the function, and
  // destroying a thread that was not joined ends the whole process.
  claimer.join();
  ASSERT_TRUE(closed) << closed.error().display();
  RedisConnection conn = *checkout_redis_connection(backend);
  // Every job must end on exactly one side. A job both cancelled and claimed would push the sum
  // above 300, and a lost one would leave it below.
  EXPECT_EQ(closed->cancelled.size() + claimed.size(), static_cast<std::size_t>(n));
  for (const std::string& id : claimed) {
    auto live = redis_load_job_doc(backend, conn, id);
    ASSERT_TRUE(live && *live) << id;
    EXPECT_EQ((*live)->status, JobStatus::Running);
    EXPECT_EQ(get(conn, redis_key(backend, {"archived", id})), std::nullopt);
  }
  EXPECT_EQ(members(conn, redis_key(backend, {"jobs:status:0"})), std::vector<std::string>{});
  // Index 5 holds the Cancelled jobs, each of which must carry the reason of this sweep.
  for (const std::string& id : members(conn, redis_key(backend, {"archived:status:5"}))) {
    auto job = redis_load_archived_job(backend, conn, id);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->error, std::string(reason));
  }
}

TEST(RedisRevokeAndPurgeQueue, AClaimRacingTheSweepKeepsItsJobRunning) {
  {
    // Each block opens its own backend, so the second race does not see the jobs and archives of
    // the first.
    TARVOK_REDIS_BACKEND(backend);
    race_claim_against(
        backend, [&] { return redis_revoke_task(backend, request().task_name); }, "revoked");
  }
  {
    TARVOK_REDIS_BACKEND(backend);
    race_claim_against(
        backend, [&] { return redis_purge_queue(backend, "q"); }, "purged");
  }
}

TEST(RedisArchiveOld, MovesOnlyFinishedJobsWithACompletionTimeBeforeTheCutoff) {
  TARVOK_REDIS_BACKEND(backend);
  JobWriter jobs(backend);
  struct Case {
    const char* id;
    JobStatus status;
    std::optional<std::int64_t> completed_at;
    bool archived;
  };
  // The cutoff is 100 and is compared strictly, so 99 moves and 100 stays. Failed jobs stay
  // however old they are, and a job without a completion time has nothing to compare.
  const std::vector<Case> cases{
      {"complete", JobStatus::Complete, 99, true},    {"dead", JobStatus::Dead, 1, true},
      {"cancelled", JobStatus::Cancelled, 1, true},   {"failed", JobStatus::Failed, 1, false},
      {"at-cutoff", JobStatus::Complete, 100, false}, {"no-completion", JobStatus::Complete, std::nullopt, false},
  };
  for (const Case& c : cases) {
    Job job = jobs.live(c.id, 1);
    jobs.set_live_status(job, c.status);
    rewrite(jobs, job, [&](Job& j) { j.completed_at = c.completed_at; });
  }
  // The three moved jobs are complete, dead and cancelled.
  EXPECT_EQ(redis_archive_old_jobs(backend, 100), 3);
  for (const Case& c : cases) {
    // Each job must exist in exactly one form, so the live document is expected precisely where
    // the archived one is missing.
    EXPECT_EQ(get(jobs.conn(), jobs.key({"archived", c.id})).has_value(), c.archived) << c.id;
    EXPECT_EQ(get(jobs.conn(), jobs.key({"job", c.id})).has_value(), !c.archived) << c.id;
  }
}

TEST(RedisRetention, TheTtlPurgeFillsItsIndexOverSeveralCallsAndHonoursRunningTtls) {
  TARVOK_REDIS_BACKEND(backend);
  JobWriter jobs(backend);
  const std::int64_t now = 1'000'000;
  // Archived before the indexes existed: archived:expiry is filled from archived:all by the purge.
  struct Case {
    const char* id;
    std::int64_t completed_at;
    std::optional<std::int64_t> ttl;
    bool purged_without_window;
    bool purged_with_window;  // window cut-off 500
  };
  // A TTL has run out only when completion plus TTL is below now: 900 + 50 = 950 is purged,
  // 999,900 + 100 equals now and stays. A job with its own TTL ignores the window, so old-ttl-runs
  // survives both passes despite completing at 100. Without a TTL only the window decides, again
  // strictly: 200 is before 500, while 500 is not.
  const std::vector<Case> cases{
      {"ttl-ran-out", 900, 50, true, true},           {"ttl-at-now", 999'900, 100, false, false},
      {"old-ttl-runs", 100, kMax, false, false},      {"old-no-ttl", 200, std::nullopt, false, true},
      {"at-window", 500, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    Job job = jobs.live(c.id, 1);
    job.result_ttl_ms = c.ttl;
    jobs.archive(job, JobStatus::Complete, c.completed_at);
  }
  // Removing the index after archiving brings back the state in which only archived:all knows
  // these jobs.
  ASSERT_TRUE(jobs.conn().run_command(RedisCommand{"DEL", jobs.key({"archived:expiry"})}));
  // Lots of filler rows so the fill takes more than one ZSCAN batch.
  RedisPipeline filler;
  for (int i = 0; i < 1500; ++i) {
    // The fillers are bare index members without a document. Their score of 600 lies after the
    // window cutoff of 500, so they do not disturb the counts of due jobs further down.
    filler.add_ignored(
        RedisCommand{"ZADD", jobs.key({"archived:all"})}.arg(std::int64_t{600}).arg(fmt::format("f{}", i)));
  }
  ASSERT_TRUE(jobs.conn().run_pipeline(filler));

  const std::string marker = jobs.key({"archived:expiry:backfilled"});
  const std::string cursor = jobs.key({"archived:expiry:cursor"});
  int calls = 0;
  // The limit of 20 keeps a fill that never finishes from hanging the test; the check on the
  // marker after the loop then fails instead.
  while (!get(jobs.conn(), marker) && calls < 20) {
    ASSERT_TRUE(redis_purge_completed_with_ttl(backend, std::nullopt, now));
    ++calls;
    if (!get(jobs.conn(), marker)) {
      // As long as the fill is unfinished, its position must be stored, so that the next call
      // continues there and does not start again.
      EXPECT_TRUE(get(jobs.conn(), cursor)) << "call " << calls;
    }
  }
  // Had one call been enough, the resuming from a stored cursor would not have been exercised at
  // all.
  EXPECT_GT(calls, 1);
  EXPECT_EQ(get(jobs.conn(), marker), "1");
  // Marker and cursor exclude each other: once the index is complete, the position is deleted.
  EXPECT_EQ(get(jobs.conn(), cursor), std::nullopt);
  for (const Case& c : cases) {
    EXPECT_EQ(!get(jobs.conn(), jobs.key({"archived", c.id})), c.purged_without_window) << c.id;
  }
  // The count is taken before the purge with the same arguments, so it must agree with the number
  // the purge reports, and it drops to 0 afterwards.
  EXPECT_EQ(redis_count_archived_due(backend, 500, now), 1);  // old-no-ttl
  auto window = redis_purge_completed_with_ttl(backend, 500, now);
  ASSERT_TRUE(window) << window.error().display();
  EXPECT_EQ(*window, 1u);
  for (const Case& c : cases) {
    EXPECT_EQ(!get(jobs.conn(), jobs.key({"archived", c.id})), c.purged_with_window) << c.id;
  }
  EXPECT_EQ(redis_count_archived_due(backend, 500, now), 0);
}

TEST(RedisRetention, TheRowCapTrimsTheOldestOfOneNamespaceOnly) {
  TARVOK_REDIS_BACKEND(backend);
  JobWriter jobs(backend);
  for (int i = 0; i < 300; ++i) {
    // The zero-padded ids sort in the same order as the completion times, so a200 is the first one
    // kept whichever of the two orders the index is read in.
    Job job = jobs.live(fmt::format("a{:03}", i), 1, "q", std::string("acme"));
    jobs.archive(job, JobStatus::Complete, 1000 + i);
  }
  // These jobs completed at 0 to 4, before all those of acme, so a trim that looked across
  // namespaces would remove them first.
  for (int i = 0; i < 5; ++i) {
    Job job = jobs.live(fmt::format("b{}", i), 1, "q", std::string("beta"));
    jobs.archive(job, JobStatus::Complete, i);
  }
  auto trimmed = redis_trim_archived_over(backend, std::string("acme"), 100);
  ASSERT_TRUE(trimmed) << trimmed.error().display();
  // The cap is the number of rows to keep: 300 - 100 = 200 are removed, from a000 to a199.
  EXPECT_EQ(*trimmed, 200u);
  const auto left = members(jobs.conn(), archived_namespace_key(backend.key_prefix, std::string("acme")));
  ASSERT_EQ(left.size(), 100u);
  EXPECT_EQ(left.front(), "a200");
  EXPECT_EQ(members(jobs.conn(), archived_namespace_key(backend.key_prefix, std::string("beta"))).size(), 5u);
  // A cap of 0 keeps nothing and empties the namespace.
  EXPECT_EQ(redis_trim_archived_over(backend, std::string("beta"), 0), 5u);
}

TEST(RedisTaskLogs, WriteReadQueryPurgeAndCount) {
  TARVOK_REDIS_BACKEND(backend);
  ASSERT_TRUE(redis_write_task_log(backend, "j1", "t", "info", "one", std::nullopt, std::nullopt));
  // This line differs from the first in the case of its level and in having a namespace, and the
  // queries below use both to tell the two apart.
  ASSERT_TRUE(redis_write_task_log(backend, "j1", "t", "INFO", "two", std::string("x"), std::string("acme")));
  ASSERT_TRUE(redis_write_task_log(backend, "j2", "u", "info", "three", std::nullopt, std::nullopt));

  auto j1 = redis_get_task_logs(backend, "j1", std::nullopt);
  ASSERT_TRUE(j1) << j1.error().display();
  ASSERT_EQ(j1->size(), 2u);
  EXPECT_EQ((*j1)[0].message, "one");
  EXPECT_FALSE((*j1)[1].namespace_);  // lines come back without their namespace
  // The filter still works on the stored namespace, even though the returned lines leave it out.
  EXPECT_EQ(redis_get_task_logs(backend, "j1", std::string("acme"))->size(), 1u);

  const auto messages = [&](std::optional<std::string> task, std::optional<std::string> level, std::int64_t limit,
                            std::optional<std::string> ns) {
    auto lines = redis_query_task_logs(backend, task, level, 0, limit, ns);
    EXPECT_TRUE(lines) << lines.error().display();
    std::vector<std::string> out;
    // After a failed query the list is replaced by an empty one, so the helper returns normally
    // and the comparison in the caller reports the rest.
    for (const LogEntry& line : lines.value_or(std::vector<LogEntry>{})) out.push_back(line.message);
    return out;
  };
  // A limit of 0 asks for no lines, while a negative one means no limit.
  EXPECT_EQ(messages(std::nullopt, std::nullopt, 0, std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(messages(std::nullopt, std::nullopt, -1, std::nullopt).size(), 3u);
  EXPECT_EQ(messages(std::nullopt, std::nullopt, 2, std::nullopt).size(), 2u);
  // The level is matched with its case, so INFO does not answer a query for info and only the
  // first line is left.
  EXPECT_EQ(messages(std::string("t"), std::string("info"), -1, std::nullopt), std::vector<std::string>{"one"});
  EXPECT_EQ(messages(std::nullopt, std::nullopt, -1, std::string("acme")), std::vector<std::string>{"two"});

  // A damaged line is purged and counted; its job index entry stays and the read skips it.
  RedisConnection conn = *checkout_redis_connection(backend);
  const std::string damaged = (*j1)[0].id;
  // Only the document is damaged; its id stays in the indexes, which is how the count and the
  // purge can still reach it.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"log", damaged}), "{not json"}));
  const std::int64_t cutoff = now_ms();
  EXPECT_EQ(redis_count_task_logs_before(backend, cutoff), 3);
  EXPECT_EQ(redis_purge_task_logs(backend, cutoff), 3u);
  EXPECT_EQ(redis_count_task_logs_before(backend, cutoff), 0);
  // Line two of the same job has left the index, so just the damaged id remains here.
  EXPECT_EQ(members(conn, redis_key(backend, {"logs:by_job", "j1"})), std::vector<std::string>{damaged});
  // An index entry without a document is passed over and is not an error, so the read succeeds
  // with no lines.
  EXPECT_EQ(redis_get_task_logs(backend, "j1", std::nullopt)->size(), 0u);
}

}  // namespace
}  // namespace tarvok

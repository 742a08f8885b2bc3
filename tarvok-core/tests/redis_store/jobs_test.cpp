// Job documents and their index moves on the real server.
#include <gtest/gtest.h>

#include <limits>

#include "redis_store/backend_fixture.hpp"
#include "redis_store/job_support.hpp"
#include "storage/redis/backlog.hpp"
#include "storage/redis/claim.hpp"
#include "storage/redis/enqueue.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/clock.hpp"

namespace tarvok {
namespace {

using testing::get;
using testing::members;
using testing::request;
using testing::score;

// A failed enqueue is recorded as a non-fatal failure and yields a default Job, so the test goes
// on with an empty id and its later checks fail too. The error text is only built when the
// expectation fails, which is why reading job.error() there is valid.
Job enqueued(const RedisBackend& backend, EnqueueRequest r) {
  auto job = redis_enqueue(backend, std::move(r));
  EXPECT_TRUE(job) << job.error().display();
  return job ? *job : Job{};
}

TEST(RedisJobMoves, ArchiveRemovesTheLiveFormAndWritesTheArchivedOne) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  const auto key = [&](std::initializer_list<std::string_view> parts) { return redis_key(backend, parts); };

  // A Pending job leaves its queue; without completed_at it is scored at the archive time.
  EnqueueRequest pending = request();
  // The debounce key gives the job one more index entry, so the check on the debounce index below
  // has something to lose.
  pending.debounce_key = "d";
  Job cancelled = enqueued(backend, pending);
  // The new status is set on the caller's copy only. The archive call takes that copy as the
  // document to write and the status being left, here Pending, as a separate argument, so the two
  // must not be mixed up.
  cancelled.status = JobStatus::Cancelled;
  const std::int64_t before = now_ms();
  ASSERT_TRUE(redis_archive_job(backend, conn, cancelled, JobStatus::Pending));
  EXPECT_EQ(get(conn, key({"job", cancelled.id})), std::nullopt);
  EXPECT_EQ(members(conn, key({"queue", "q", "pending"})), std::vector<std::string>{});
  // Status indexes end in the number of the status: 0 is Pending and 1 Running here, and the
  // archived ones use 3 for Failed and 5 for Cancelled.
  EXPECT_EQ(members(conn, key({"jobs:status:0"})), std::vector<std::string>{});
  EXPECT_EQ(members(conn, key({"jobs:all"})), std::vector<std::string>{});
  EXPECT_EQ(members(conn, debounce_index_key(backend.key_prefix, std::nullopt, "d")), std::vector<std::string>{});
  EXPECT_EQ(get(conn, key({"archived", cancelled.id})), encode_job_json(cancelled));
  EXPECT_EQ(members(conn, key({"archived:status:5"})), std::vector<std::string>{cancelled.id});
  // The clock was read before the call, so it is a lower bound for the score. A missing entry
  // becomes 0 and fails the comparison.
  EXPECT_GE(score(conn, key({"archived:all"}), cancelled.id).value_or(0), static_cast<double>(before));
  // Two absent scores would compare equal as well; the check above is what rules that out. The
  // member "-" stands for a job without a namespace.
  EXPECT_EQ(score(conn, key({"archived:by_ns", "-"}), cancelled.id), score(conn, key({"archived:all"}), cancelled.id));

  // A Running job's archive does not touch the pending set (a stray entry stays); its claim goes,
  // and a result TTL that would overflow gets no expiry entry while a small one does.
  struct Case {
    std::optional<std::int64_t> ttl;
    // Expected score in archived:expiry, which is completed_at plus the TTL, or nothing when no
    // entry may exist.
    std::optional<double> expiry;
  };
  // With completed_at at 1000, a TTL of 500 gives the expiry 1500, while the largest 64-bit TTL
  // plus 1000 passes the range and must leave the job without an entry instead of wrapping to a
  // time in the past.
  for (const Case& c : {Case{std::numeric_limits<std::int64_t>::max(), std::nullopt}, Case{500, 1500.0}}) {
    Job done = enqueued(backend, request());
    // This job is never really claimed, so its claim is written by hand to give the archive
    // something to delete.
    ASSERT_TRUE(conn.run_command(RedisCommand{"SET", key({"exec_claim", done.id}), "w:1.2"}));
    done.status = JobStatus::Complete;
    done.completed_at = 1000;
    done.result_ttl_ms = c.ttl;
    // Running is passed although the job was only enqueued. Its pending entry is therefore still
    // there and becomes the stray one that the next check expects to survive.
    ASSERT_TRUE(redis_archive_job(backend, conn, done, JobStatus::Running));
    EXPECT_EQ(score(conn, key({"queue", "q", "pending"}), done.id).has_value(), true);
    EXPECT_EQ(get(conn, key({"exec_claim", done.id})), std::nullopt);
    // completed_at is set this time, so it is the score and the clock plays no part.
    EXPECT_EQ(score(conn, key({"archived:all"}), done.id), 1000.0);
    EXPECT_EQ(score(conn, key({"archived:expiry"}), done.id), c.expiry);
  }
}

TEST(RedisJobMoves, BackToPendingRewritesTheIndexesAndDropsTheClaim) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  Job job = enqueued(backend, request());
  // A real claim first moves the job to Running, so the indexes really hold what the transition
  // below has to undo.
  auto claimed = redis_claim_ready_jobs(backend, "q", now_ms(), std::nullopt, 1);
  ASSERT_TRUE(claimed && claimed->jobs.size() == 1);
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"exec_claim", job.id}), "w:1.2"}));
  Job again = claimed->jobs.front();
  again.status = JobStatus::Pending;
  again.scheduled_at = 77;
  again.priority = 5;
  // The Running argument names the index the job leaves, while the document, the new status index
  // and the queue score come from the changed copy.
  ASSERT_TRUE(redis_save_job_transition(backend, conn, again, JobStatus::Running, true));
  EXPECT_EQ(get(conn, redis_key(backend, {"job", job.id})), encode_job_json(again));
  EXPECT_EQ(members(conn, redis_key(backend, {"jobs:status:0"})), std::vector<std::string>{job.id});
  EXPECT_EQ(members(conn, redis_key(backend, {"jobs:status:1"})), std::vector<std::string>{});
  // The score is 995 * 10^13 + 77, which is above 2^53 and so has no exact double. Redis keeps
  // sorted set scores as doubles, so the expected integer is cast to round the same way; comparing
  // it as an integer would fail.
  EXPECT_EQ(score(conn, redis_key(backend, {"queue", "q", "pending"}), job.id),
            static_cast<double>(pending_score(5, 77)));
  EXPECT_EQ(get(conn, redis_key(backend, {"exec_claim", job.id})), std::nullopt);
}

TEST(RedisJobReads, LiveWinsOverArchivedAndANamespaceFilters) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  Job job = enqueued(backend, request());
  Job old = job;
  old.status = JobStatus::Complete;
  // Both forms now exist under one id and differ in status, so the status of the result tells
  // which of them was read.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"archived", job.id}), encode_job_json(old)}));

  auto found = redis_get_job(backend, job.id, std::nullopt);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->status, JobStatus::Pending);
  EXPECT_EQ((*found)->payload, job.payload);
  // A job in another namespace is reported like an unknown id: the call succeeds and holds no job.
  // Callers have to test both layers, the result and the optional inside it.
  auto elsewhere = redis_get_job(backend, job.id, std::string("acme"));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, std::nullopt);
  auto missing = redis_get_job(backend, "nope", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  // This loader turns the same namespace mismatch into an error, unlike redis_get_job, and its
  // text says no more than that the job was not found.
  auto refused = redis_load_job_in_namespace(backend, conn, job.id, std::string("acme"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "job not found: " + job.id);
  EXPECT_TRUE(redis_load_job_in_namespace(backend, conn, job.id, std::nullopt));

  // Once only the archived form is left it is what a lookup finds.
  ASSERT_TRUE(conn.run_command(RedisCommand{"DEL", redis_key(backend, {"job", job.id})}));
  // The lookup falls back to the archived document, which carries Complete, without any index
  // having been touched.
  found = redis_get_job(backend, job.id, std::nullopt);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->status, JobStatus::Complete);
}

TEST(RedisJobMoves, AUniqueKeyIsReleasedOnlyByItsHolder) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  const std::string key = unique_index_key(backend.key_prefix, std::string("acme"), "u");
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", key, "other"}));
  // The value under the key names its holder. A different value leaves the key alone, yet the call
  // still succeeds, so success does not mean that something was deleted.
  ASSERT_TRUE(redis_delete_if_equals(backend, conn, std::string("acme"), "u", "mine"));
  EXPECT_EQ(get(conn, key), "other");
  ASSERT_TRUE(redis_delete_if_equals(backend, conn, std::string("acme"), "u", "other"));
  EXPECT_EQ(get(conn, key), std::nullopt);
}

TEST(RedisJobMoves, ThePurgeOfAnArchivedJobRemovesItsHistory) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  Job dep = enqueued(backend, request());
  // Depending on another job gives this one a depends_on key, which is part of the history the
  // purge must remove.
  EnqueueRequest r = request("q", {dep.id});
  r.unique_key = "u";
  Job job = enqueued(backend, r);
  // The purge can only release a unique key whose value is this job's id, so the index is set to
  // exactly that.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", unique_index_key(backend.key_prefix, std::nullopt, "u"), job.id}));
  job.status = JobStatus::Failed;
  job.completed_at = 5;
  ASSERT_TRUE(redis_archive_job(backend, conn, job, JobStatus::Pending));
  // Added after the archive, so its absence at the end is the work of the purge and not of the
  // archive step.
  ASSERT_TRUE(conn.run_command(RedisCommand{"RPUSH", redis_key(backend, {"job_errors", job.id}), "e"}));
  ASSERT_TRUE(redis_purge_archived_job(backend, conn, job, true));
  const std::string prefix = backend.key_prefix;
  // The keys do not share one Redis type, job_errors being a list and the unique index a string,
  // so each is read in both ways. A missing key comes back empty from both.
  for (const std::string& gone :
       {redis_key(backend, {"archived", job.id}), redis_key(backend, {"job", job.id, "depends_on"}),
        redis_key(backend, {"job_errors", job.id}), unique_index_key(prefix, std::nullopt, "u")}) {
    EXPECT_EQ(get(conn, gone), std::nullopt) << gone;
    EXPECT_EQ(members(conn, gone), std::vector<std::string>{}) << gone;
  }
  // The dependency is still live and was never archived, so the archived indexes must be
  // completely empty and not merely lack this job.
  for (const char* index : {"archived:status:3", "archived:by_queue:q", "archived:all", "archived:by_ns:-"}) {
    EXPECT_EQ(members(conn, prefix + index), std::vector<std::string>{}) << index;
  }
}

TEST(RedisGuardedArchive, ArchivesAPendingJobAndSkipsOneClaimedMeanwhile) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  // The callback changes the job that the archive call has re-read, not a copy held by the test,
  // so it must set whatever the archived document should say.
  const auto expire = [](Job& job) {
    job.status = JobStatus::Cancelled;
    job.error = "expired before execution";
  };

  Job plain = enqueued(backend, request("a"));
  auto archived = redis_archive_job_if_pending(backend, conn, plain.id, expire);
  // Three outcomes are told apart: an error, success without a job because it was skipped, and
  // success with the archived job.
  ASSERT_TRUE(archived && *archived) << (archived ? "skipped" : archived.error().display());
  EXPECT_EQ((*archived)->status, JobStatus::Cancelled);
  EXPECT_EQ(get(conn, redis_key(backend, {"job", plain.id})), std::nullopt);

  // Another scheduler claims the job between the re-read and the EXEC: the EXEC aborts, the retry
  // sees it Running and leaves it.
  Job raced = enqueued(backend, request("b"));
  int seam_calls = 0;
  archived = redis_archive_job_if_pending(backend, conn, raced.id, expire, [&] {
    // Only the first pass claims the job. The counter also shows how far the retry got: it stays
    // at 1 because the second pass sees Running and stops before the hook.
    if (seam_calls++ == 0) {
      auto other = redis_claim_ready_jobs(backend, "b", now_ms(), std::nullopt, 1);
      // An ASSERT inside a lambda returns from the lambda only, so the test itself goes on and the
      // checks after the call must catch a failed claim.
      ASSERT_TRUE(other && other->jobs.size() == 1);
    }
  });
  ASSERT_TRUE(archived) << archived.error().display();
  EXPECT_EQ(*archived, std::nullopt);
  EXPECT_EQ(seam_calls, 1);
  auto still = redis_get_job(backend, raced.id, std::nullopt);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->status, JobStatus::Running);
  EXPECT_EQ(get(conn, redis_key(backend, {"archived", raced.id})), std::nullopt);
  // The connection carries no WATCH back to the pool: a plain transaction on it commits.
  RedisPipeline tx = RedisPipeline::transaction();
  // This replaces the job document with a plain string, so no step after it may load the job.
  tx.add(RedisCommand{"SET", redis_key(backend, {"job", raced.id}), "x"});
  EXPECT_TRUE(conn.run_pipeline(tx));
}

TEST(RedisSubscriptionBacklog, FollowsADeliveryJobAndIgnoresEveryOtherJob) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  // Reads the server anew on each call, so the same family can be compared before and after a
  // move. The topic itself contains a colon, which the length prefixes in the key keep apart from
  // the separators.
  const auto index = [&](std::string_view family) {
    return members(conn, subscription_key(backend.key_prefix, family, "t:1", "s"));
  };
  EnqueueRequest delivery = request();
  // The link to a subscription is held in the notes JSON; no other field of the request names it.
  delivery.notes = R"({"topic":"t:1","subscription":"s"})";
  Job job = enqueued(backend, delivery);
  EXPECT_EQ(index("sub:pending"), std::vector<std::string>{job.id});
  auto claimed = redis_claim_ready_jobs(backend, "q", now_ms(), std::nullopt, 1);
  ASSERT_TRUE(claimed && claimed->jobs.size() == 1);
  EXPECT_EQ(index("sub:pending"), std::vector<std::string>{});
  EXPECT_EQ(index("sub:running"), std::vector<std::string>{job.id});
  Job dead = claimed->jobs.front();
  // The claimed copy is used because it is the Running form of the job; archiving it as Dead moves
  // its backlog entry from running to dead and does not drop it.
  dead.status = JobStatus::Dead;
  ASSERT_TRUE(redis_archive_job(backend, conn, dead, JobStatus::Running));
  EXPECT_EQ(index("sub:running"), std::vector<std::string>{});
  EXPECT_EQ(index("sub:dead"), std::vector<std::string>{job.id});
  // A dead delivery stays listed until it is forgotten explicitly. The call only queues commands,
  // and nothing changes on the server before the pipeline runs.
  RedisPipeline forget;
  redis_forget_dead_delivery(backend, forget, delivery.notes, job.id);
  ASSERT_TRUE(conn.run_pipeline(forget));
  EXPECT_EQ(index("sub:dead"), std::vector<std::string>{});

  // Origins only come from notes that are an object with both string members.
  for (std::optional<std::string> notes :
       {std::optional<std::string>(), std::optional<std::string>(R"({"topic":"t:1"})"),
        std::optional<std::string>(R"(["t:1","s"])"),
        std::optional<std::string>(R"({"topic":"t:1","subscription":2})")}) {
    EnqueueRequest other = request();
    other.notes = notes;
    // The metadata holds a well-formed origin, so any fallback from the notes to the metadata
    // would show up as a command in the pipeline.
    other.metadata = R"({"topic":"t:1","subscription":"s"})";
    Job plain = enqueued(backend, other);
    RedisPipeline pipeline;
    // Each status has its own backlog move, so all four are tried on one pipeline, which is never
    // run; a single queued command is enough to fail.
    for (JobStatus status : {JobStatus::Pending, JobStatus::Running, JobStatus::Dead, JobStatus::Complete}) {
      subscription_backlog_commands(backend, pipeline, plain, status);
    }
    EXPECT_TRUE(pipeline.empty()) << notes.value_or("(none)");
  }
  // The four jobs were really enqueued and are still Pending, so this also shows that enqueuing
  // added none of them.
  EXPECT_EQ(index("sub:pending"), std::vector<std::string>{});
}

TEST(RedisSubscriptionBacklog, DeletingADeadLetterRemovesItsEntryAndDeadDelivery) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  DeadJobEntry entry;
  entry.id = "dl1";
  // The dead letter and the job it came from have different ids: the dlq keys use dl1, while the
  // backlog set holds job-1.
  entry.original_job_id = "job-1";
  entry.namespace_ = "acme";
  entry.notes = R"({"topic":"t","subscription":"s"})";
  const std::string dead = subscription_key(backend.key_prefix, "sub:dead", "t", "s");
  const std::string by_ns = dead_letter_namespace_key(backend.key_prefix, entry.namespace_);
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"dlq", "dl1"}), "{}"}));
  ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", redis_key(backend, {"dlq:all"}), "1", "dl1"}));
  ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", by_ns, "1", "dl1"}));
  // The second member belongs to another job and must survive, which shows that one member is
  // removed and not the whole set.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SADD", dead, "job-1", "job-2"}));
  RedisPipeline pipeline;
  // The entry supplies what the id alone cannot: the namespace for its index, and the notes and
  // original job id for the dead delivery.
  pipe_delete_dead_entries(backend, pipeline, entry.id, entry);
  ASSERT_TRUE(conn.run_pipeline(pipeline));
  EXPECT_EQ(get(conn, redis_key(backend, {"dlq", "dl1"})), std::nullopt);
  EXPECT_EQ(members(conn, redis_key(backend, {"dlq:all"})), std::vector<std::string>{});
  EXPECT_EQ(members(conn, by_ns), std::vector<std::string>{});
  EXPECT_EQ(members(conn, dead), std::vector<std::string>{"job-2"});
}

TEST(RedisSubscriptionBacklog, ARefusedReindexIsLoggedAndTheClaimStands) {
  TARVOK_REDIS_TEST_KEYS(keys);
  testing::CapturedLog* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  RedisConnection admin = keys.connection();
  // Every key of the job but the backlog indexes.
  const std::string prefix = redis_glob_escape(keys.prefix());
  // The user may run every command, but resetkeys drops its key patterns and only the listed ones
  // are added back. The sub: keys are not among them, so just the backlog write is refused.
  testing::AclUser user(admin, {"+@all", "resetkeys", "~" + prefix + "job*", "~" + prefix + "queue*",
                                "~" + prefix + "claim_scan*", "~" + prefix + "archived*"});
  ASSERT_TRUE(user.ok()) << user.error();
  auto full = open_redis_backend(testing::redis_test_url(), keys.prefix());
  // Both backends share one prefix and so see the same jobs; they differ only in the user they
  // connect as.
  auto limited = open_redis_backend(user.url(), keys.prefix());
  ASSERT_TRUE(full && limited) << (full ? limited.error().display() : full.error().display());
  EnqueueRequest delivery = request();
  delivery.notes = R"({"topic":"t","subscription":"s"})";
  Job job = enqueued(*full, delivery);
  // Empties the log before the claim, since exactly one line is expected below.
  log->take();
  auto claimed = redis_claim_ready_jobs(*limited, "q", now_ms(), std::nullopt, 1);
  ASSERT_TRUE(claimed) << claimed.error().display();
  ASSERT_EQ(claimed->jobs.size(), 1u);
  EXPECT_EQ(claimed->jobs[0].id, job.id);
  auto lines = log->of_target("tarvok_core::storage::redis_backend::pubsub");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogLevel::Warn);
  EXPECT_TRUE(lines[0].second.starts_with("pub/sub backlog reindex failed (metrics only): ")) << lines[0].second;
  // The index is now stale: it lists the job as pending although it has been claimed. That is
  // accepted, as these indexes feed metrics only, and a claim must not fail because of them.
  EXPECT_EQ(members(admin, subscription_key(keys.prefix(), "sub:pending", "t", "s")), std::vector<std::string>{job.id});
}

}  // namespace
}  // namespace tarvok

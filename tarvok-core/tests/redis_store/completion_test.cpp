// Completion, the dependents wake, the dependency lookups and the claim release on the real server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "redis_store/backend_fixture.hpp"
#include "redis_store/job_support.hpp"
#include "storage/redis/claim.hpp"
#include "storage/redis/completion.hpp"
#include "storage/redis/enqueue.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/metrics.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/clock.hpp"

namespace tarvok {
namespace {

using testing::AclUser;
using testing::get;
using testing::members;
using testing::NotifyWatch;
using testing::request;

// The log targets that separate the warnings of the wake from those of the rest of the backend.
constexpr std::string_view kWakeTarget = "tarvok_core::storage::redis_backend::jobs::dependents_wake";
constexpr std::string_view kBackendTarget = "tarvok_core::storage::redis_backend";

// Enqueues one job of `queue` and claims it: a Running job.
Job running_job(const RedisBackend& backend, EnqueueRequest r) {
  // Copied first, because the request is moved into the enqueue and the claim still needs the
  // name.
  const std::string queue = r.queue;
  auto job = redis_enqueue(backend, std::move(r));
  EXPECT_TRUE(job) << job.error().display();
  // Claims under the job's own namespace, as no other would take it. The limit is 1, so the queue
  // must hold no other ready job, or that one could be claimed instead.
  auto claimed = redis_claim_ready_jobs(backend, queue, now_ms(), job ? job->namespace_ : std::nullopt, 1);
  EXPECT_TRUE(claimed && claimed->jobs.size() == 1);
  // The checks above do not stop the test, so a failed claim yields an empty Job instead of
  // reading front() of an empty list.
  return claimed && !claimed->jobs.empty() ? claimed->jobs.front() : Job{};
}

// A failed load and a missing job both give nullopt, so tests that need the job assert on the
// result first.
std::optional<Job> archived(const RedisBackend& backend, const std::string& id) {
  RedisConnection conn = *checkout_redis_connection(backend);
  auto job = redis_load_archived_job(backend, conn, id);
  return job ? *job : std::nullopt;
}

TEST(RedisComplete, ArchivesTheResultAndWakesEachQueueOfPendingDependentsOnce) {
  TARVOK_REDIS_BACKEND(backend);
  testing::CapturedLog* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  // Drops lines logged earlier, so the count of warnings below belongs to this completion.
  log->take();
  RedisConnection conn = *checkout_redis_connection(backend);
  Job parent = running_job(backend, request());
  // Dependents as other operations left them: two Pending in q, one Pending of another namespace in
  // q, one Running, one gone, one that does not decode.
  const auto put = [&](const std::string& id, JobStatus status, std::optional<std::string> ns, std::int64_t at) {
    // Writes nothing but the document. The wake is thus tested on what it reads from the
    // dependents, without the messages an ordinary enqueue would add.
    Job job;
    job.id = id;
    job.queue = "q";
    job.task_name = "t";
    job.status = status;
    job.namespace_ = std::move(ns);
    job.scheduled_at = at;
    ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"job", id}), encode_job_json(job)}));
  };
  // The later time goes first in the set's command, and the message must still carry the earlier
  // one: of 5000 and 3000, 3000 is published.
  put("d5000", JobStatus::Pending, std::nullopt, 5000);
  put("d3000", JobStatus::Pending, std::nullopt, 3000);
  put("acme", JobStatus::Pending, "acme", 4000);
  // Has the earliest time of them all, so a wake that did not look at the status would publish
  // 1000.
  put("running", JobStatus::Running, std::nullopt, 1000);
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"job", "broken"}), "{not json"}));
  ASSERT_TRUE(conn.run_command(RedisCommand{"SADD", redis_key(backend, {"job", parent.id, "dependents"}), "d5000",
                                            "d3000", "acme", "running", "gone", "broken"}));
  // Started after the parent was enqueued and claimed, so what it receives comes from the
  // completion.
  NotifyWatch watch(backend.key_prefix);
  ASSERT_TRUE(watch.ok());

  ASSERT_TRUE(redis_complete_job(backend, parent.id, Bytes{7, 8}, std::nullopt));
  auto done = archived(backend, parent.id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::Complete);
  EXPECT_EQ(done->result, (Bytes{7, 8}));
  EXPECT_TRUE(done->completed_at.has_value());
  EXPECT_EQ(get(conn, redis_key(backend, {"job", parent.id})), std::nullopt);
  EXPECT_EQ(members(conn, redis_key(backend, {"jobs:status:1"})), std::vector<std::string>{});
  // One message per pair of namespace and queue, carrying the earliest scheduled time. The job of
  // acme shares the queue name q but has its own channel.
  const std::vector<std::pair<std::string, std::string>> expected{
      {notify_channel_key(backend.key_prefix, std::nullopt, "q"), "3000"},
      {notify_channel_key(backend.key_prefix, std::string("acme"), "q"), "4000"}};
  EXPECT_EQ(watch.messages(), expected);
  auto lines = log->of_target(kWakeTarget);
  // The single warning is for the document that does not decode. The id without a document is
  // passed over silently, and neither stops the wake of the others.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogLevel::Warn);
  EXPECT_TRUE(lines[0].second.starts_with("push-dispatch: undecodable dependent skipped for wake: "))
      << lines[0].second;
  // The dependency sets outlive the archive move.
  auto dependents = redis_get_dependents(backend, parent.id, std::nullopt);
  ASSERT_TRUE(dependents);
  // Counts all six ids, including the one without a document and the broken one: the lookup
  // returns what the set holds and does not check the jobs.
  EXPECT_EQ(dependents->size(), 6u);

  // A job without dependents publishes nothing.
  Job lonely = running_job(backend, request());
  watch.messages();  // its enqueue's own wake
  ASSERT_TRUE(redis_complete_job(backend, lonely.id, std::nullopt, std::nullopt));
  EXPECT_EQ(watch.messages(), (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(archived(backend, lonely.id)->result, std::nullopt);
}

TEST(RedisComplete, OnlyARunningJobOfTheNamespaceCompletes) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  Job pending = *redis_enqueue(backend, request());
  // A queue of its own for each running job. In q the helper's claim of one job could take the
  // pending one instead.
  Job running = running_job(backend, request("r"));
  Job done = running_job(backend, request("s"));
  ASSERT_TRUE(redis_complete_job(backend, done.id, std::nullopt, std::nullopt));
  EnqueueRequest namespaced = request("n");
  namespaced.namespace_ = "acme";
  Job acme = running_job(backend, namespaced);
  struct Case {
    std::string id;
    std::optional<std::string> ns;
  };
  // In order: not started, already archived, unknown, and a namespace that does not fit, first for
  // a job without one and then for a job of another one.
  const Case cases[] = {{pending.id, std::nullopt},
                        {done.id, std::nullopt},
                        {"missing", std::nullopt},
                        {running.id, std::string("acme")},
                        {acme.id, std::string("other")}};
  for (const Case& c : cases) {
    auto refused = redis_complete_job(backend, c.id, Bytes{1}, c.ns);
    ASSERT_FALSE(refused) << c.id;
    // The same message for each reason, so a caller cannot tell a foreign job from one that does
    // not exist.
    EXPECT_EQ(refused.error().display(), "job not found: " + c.id);
  }
  EXPECT_EQ(redis_get_job(backend, pending.id, std::nullopt)->value().status, JobStatus::Pending);
  EXPECT_EQ(redis_get_job(backend, running.id, std::nullopt)->value().status, JobStatus::Running);
  // The refused call carried a result of its own. That the archived job still has none shows that
  // a second completion does not overwrite the first.
  EXPECT_EQ(archived(backend, done.id)->result, std::nullopt);
  EXPECT_TRUE(redis_complete_job(backend, acme.id, std::nullopt, std::string("acme")));
}

TEST(RedisComplete, ReleasesItsUniqueKeyOnlyWhileTheKeyNamesIt) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  // First the key names the completed job and must go, then it names another and must stay, or the
  // other job would lose its protection against duplicates.
  for (bool held_by_other : {false, true}) {
    EnqueueRequest r = request();
    r.unique_key = "u";
    Job job = running_job(backend, r);
    const std::string key = unique_index_key(backend.key_prefix, std::nullopt, "u");
    const std::string holder = held_by_other ? "another-job" : job.id;
    // Sets the holder by hand, which makes the second round the case where the key has passed to
    // another job before the completion.
    ASSERT_TRUE(conn.run_command(RedisCommand{"SET", key, holder}));
    ASSERT_TRUE(redis_complete_job(backend, job.id, std::nullopt, std::nullopt));
    EXPECT_EQ(get(conn, key), held_by_other ? std::optional<std::string>(holder) : std::nullopt);
  }
}

TEST(RedisComplete, RefusedReadsAndScriptsAfterTheArchiveStillReturnOk) {
  TARVOK_REDIS_TEST_KEYS(keys);
  testing::CapturedLog* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  RedisConnection admin = keys.connection();
  // This user may still archive but is refused MGET and scripts, so the steps after the archive
  // fail while the completion itself goes through.
  AclUser user(admin, {"+@all", "-mget", "-evalsha", "-eval"});
  ASSERT_TRUE(user.ok()) << user.error();
  auto full = open_redis_backend(testing::redis_test_url(), keys.prefix());
  auto limited = open_redis_backend(user.url(), keys.prefix());
  ASSERT_TRUE(full && limited);
  EnqueueRequest r = request();
  r.unique_key = "u";
  // Prepared with the full rights, since claiming runs a script that the limited user may not
  // call.
  Job job = running_job(*full, r);
  // The key and the dependents set give both later steps something to do. Without them there might
  // be nothing to refuse and the warnings could be missing.
  ASSERT_TRUE(admin.run_command(RedisCommand{"SET", unique_index_key(keys.prefix(), std::nullopt, "u"), job.id}));
  ASSERT_TRUE(admin.run_command(RedisCommand{"SADD", keys.key("job:" + job.id + ":dependents"), "x"}));
  log->take();
  auto completed = redis_complete_job(*limited, job.id, std::nullopt, std::nullopt);
  // The job is archived by now, so an error would report a completion that did take place as
  // failed. The two failures go to the log instead.
  ASSERT_TRUE(completed) << completed.error().display();
  EXPECT_EQ(archived(*full, job.id)->status, JobStatus::Complete);
  auto released = log->of_target(kBackendTarget);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].first, LogLevel::Warn);
  EXPECT_TRUE(released[0].second.starts_with("releasing the unique key of completed job " + job.id))
      << released[0].second;
  auto wake = log->of_target(kWakeTarget);
  ASSERT_EQ(wake.size(), 1u);
  EXPECT_TRUE(wake[0].second.starts_with("push-dispatch: reading dependents to wake failed: ")) << wake[0].second;
}

TEST(RedisCompleteBatch, CompletesEveryItemOrNone) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  Job first = running_job(backend, request());
  // Enqueued after first was claimed from the same queue, so the helper could not pick this one by
  // mistake.
  Job waiting = *redis_enqueue(backend, request("q"));
  Job third = running_job(backend, request("r"));

  // The second item is not Running: nothing is written, the first stays Running.
  auto refused = redis_complete_batch(
      backend, {{first.id, "t", Bytes{1}, 10}, {waiting.id, "t", Bytes{2}, 20}, {third.id, "t", Bytes{3}, 30}},
      std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "job not found: " + waiting.id);
  for (const Job& job : {first, third}) {
    EXPECT_EQ(redis_get_job(backend, job.id, std::nullopt)->value().status, JobStatus::Running);
  }
  // No metric of the refused batch may remain either, not even for the items that were Running.
  EXPECT_EQ(redis_get_metrics(backend, std::nullopt, 0, std::nullopt)->size(), 0u);

  // Just the first job gets an execution claim, so the batch handles one with and one without.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"exec_claim", first.id}), "w:1.2"}));
  ASSERT_TRUE(
      redis_complete_batch(backend, {{first.id, "t", Bytes{1}, 10}, {third.id, "t", Bytes{3}, 30}}, std::nullopt));
  EXPECT_EQ(archived(backend, first.id)->result, (Bytes{1}));
  EXPECT_EQ(archived(backend, third.id)->result, (Bytes{3}));
  EXPECT_EQ(get(conn, redis_key(backend, {"exec_claim", first.id})), std::nullopt);
  // The batch shares one command per index: each job leaves its own queue's index for its archive one.
  for (const Job& job : {first, third}) {
    SCOPED_TRACE(job.queue);
    const auto live = members(conn, redis_key(backend, {"jobs:by_queue", job.queue}));
    // Counts the id instead of expecting an empty index, because the waiting job is still live in
    // q.
    EXPECT_EQ(std::count(live.begin(), live.end(), job.id), 0);
    EXPECT_EQ(members(conn, redis_key(backend, {"archived:by_queue", job.queue})), std::vector<std::string>{job.id});
  }
  EXPECT_EQ(members(conn, redis_key(backend, {"jobs:status:1"})), std::vector<std::string>{});
  std::vector<std::string> both{first.id, third.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(members(conn, redis_key(backend, {"archived:all"})), both);
  auto metrics = redis_get_metrics(backend, std::string("t"), 0, std::nullopt);
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->size(), 2u);
  for (const MetricEntry& metric : *metrics) {
    EXPECT_TRUE(metric.succeeded);
    EXPECT_EQ(metric.memory_bytes, 0);
    // The last number of an item is its wall time, 10 for first and 30 for third, so this also
    // catches metrics attached to the wrong job.
    EXPECT_EQ(metric.wall_time_ns, metric.job_id == first.id ? 10 : 30);
  }
  // An empty batch is a success with nothing to do.
  EXPECT_TRUE(redis_complete_batch(backend, {}, std::nullopt));
}

TEST(RedisDependencyLookups, ReadTheSetsOfLiveAndArchivedJobsWithinTheNamespace) {
  TARVOK_REDIS_BACKEND(backend);
  EnqueueRequest parent_request = request();
  parent_request.namespace_ = "acme";
  Job parent = running_job(backend, parent_request);
  EnqueueRequest child_request = request("q", {parent.id});
  child_request.namespace_ = "acme";
  Job child = *redis_enqueue(backend, child_request);
  // From here the parent is archived and the child is live, so the lookups below start from one of
  // each kind.
  ASSERT_TRUE(redis_complete_job(backend, parent.id, std::nullopt, std::nullopt));
  struct Case {
    std::optional<std::string> ns;
    std::vector<std::string> dependents, dependencies;
  };
  // Asking without a namespace sees the jobs of acme, unlike a claim without one. A foreign
  // namespace gets empty lists and no error.
  for (const Case& c : {Case{std::nullopt, {child.id}, {parent.id}}, Case{std::string("acme"), {child.id}, {parent.id}},
                        Case{std::string("other"), {}, {}}}) {
    EXPECT_EQ(redis_get_dependents(backend, parent.id, c.ns), c.dependents) << c.ns.value_or("-");
    EXPECT_EQ(redis_get_dependencies(backend, child.id, c.ns), c.dependencies) << c.ns.value_or("-");
  }
  EXPECT_EQ(redis_get_dependents(backend, "missing", std::nullopt), std::vector<std::string>{});
}

TEST(RedisClaimRelease, DeletesTheClaimOfAJobOfTheNamespace) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  Job job = running_job(backend, request());
  const std::string claim = redis_key(backend, {"exec_claim", job.id});
  const std::string by_time = redis_key(backend, {"exec_claims:by_time"});
  // The claim is written by hand, as the helper's claim names no owner. The index entry is added
  // next, in the same way.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", claim, "w:1.2"}));
  ASSERT_TRUE(conn.run_command(RedisCommand{"ZADD", by_time, "1", job.id}));
  // The job has no namespace, so a call for acme succeeds but leaves the claim in place.
  ASSERT_TRUE(redis_clear_execution_claim(backend, job.id, std::string("acme")));
  EXPECT_EQ(get(conn, claim), "w:1.2");
  ASSERT_TRUE(redis_clear_execution_claim(backend, job.id, std::nullopt));
  EXPECT_EQ(get(conn, claim), std::nullopt);
  // The entry in the index by time goes together with the claim, or the index would name a claim
  // that no longer exists.
  EXPECT_EQ(members(conn, by_time), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvok

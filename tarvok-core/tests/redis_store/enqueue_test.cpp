// The plain and batch enqueues on the real server: dependency rules, what is written, the wakes,
// refused PUBLISH rights and a connection cut before the transaction ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "redis_store/backend_fixture.hpp"
#include "redis_store/job_support.hpp"
#include "storage/redis/enqueue.hpp"
#include "storage/redis/keys.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/tcp_proxy.hpp"
#include "util/clock.hpp"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using testing::AclUser;
using testing::get;
using testing::keys_under;
using testing::members;
using testing::NotifyWatch;
using testing::request;
using testing::score;

// Log target under which the lines about failed wakes are captured. The test of the user without
// PUBLISH filters by it, so a target that no longer matches leaves that test with no lines to
// count.
constexpr std::string_view kBackendTarget = "tarvok_core::storage::redis_backend";

// A job document written by hand, as another operation would have left it.
Job stored_job(std::string id, JobStatus status, std::optional<std::string> ns = std::nullopt) {
  // Builds the value only, nothing is stored here. Fields not set keep the defaults of Job, so the
  // documents differ only in id, status and namespace, which are what the dependency check is
  // tested on.
  Job job;
  job.id = std::move(id);
  job.queue = "q";
  job.task_name = "t";
  job.status = status;
  job.namespace_ = std::move(ns);
  return job;
}

TEST(RedisEnqueue, WritesTheDocumentAndEveryIndex) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  EnqueueRequest r = request("q");
  // Above the 999 at which the score stops, so the document and the score must show different
  // priorities: 1500 is stored, while the pending score is computed from 999.
  r.priority = 1500;
  r.namespace_ = "acme";
  r.debounce_key = "d";
  r.scheduled_at = 1234;
  auto job = redis_enqueue(backend, r);
  ASSERT_TRUE(job) << job.error().display();
  const std::string& id = job->id;
  EXPECT_EQ(job->priority, 1500);  // only the score is clamped
  EXPECT_EQ(get(conn, redis_key(backend, {"job", id})), encode_job_json(*job));
  // The scheduled time is the fixed 1234 and not the clock, which lets the expected score be
  // computed exactly.
  EXPECT_EQ(score(conn, redis_key(backend, {"queue", "q", "pending"}), id),
            static_cast<double>(pending_score(999, 1234)));
  // The creation time is negated, so an ascending read of this sorted set gives the newest job
  // first. The debounce index below keeps it positive.
  EXPECT_EQ(score(conn, redis_key(backend, {"jobs:all"}), id), -static_cast<double>(job->created_at));
  EXPECT_EQ(score(conn, debounce_index_key(backend.key_prefix, r.namespace_, "d"), id),
            static_cast<double>(job->created_at));
  // Status 0 is Pending. The test has stored one job only, so each set must hold exactly this id,
  // which also shows that no stray member was added.
  for (const std::string& set :
       {redis_key(backend, {"jobs:status:0"}), redis_key(backend, {"jobs:by_queue", "q"}),
        redis_key(backend, {"jobs:by_task", "t"}), namespace_index_key(backend.key_prefix, r.namespace_)}) {
    EXPECT_EQ(members(conn, set), std::vector<std::string>{id}) << set;
  }
}

TEST(RedisEnqueue, DependenciesMustBeAbleToCompleteInTheSameNamespace) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  // Writes the bare document under the given key family and touches no index. That is enough for a
  // dependency to be found, and it keeps these jobs out of jobs:status:0, so the count at the end
  // sees enqueued jobs only.
  const auto put = [&](std::string_view family, const Job& job) {
    ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {family, job.id}), encode_job_json(job)}));
  };
  put("job", stored_job("running", JobStatus::Running));
  put("job", stored_job("pending-acme", JobStatus::Pending, "acme"));
  // A Dead document still under the live family: it must be refused for its status, not for the
  // place it is stored in.
  put("job", stored_job("live-dead", JobStatus::Dead));
  put("archived", stored_job("complete", JobStatus::Complete));
  put("archived", stored_job("failed", JobStatus::Failed));
  put("archived", stored_job("dead", JobStatus::Dead));
  put("archived", stored_job("cancelled", JobStatus::Cancelled));
  put("archived", stored_job("complete-acme", JobStatus::Complete, "acme"));
  struct Case {
    std::string dep;
    std::optional<std::string> ns;
    bool accepted;
  };
  // A dependency is accepted when its namespace equals that of the new job and it is still live or
  // archived as Complete. For example "complete" passes from the default namespace but not from
  // "acme". Four rows are accepted, which gives the four pending jobs counted after the loop.
  const Case cases[] = {
      {"running", std::nullopt, true},    {"complete", std::nullopt, true},      {"pending-acme", "acme", true},
      {"complete-acme", "acme", true},    {"pending-acme", std::nullopt, false}, {"complete-acme", "other", false},
      {"complete", "acme", false},        {"failed", std::nullopt, false},       {"dead", std::nullopt, false},
      {"cancelled", std::nullopt, false}, {"live-dead", std::nullopt, false},    {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EnqueueRequest r = request("q", {c.dep});
    r.namespace_ = c.ns;
    auto job = redis_enqueue(backend, r);
    if (c.accepted) {
      ASSERT_TRUE(job) << c.dep << ": " << job.error().display();
      EXPECT_TRUE(job->has_deps);
      // The edge is stored in both directions: the new job lists what it waits for, and the
      // dependency lists who waits for it.
      EXPECT_EQ(members(conn, redis_key(backend, {"job", job->id, "depends_on"})), std::vector<std::string>{c.dep});
      EXPECT_EQ(members(conn, redis_key(backend, {"job", c.dep, "dependents"})), std::vector<std::string>{job->id});
      ASSERT_TRUE(conn.run_command(RedisCommand{"DEL", redis_key(backend, {"job", c.dep, "dependents"})}));
    } else {
      ASSERT_FALSE(job) << c.dep << " in " << c.ns.value_or("(default)");
      EXPECT_TRUE(job.error().is<core_error::DependencyNotFound>());
      // A missing job, a dead one and one of another namespace all give this same text, so the
      // message does not reveal that an id exists in another namespace.
      EXPECT_EQ(job.error().display(), "dependency not found: dependency not found or already dead/cancelled");
    }
  }
  // Nothing of a refused job was written.
  EXPECT_EQ(members(conn, redis_key(backend, {"jobs:status:0"})).size(), 4u);
}

TEST(RedisEnqueueBatch, PublishesOneWakePerDueGroupAndOnePerLaterTime) {
  TARVOK_REDIS_BACKEND(backend);
  // Must be subscribed before the first enqueue: Redis does not keep published messages for later
  // subscribers.
  NotifyWatch watch(backend.key_prefix);
  ASSERT_TRUE(watch.ok());
  const std::string q = notify_channel_key(backend.key_prefix, std::nullopt, "q");

  // Three jobs due now: one wake.
  auto three = redis_enqueue_batch(backend, {request(), request(), request()});
  ASSERT_TRUE(three) << three.error().display();
  ASSERT_EQ(three->size(), 3u);
  // Returns only after a quiet spell, so a surplus second wake would be collected too. It also
  // drains the subscription, so the later call sees the mixed batch alone.
  auto messages = watch.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, q);

  // Due now, due earlier, and three later times (one twice): one wake for the due ones, one per
  // later time, ascending; another namespace has its own channel.
  const std::int64_t now = now_ms();
  std::vector<EnqueueRequest> mixed;
  // The times are out of order on purpose. Both past ones share a wake that carries the earlier
  // time, now - 5000, and now + 30000 occurs twice but is published once, so these six jobs give
  // four messages.
  for (std::int64_t at : {now - 5000, now - 1, now + 60000, now + 30000, now + 90000, now + 30000}) {
    mixed.push_back(request());
    mixed.back().scheduled_at = at;
  }
  mixed.push_back(request());
  mixed.back().namespace_ = "acme";
  mixed.back().scheduled_at = now - 7;
  ASSERT_TRUE(redis_enqueue_batch(backend, std::move(mixed)));
  const std::string acme = notify_channel_key(backend.key_prefix, std::string("acme"), "q");
  // Seven jobs, five messages. The comparison is of whole vectors, so the order counts too: the
  // default namespace's wakes come first, by time, then the one of "acme".
  const std::vector<std::pair<std::string, std::string>> expected{{q, fmt::format("{}", now - 5000)},
                                                                  {q, fmt::format("{}", now + 30000)},
                                                                  {q, fmt::format("{}", now + 60000)},
                                                                  {q, fmt::format("{}", now + 90000)},
                                                                  {acme, fmt::format("{}", now - 7)}};
  EXPECT_EQ(watch.messages(), expected);
}

TEST(RedisEnqueueBatch, AJobMayWaitForAnotherJobOfTheSameBatchInItsNamespace) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  // The batch's own jobs are not stored yet: they are known from the batch, not read.
  const BatchNamespaces batch{{"first", std::nullopt}, {"acme-job", std::string("acme")}};
  EXPECT_TRUE(redis_check_dependency(backend, conn, {"first"}, std::nullopt, &batch));
  EXPECT_TRUE(redis_check_dependency(backend, conn, {"acme-job"}, std::string("acme"), &batch));
  // The same two ids with their namespaces swapped. Being part of the batch is not enough, the
  // namespace must match as it must for a stored job.
  for (const auto& [dep, ns] :
       {std::pair<std::string, std::optional<std::string>>{"first", std::string("acme")}, {"acme-job", std::nullopt}}) {
    auto refused = redis_check_dependency(backend, conn, {dep}, ns, &batch);
    ASSERT_FALSE(refused) << dep;
    EXPECT_TRUE(refused.error().is<core_error::DependencyNotFound>());
  }
  // Without the batch the id is looked up, and nothing holds it.
  EXPECT_FALSE(redis_check_dependency(backend, conn, {"first"}, std::nullopt, nullptr));
}

TEST(RedisEnqueue, AUserWithoutPublishStillEnqueuesAndIsWarnedOnce) {
  TARVOK_REDIS_TEST_KEYS(keys);
  testing::CapturedLog* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  RedisConnection admin = keys.connection();
  // ACL rules apply from left to right: everything is granted, then PUBLISH alone is taken away.
  // The writes of an enqueue are therefore allowed and just its wake is refused.
  AclUser user(admin, {"+@all", "-publish"});
  ASSERT_TRUE(user.ok()) << user.error();
  auto backend = open_redis_backend(user.url(), keys.prefix());
  ASSERT_TRUE(backend) << backend.error().display();
  // Drops what was logged while the backend was opened, so that the lines read below come from the
  // two enqueues.
  log->take();
  auto one = redis_enqueue(*backend, request());
  ASSERT_TRUE(one) << one.error().display();
  // Queues "q" and "r" have separate channels, so this call has two wakes to publish. With the
  // single job before it, three jobs must be stored.
  auto batch = redis_enqueue_batch(*backend, {request(), request("r")});
  ASSERT_TRUE(batch) << batch.error().display();
  EXPECT_EQ(members(admin, keys.key("jobs:status:0")).size(), 3u);
  EXPECT_EQ(get(admin, keys.key("job:" + one->id)), encode_job_json(*one));
  auto lines = log->of_target(kBackendTarget);
  std::erase_if(lines, [](const auto& l) { return !l.second.starts_with("push-dispatch: enqueue wake"); });
  // Two lines for two calls, although three wakes were refused: the first is a warning and the
  // repeat drops to debug, so a lasting lack of rights does not flood the log.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, LogLevel::Warn);
  EXPECT_EQ(lines[1].first, LogLevel::Debug);
}

TEST(RedisEnqueue, ACommandFailingInsideTheTransactionIsAnError) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  // A plain string where the enqueue expects a set. Redis checks the type only when the queued
  // command runs, so the transaction is accepted and the WRONGTYPE error sits inside the reply to
  // EXEC, where the enqueue has to look for it.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"jobs:by_task", "t"}), "not a set"}));
  auto job = redis_enqueue(backend, request());
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().display().starts_with("redis error: WRONGTYPE")) << job.error().display();
}

TEST(RedisEnqueueBatch, ACutBeforeTheExecReachesTheServerStoresNothing) {
  TARVOK_REDIS_TEST_KEYS(keys);
  auto info = parse_redis_url(testing::redis_test_url());
  ASSERT_TRUE(info);
  testing::TcpProxy proxy(info->host, info->port);
  auto backend = open_redis_backend(testing::redis_url_through(proxy), keys.prefix());
  ASSERT_TRUE(backend) << backend.error().display();
  // EXEC as it goes over the wire: an array of one bulk string of four bytes. Holding from there
  // lets the queued commands through but not the one that commits them.
  proxy.hold_from("*1\r\n$4\r\nEXEC\r\n");
  // The call blocks until EXEC is answered, so it runs on another thread while this one waits for
  // the hold and cuts the connection.
  auto enqueued = std::async(std::launch::async, [&] {
    return redis_enqueue_batch(*backend, {request(), request(), request("r")});
  });
  // The deadline turns a batch that never sends EXEC into a failed assertion instead of an endless
  // wait.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!proxy.holding() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(proxy.holding());
  // The server loses the client with its MULTI still open and discards the queued commands.
  proxy.cut();
  auto jobs = enqueued.get();
  ASSERT_FALSE(jobs);
  EXPECT_TRUE(jobs.error().is<core_error::Redis>()) << jobs.error().display();
  RedisConnection admin = keys.connection();
  std::vector<std::string> left = keys_under(admin, keys.prefix());
  // These markers belong to no job, so they are taken off the list whether present or not. Any
  // other key still there, even a single index entry, means that part of the batch was stored.
  for (const char* marker : {"jobs:by_ns:backfilled", "archived:by_created:backfilled", "queues:names:backfilled",
                             "archived:by_ns:backfilled"}) {
    std::erase(left, keys.key(marker));
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvok

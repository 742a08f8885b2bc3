#pragma once
// What the Redis job tests share: a pattern subscription that records every wake PUBLISHed under a
// test's prefix, direct reads of the keys the job operations write, and jobs written straight as
// documents with their indexes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "redis_client/connection.hpp"
#include "storage/redis/backend.hpp"
#include "storage/redis/enqueue.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/redis_test_keys.hpp"

namespace tarvok::testing {

// Subscribed (PSUBSCRIBE <prefix>notify:*) once constructed; ok() tells whether that worked.
class NotifyWatch {
 public:
  explicit NotifyWatch(const std::string& prefix);
  bool ok() const { return client_.has_value(); }
  // The (channel, message) pairs that arrived so far, waiting until none came for `quiet`.
  std::vector<std::pair<std::string, std::string>> messages(
      std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

 private:
  std::optional<RedisClient> client_;
};

// Direct reads on the test's server.
std::vector<std::string> members(RedisConnection& conn, const std::string& key);  // SMEMBERS or ZRANGE, sorted
std::optional<std::string> get(RedisConnection& conn, const std::string& key);
std::optional<double> score(RedisConnection& conn, const std::string& key, const std::string& member);
// Every key under the prefix, sorted.
std::vector<std::string> keys_under(RedisConnection& conn, const std::string& prefix);

// Jobs written straight as documents with their indexes, so a test chooses every field.
class JobWriter {
 public:
  explicit JobWriter(const RedisBackend& backend) : backend_(backend), conn_(*checkout_redis_connection(backend)) {}

  // A live Pending job of queue `queue`, created at `created_at`, with payload and result.
  Job live(std::string id, std::int64_t created_at, std::string queue = "q",
           std::optional<std::string> ns = std::nullopt) {
    EnqueueRequest r = request(queue);
    r.namespace_ = std::move(ns);
    Job job = *redis_enqueue(backend_, std::move(r));
    Job renamed = job;
    renamed.id = std::move(id);
    renamed.created_at = created_at;
    renamed.result = Bytes{9};
    archive_then_forget(job);
    rewrite_live(renamed);
    return renamed;
  }

  // A live job moved to `status` (its status sets follow; the document says `document_status`).
  void set_live_status(Job& job, JobStatus status, std::optional<JobStatus> document_status = std::nullopt) {
    const JobStatus old = job.status;
    job.status = document_status.value_or(status);
    RedisPipeline tx = RedisPipeline::transaction();
    tx.add_ignored(RedisCommand{"SET", key({"job", job.id}), encode_job_json(job)});
    tx.add_ignored(RedisCommand{"SMOVE", status_key("jobs:status", old), status_key("jobs:status", status), job.id});
    if (status != JobStatus::Pending)
      tx.add_ignored(RedisCommand{"ZREM", key({"queue", job.queue, "pending"}), job.id});
    ASSERT_TRUE(conn_.run_pipeline(tx));
    job.status = status;
  }

  // Archives the live job as `status`, finished at `completed_at`.
  void archive(Job& job, JobStatus status, std::optional<std::int64_t> completed_at) {
    const JobStatus old = job.status;
    job.status = status;
    job.completed_at = completed_at;
    ASSERT_TRUE(redis_archive_job(backend_, conn_, job, old));
  }

  RedisConnection& conn() { return conn_; }
  std::string key(std::initializer_list<std::string_view> parts) const { return redis_key(backend_, parts); }

 private:
  std::string status_key(std::string_view family, JobStatus status) const {
    return key({family, std::to_string(job_status_code(status))});
  }
  void archive_then_forget(const Job& job) {
    Job gone = job;
    gone.status = JobStatus::Cancelled;
    ASSERT_TRUE(redis_archive_job(backend_, conn_, gone, JobStatus::Pending));
    ASSERT_TRUE(redis_purge_archived_job(backend_, conn_, gone, true));
  }
  void rewrite_live(const Job& job) {
    RedisPipeline tx = RedisPipeline::transaction();
    tx.add_ignored(RedisCommand{"SET", key({"job", job.id}), encode_job_json(job)});
    tx.add_ignored(RedisCommand{"SADD", status_key("jobs:status", JobStatus::Pending), job.id});
    tx.add_ignored(RedisCommand{"ZADD", key({"queue", job.queue, "pending"})}.arg(std::int64_t{1}).arg(job.id));
    tx.add_ignored(RedisCommand{"SADD", key({"jobs:by_queue", job.queue}), job.id});
    tx.add_ignored(RedisCommand{"SADD", key({"jobs:by_task", job.task_name}), job.id});
    tx.add_ignored(RedisCommand{"SADD", namespace_index_key(backend_.key_prefix, job.namespace_), job.id});
    tx.add_ignored(RedisCommand{"ZADD", key({"jobs:all"})}.arg(-job.created_at).arg(job.id));
    ASSERT_TRUE(conn_.run_pipeline(tx));
  }

  const RedisBackend& backend_;
  RedisConnection conn_;
};

}  // namespace tarvok::testing

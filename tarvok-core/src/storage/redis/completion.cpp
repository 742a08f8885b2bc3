#include "storage/redis/completion.hpp"

#include <map>
#include <utility>

#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/metrics.hpp"
#include "storage/redis/push.hpp"
#include "storage/redis/records.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kLogTarget = "tarvok_core::storage::redis_backend";
constexpr std::string_view kWakeTarget = "tarvok_core::storage::redis_backend::jobs::dependents_wake";

Result<std::vector<std::string>> ids_of(const RedisReply& reply) {
  if (reply.kind != RedisReplyKind::Array) {
    return std::unexpected(core_error::Redis{"SMEMBERS answered an unexpected reply"});
  }
  std::vector<std::string> ids;
  ids.reserve(reply.elements.size());
  for (const RedisReply& element : reply.elements) {
    if (element.as_text() == nullptr)
      return std::unexpected(core_error::Redis{"SMEMBERS answered an unexpected reply"});
    ids.push_back(element.text);
  }
  return ids;
}

// The completed form of a job that must be Running.
Result<Job> completed(Job job, const std::optional<Bytes>& result, std::int64_t now) {
  if (job.status != JobStatus::Running) return std::unexpected(core_error::JobNotFound{job.id});
  job.status = JobStatus::Complete;
  job.completed_at = now;
  job.result = result;
  return job;
}

void release_unique_key(const RedisBackend& backend, RedisConnection& conn, const Job& job) {
  if (!job.unique_key) return;
  if (auto released = redis_delete_if_equals(backend, conn, job.namespace_, *job.unique_key, job.id); !released) {
    logf(LogLevel::Warn, kLogTarget, "releasing the unique key of completed job {} failed: {}", job.id,
         released.error().display());
  }
}

// One PUBLISH per (namespace, queue) of the pending dependents, with their earliest due time.
void wake_dependents(const RedisBackend& backend, RedisConnection& conn, const std::vector<std::string>& dependents) {
  if (dependents.empty()) return;
  RedisCommand mget{"MGET"};
  for (const std::string& key : job_key_list(backend.key_prefix, dependents)) mget.arg(key);
  auto docs = conn.run_command(mget);
  if (!docs) {
    logf(LogLevel::Warn, kWakeTarget, "push-dispatch: reading dependents to wake failed: {}", docs.error().display());
    return;
  }
  std::map<QueueChannel, std::int64_t> earliest;
  for (const RedisReply& doc : docs->elements) {
    if (doc.as_text() == nullptr) continue;  // archived or deleted meanwhile
    auto job = decode_job(doc.text);
    if (!job) {
      logf(LogLevel::Warn, kWakeTarget, "push-dispatch: undecodable dependent skipped for wake: {}",
           CoreError(std::move(job.error())).display());
      continue;
    }
    if (job->status != JobStatus::Pending) continue;
    auto [at, fresh] = earliest.try_emplace(QueueChannel{job->namespace_, job->queue}, job->scheduled_at);
    if (!fresh && job->scheduled_at < at->second) at->second = job->scheduled_at;
  }
  if (earliest.empty()) return;
  RedisPipeline wakes;
  for (const auto& [channel, at] : earliest) {
    wakes.add_ignored(
        RedisCommand{"PUBLISH", notify_channel_key(backend.key_prefix, channel.namespace_, channel.queue)}.arg(at));
  }
  if (auto sent = log_wake_publish_refused(backend, wakes, conn); !sent) {
    logf(LogLevel::Warn, kWakeTarget, "push-dispatch: dependent wake PUBLISH failed: {}", sent.error().display());
  }
}

Result<std::vector<std::string>> dependency_set(const RedisBackend& backend, const std::string& job_id,
                                                const std::optional<std::string>& ns, std::string_view which) {
  if (ns && !TRY(redis_get_job(backend, job_id, ns))) return std::vector<std::string>();
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  return ids_of(TRY(conn.run_command(RedisCommand{"SMEMBERS", redis_key(backend, {"job", job_id, which})})));
}

}  // namespace

Result<void> redis_complete_job(const RedisBackend& backend, const std::string& job_id,
                                const std::optional<Bytes>& result, const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  Job job = TRY(completed(TRY(redis_load_job_in_namespace(backend, conn, job_id, ns)), result, now_ms()));
  const std::string json = encode_job_json(job);
  RedisPipeline tx = RedisPipeline::transaction();
  archive_job_commands(backend, tx, job, JobStatus::Running, json);
  tx.add(RedisCommand{"SMEMBERS", redis_key(backend, {"job", job.id, "dependents"})});
  auto replies = TRY(conn.run_pipeline(tx));
  release_unique_key(backend, conn, job);
  auto dependents = replies.size() == 1
                        ? ids_of(replies.front())
                        : std::unexpected(CoreError(core_error::Redis{"EXEC answered an unexpected reply"}));
  if (!dependents) {
    logf(LogLevel::Warn, kWakeTarget, "push-dispatch: reading dependents to wake failed: {}",
         dependents.error().display());
    return {};
  }
  wake_dependents(backend, conn, *dependents);
  return {};
}

Result<void> redis_complete_batch(const RedisBackend& backend, const std::vector<BatchCompletion>& items,
                                  const std::optional<std::string>& ns) {
  if (items.empty()) return {};
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::int64_t now = now_ms();
  std::vector<Job> jobs;
  jobs.reserve(items.size());
  for (const BatchCompletion& item : items) {
    jobs.push_back(TRY(completed(TRY(redis_load_job_in_namespace(backend, conn, item.job_id, ns)), item.result, now)));
  }
  RedisPipeline tx = RedisPipeline::transaction();
  for (const Job& job : jobs) {
    archive_job_commands(backend, tx, job, JobStatus::Running, encode_job_json(job));
    tx.add(RedisCommand{"SMEMBERS", redis_key(backend, {"job", job.id, "dependents"})});
  }
  auto replies = TRY(conn.run_pipeline(tx));
  std::vector<std::string> dependents;
  for (const RedisReply& reply : replies) {
    if (auto ids = ids_of(reply)) dependents.insert(dependents.end(), ids->begin(), ids->end());
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    release_unique_key(backend, conn, jobs[i]);
    if (auto recorded = redis_record_metric(backend, items[i].task_name, jobs[i].id, items[i].wall_time_ns, 0, true,
                                            jobs[i].namespace_);
        !recorded) {
      logf(LogLevel::Warn, kLogTarget, "recording the metric of completed job {} failed: {}", jobs[i].id,
           recorded.error().display());
    }
  }
  wake_dependents(backend, conn, dependents);
  return {};
}

Result<std::vector<std::string>> redis_get_dependents(const RedisBackend& backend, const std::string& job_id,
                                                      const std::optional<std::string>& ns) {
  return dependency_set(backend, job_id, ns, "dependents");
}

Result<std::vector<std::string>> redis_get_dependencies(const RedisBackend& backend, const std::string& job_id,
                                                        const std::optional<std::string>& ns) {
  return dependency_set(backend, job_id, ns, "depends_on");
}

Result<void> redis_clear_execution_claim(const RedisBackend& backend, const std::string& job_id,
                                         const std::optional<std::string>& ns) {
  if (ns && !TRY(redis_get_job(backend, job_id, ns))) return {};
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  RedisPipeline pipeline;
  pipeline.add_ignored(RedisCommand{"DEL", redis_key(backend, {"exec_claim", job_id})});
  pipeline.add_ignored(RedisCommand{"ZREM", redis_key(backend, {"exec_claims:by_time"}), job_id});
  TRY(conn.run_pipeline(pipeline));
  return {};
}

}  // namespace tarvok

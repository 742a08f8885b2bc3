/*
 * Queues the commands that move a delivery job between its subscription's pending, running and
 * dead indexes. The subscription comes from the job's notes, and without one nothing is queued.
 * Most functions here just append to the caller's pipeline, which the caller must run;
 * redis_reindex_subscription_backlog builds and sends its own.
 */
#include "storage/redis/backlog.hpp"

#include "storage/enqueue_helpers.hpp"
#include "storage/redis/keys.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kPubsubTarget = "tarvok_core::storage::redis_backend::pubsub";

}  // namespace

void subscription_backlog_commands(const RedisBackend& backend, RedisPipeline& pipeline, const Job& job,
                                   JobStatus status) {
  const auto origin = topic_origin_from_notes(job.notes);
  if (!origin) return;
  const std::string pending = subscription_key(backend.key_prefix, "sub:pending", origin->topic, origin->subscription);
  const std::string running = subscription_key(backend.key_prefix, "sub:running", origin->topic, origin->subscription);
  // Each case removes the job from the indexes it may have been in without checking where it was;
  // removing an absent member does nothing. No case takes a job out of sub:dead: that is left to
  // redis_forget_dead_delivery.
  switch (status) {
    case JobStatus::Pending:
      pipeline.add_ignored(RedisCommand{"SREM", running, job.id});
      // The creation time is the score, so a job that returns to pending gets its old place by age
      // back, not one at the end.
      pipeline.add_ignored(RedisCommand{"ZADD", pending}.arg(job.created_at).arg(job.id));
      return;
    case JobStatus::Running:
      pipeline.add_ignored(RedisCommand{"ZREM", pending, job.id});
      pipeline.add_ignored(RedisCommand{"SADD", running, job.id});
      return;
    case JobStatus::Dead:
      pipeline.add_ignored(RedisCommand{"ZREM", pending, job.id});
      pipeline.add_ignored(RedisCommand{"SREM", running, job.id});
      pipeline.add_ignored(RedisCommand{
          "SADD", subscription_key(backend.key_prefix, "sub:dead", origin->topic, origin->subscription), job.id});
      return;
    case JobStatus::Complete:
    case JobStatus::Failed:
    case JobStatus::Cancelled:
      pipeline.add_ignored(RedisCommand{"ZREM", pending, job.id});
      pipeline.add_ignored(RedisCommand{"SREM", running, job.id});
      return;
  }
}

void redis_forget_dead_delivery(const RedisBackend& backend, RedisPipeline& pipeline,
                                const std::optional<std::string>& notes, std::string_view job_id) {
  const auto origin = topic_origin_from_notes(notes);
  if (!origin) return;
  pipeline.add_ignored(RedisCommand{
      "SREM", subscription_key(backend.key_prefix, "sub:dead", origin->topic, origin->subscription), job_id});
}

void redis_reindex_subscription_backlog(const RedisBackend& backend, RedisConnection& conn, const Job& job,
                                        JobStatus status) {
  RedisPipeline pipeline;
  subscription_backlog_commands(backend, pipeline, job, status);
  // An empty pipeline means the job is no delivery, which spares a round trip to the server.
  if (pipeline.empty()) return;
  if (auto sent = conn.run_pipeline(pipeline); !sent) {
    logf(LogLevel::Warn, kPubsubTarget, "pub/sub backlog reindex failed (metrics only): {}", sent.error().display());
  }
}

void pipe_delete_dead_entries(const RedisBackend& backend, RedisPipeline& pipeline, std::string_view entry_id,
                              const DeadJobEntry& entry) {
  pipeline.add_ignored(RedisCommand{"DEL", redis_key(backend, {"dlq", entry_id})});
  pipeline.add_ignored(RedisCommand{"ZREM", redis_key(backend, {"dlq:all"}), entry_id});
  pipeline.add_ignored(RedisCommand{"ZREM", dead_letter_namespace_key(backend.key_prefix, entry.namespace_), entry_id});
  // The dead index holds job ids, not dead-letter ids, so the entry's original job id is passed
  // here while the removals above use `entry_id`.
  redis_forget_dead_delivery(backend, pipeline, entry.notes, entry.original_job_id);
}

}  // namespace tarvok

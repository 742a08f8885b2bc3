#pragma once
// The backlog indexes of fan-out subscriptions: which delivery jobs of each subscription are
// pending (sub:pending:<t>:<s>, by created_at), running (sub:running:<t>:<s>) or dead
// (sub:dead:<t>:<s>). A delivery job is one whose notes name a topic and a subscription. The job
// operations append these commands to their own pipelines so an index changes in the same exchange
// as the job; the indexes only feed statistics, so keeping them never fails a job operation.
#include "storage/redis/backend_only.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "job/job.hpp"
#include "job/job_error.hpp"
#include "redis_client/command.hpp"
#include "redis_client/connection.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// Appends, reply-ignored, the index moves of a delivery job entering `status`; nothing for a job
// that is not a delivery.
void subscription_backlog_commands(const RedisBackend& backend, RedisPipeline& pipeline, const Job& job,
                                   JobStatus status);

// Appends, reply-ignored, the removal of `job_id` from its subscription's dead index (nothing when
// `notes` name no subscription).
void redis_forget_dead_delivery(const RedisBackend& backend, RedisPipeline& pipeline,
                                const std::optional<std::string>& notes, std::string_view job_id);

// Runs the backlog commands of one job at once; a failure is logged at warning, never returned.
void redis_reindex_subscription_backlog(const RedisBackend& backend, RedisConnection& conn, const Job& job,
                                        JobStatus status);

// Appends, reply-ignored, the removal of a dead letter: dlq:<id>, its dlq:all and dlq:by_ns:<seg>
// entries, and its job's place in the subscription's dead index.
void pipe_delete_dead_entries(const RedisBackend& backend, RedisPipeline& pipeline, std::string_view entry_id,
                              const DeadJobEntry& entry);

}  // namespace tarvok

#pragma once
// Two append-only histories on Redis: one metric per finished attempt (metric:<id>, indexed by
// recorded_at in metrics:all and metrics:by_task:<task>) and one replay entry per replay
// (replay:<id>, listed in recording order in replay:by_original:<job>). The writes are plain
// pipelines: a failure midway can leave a document without its index entries, and the readers
// skip index entries whose document is gone.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/task_records.hpp"
#include "redis_client/command.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// The writes of one metric (recorded now), gathered into the caller's batch of writes.
void metric_commands(const RedisBackend& backend, RedisCommandGroups& writes, const std::string& task_name,
                     const std::string& job_id, std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                     const std::optional<std::string>& ns);

Result<void> redis_record_metric(const RedisBackend& backend, const std::string& task_name, const std::string& job_id,
                                 std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                                 const std::optional<std::string>& ns);

// Metrics recorded at or after `since_ms` (of the task when given; of the namespace when given,
// entries without one excluded), newest first. A document that does not decode is the Json error.
Result<std::vector<MetricEntry>> redis_get_metrics(const RedisBackend& backend,
                                                   const std::optional<std::string>& task_name, std::int64_t since_ms,
                                                   const std::optional<std::string>& ns);

// Removes the metrics recorded at or before `cutoff_ms`, 500 at a time, undecodable ones too; the
// number removed.
Result<std::uint64_t> redis_purge_metrics(const RedisBackend& backend, std::int64_t cutoff_ms);

// How many metrics redis_purge_metrics(cutoff_ms) would remove.
Result<std::uint64_t> redis_count_metrics_before(const RedisBackend& backend, std::int64_t cutoff_ms);

Result<void> redis_record_replay(const RedisBackend& backend, const std::string& original_job_id,
                                 const std::string& replay_job_id, const std::optional<Bytes>& original_result,
                                 const std::optional<Bytes>& replay_result,
                                 const std::optional<std::string>& original_error,
                                 const std::optional<std::string>& replay_error);

// The replays of `original_job_id`, newest first.
Result<std::vector<ReplayHistoryEntry>> redis_get_replay_history(const RedisBackend& backend,
                                                                 const std::string& original_job_id);

}  // namespace tarvok

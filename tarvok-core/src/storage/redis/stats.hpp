#pragma once
// Job counts on Redis. Without a namespace every count is a set cardinality on the server (the
// finished counts read the archived status sets only). With a namespace the live jobs are counted
// from the documents of jobs:by_ns:<seg>, by the status the document holds, and the archived ones
// on the server, by intersecting archived:by_ns:<seg> (filled first on a keyspace older than it)
// with the archived status and queue sets, which an archive move writes with the document; no
// history document is loaded. The commands of one call do not form a transaction.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

Result<QueueStats> redis_stats(const RedisBackend& backend, const std::optional<std::string>& ns);
Result<QueueStats> redis_stats_by_queue(const RedisBackend& backend, const std::string& queue,
                                        const std::optional<std::string>& ns);
// Every queue of queues:names that has an index set (jobs:by_queue:<q> or archived:by_queue:<q>)
// or, with a namespace, a job of the namespace.
Result<std::unordered_map<std::string, QueueStats>> redis_stats_all_queues(const RedisBackend& backend,
                                                                           const std::optional<std::string>& ns);

// One SINTERCARD each, no document loaded.
Result<std::int64_t> redis_count_pending_by_queue(const RedisBackend& backend, const std::string& queue);
// Live jobs of the namespace (absent = the default namespace, not every namespace) in `status`.
Result<std::int64_t> redis_count_in_namespace(const RedisBackend& backend, const std::optional<std::string>& ns,
                                              JobStatus status);
// Running jobs of the task; with a namespace only the task's running documents are loaded.
Result<std::int64_t> redis_count_running_by_task(const RedisBackend& backend, const std::string& task_name,
                                                 const std::optional<std::string>& ns);
// Running jobs of the queue; with a namespace only the running documents of the namespace's queue
// are loaded; no archived set is read.
Result<std::int64_t> redis_count_running_in_queue(const RedisBackend& backend, const std::string& queue,
                                                  const std::optional<std::string>& ns);

}  // namespace tarvok

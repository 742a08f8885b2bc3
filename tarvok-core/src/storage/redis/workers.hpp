#pragma once
// The worker registry on Redis: the hash worker:<id> per registered worker and the set
// workers:all of their ids. Registration, heartbeat and removal are plain pipelines; the drain
// request is a WATCH/MULTI/EXEC transaction and the reap deletes through a script that reads the
// heartbeat again, so neither acts on a hash that changed after it was read.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "storage/admin_records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// Writes last_heartbeat and started_at `now`, status "active", queues, threads and every optional
// field the record carries (the namespace as its segment); a field it leaves out keeps what an
// earlier registration stored, or stays absent. Adds the id to workers:all.
Result<void> redis_register_worker(const RedisBackend& backend, const WorkerRecord& worker, std::int64_t now);
Result<void> redis_unregister_worker(const RedisBackend& backend, const std::string& worker_id);
// Refreshes last_heartbeat and resource_health (empty when none). Nullopt when the hash has no
// status (the worker is not registered), else whether it is "draining".
Result<std::optional<bool>> redis_worker_heartbeat(const RedisBackend& backend, const std::string& worker_id,
                                                   const std::optional<std::string>& resource_health, std::int64_t now);
// Whatever the worker's namespace (an unregistered id gets a hash holding only the status).
Result<void> redis_set_worker_status(const RedisBackend& backend, const std::string& worker_id, bool draining);
// True when the worker exists in that namespace and is now marked "draining"; retried while other
// writers keep changing the hash between the check and the write.
Result<bool> redis_request_worker_drain(const RedisBackend& backend, const std::string& worker_id,
                                        const std::optional<std::string>& ns);
// The workers of the namespace (a hash without a namespace field counts as the default one), in
// the set's order; the records carry the caller's namespace.
Result<std::vector<WorkerRecord>> redis_list_workers(const RedisBackend& backend, const std::optional<std::string>& ns);
// Ids whose heartbeat is present and at or after `cutoff`; a heartbeat that is no integer fails.
Result<std::vector<std::string>> redis_list_live_workers(const RedisBackend& backend, std::int64_t cutoff);
// Removes the workers whose heartbeat is absent or older than now - 30 s; a worker that beats
// between the read and its removal stays. The ids removed; the first failure ends the reap, and
// the workers removed before it stay removed.
Result<std::vector<std::string>> redis_reap_dead_workers(const RedisBackend& backend, std::int64_t now);

// The reap's removal of one worker: deletes its hash and membership only while its heartbeat is
// still absent or before `cutoff` (one script); true when removed.
Result<bool> redis_remove_worker_if_silent(const RedisBackend& backend, RedisConnection& conn,
                                           const std::string& worker_id, std::int64_t cutoff);

// The last_heartbeat of each id, read in one pipeline (a transaction when `pipeline` is one); nil
// is nullopt, a value that is no integer fails the whole read.
Result<std::vector<std::optional<std::int64_t>>> pipe_worker_heartbeat_reads(const RedisBackend& backend,
                                                                             RedisConnection& conn,
                                                                             RedisPipeline pipeline,
                                                                             const std::vector<std::string>& ids);

}  // namespace tarvok

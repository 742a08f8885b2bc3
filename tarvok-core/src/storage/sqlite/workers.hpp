#pragma once
// The worker registry (workers) on SQLite: one row per running worker, refreshed by heartbeats,
// drained through its status, reaped once its heartbeat is more than 30 s old. Single statements,
// no transaction.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "storage/admin_records.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// Replaces the worker's row whole: last_heartbeat and started_at now, status "active", the other
// fields from `worker`.
Result<void> sqlite_register_worker(const SqliteStorage& storage, WorkerRecord worker);
// Refreshes last_heartbeat and resource_health (absent clears it). None when the worker has no
// row, else whether its status is "draining".
Result<std::optional<bool>> sqlite_worker_heartbeat(const SqliteStorage& storage, const std::string& worker_id,
                                                    const std::optional<std::string>& resource_health);
// The workers of the namespace, or those without one.
Result<std::vector<WorkerRecord>> sqlite_list_workers(const SqliteStorage& storage,
                                                      const std::optional<std::string>& namespace_name);
// Ids of workers whose last heartbeat is at or after `cutoff`, of every namespace.
Result<std::vector<std::string>> sqlite_list_live_workers(const SqliteStorage& storage, std::int64_t cutoff);
// Removes the workers whose heartbeat is older than now - 30 s (a worker that heartbeats between
// the read and the delete keeps its row); the ids removed.
Result<std::vector<std::string>> sqlite_reap_stale_workers(const SqliteStorage& storage);
Result<std::vector<std::string>> sqlite_reap_stale_workers_at(const SqliteStorage& storage, std::int64_t now);
Result<void> sqlite_unregister_worker(const SqliteStorage& storage, const std::string& worker_id);
// Sets "draining" on the worker of the namespace (or without one); true when a row changed.
Result<bool> sqlite_request_worker_drain(const SqliteStorage& storage, const std::string& worker_id,
                                         const std::optional<std::string>& namespace_name);
// "draining" or "active", whatever the worker's namespace.
Result<void> sqlite_set_worker_status(const SqliteStorage& storage, const std::string& worker_id, bool draining);

}  // namespace tarvok

#pragma once
// The reap of stale workers on SQLite, its own because it reads then deletes under the write lock
// (the rest of the worker registry is written once in sql_common/coordination.hpp).
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// Removes the workers whose heartbeat is older than now - 30 s (a worker that heartbeats between
// the read and the delete keeps its row); the ids removed.
Result<std::vector<std::string>> sqlite_reap_stale_workers(const SqliteStorage& storage);
Result<std::vector<std::string>> sqlite_reap_stale_workers_at(const SqliteStorage& storage, std::int64_t now);

}  // namespace tarvok

#pragma once
// Taking a named lease (distributed_locks) on SQLite, its own because it reads and inserts under
// BEGIN EXCLUSIVE (extending, releasing, reading and reaping locks are written once in
// sql_common/coordination.hpp).
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <string>

#include "job/core_error.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// True when the caller now holds the lock (BEGIN EXCLUSIVE: the check and the write cannot
// interleave with another acquisition). An unexpired lock is refused to everyone, its owner too.
Result<bool> sqlite_acquire_lock(const SqliteStorage& storage, const std::string& lock_name,
                                 const std::string& owner_id, std::uint64_t ttl_ms);
Result<bool> sqlite_acquire_lock_at(const SqliteStorage& storage, const std::string& lock_name,
                                    const std::string& owner_id, std::uint64_t ttl_ms, std::int64_t now);

}  // namespace tarvok

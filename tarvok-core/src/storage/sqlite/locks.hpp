#pragma once
// Named leases (distributed_locks) on SQLite. A lock is held while expires_at > now; an expired
// row is free for anyone and still extendable by its last owner until taken over or reaped.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "job/core_error.hpp"
#include "storage/sql/statements/coordination_rows.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "storage/sqlite/store.hpp"
#include "util/clock.hpp"  // lock_expiry

namespace tarvok {

// True when the caller now holds the lock (BEGIN EXCLUSIVE: the check and the write cannot
// interleave with another acquisition). An unexpired lock is refused to everyone, its owner too.
Result<bool> sqlite_acquire_lock(const SqliteStorage& storage, const std::string& lock_name,
                                 const std::string& owner_id, std::uint64_t ttl_ms);
Result<bool> sqlite_acquire_lock_at(const SqliteStorage& storage, const std::string& lock_name,
                                    const std::string& owner_id, std::uint64_t ttl_ms, std::int64_t now);
// True when the owner's row was found and its expiry moved to now + ttl_ms.
Result<bool> sqlite_extend_lock(const SqliteStorage& storage, const std::string& lock_name, const std::string& owner_id,
                                std::uint64_t ttl_ms);
// True when the owner's row was deleted; another owner's lock is never released.
Result<bool> sqlite_release_lock(const SqliteStorage& storage, const std::string& lock_name,
                                 const std::string& owner_id);
// The row as stored, expired or not.
Result<std::optional<sql::DistributedLockRow>> sqlite_get_lock_info(const SqliteStorage& storage,
                                                                    const std::string& lock_name);
// Deletes every lock with expires_at <= cutoff; the number deleted.
Result<std::int64_t> sqlite_reap_expired_locks(const SqliteStorage& storage, std::int64_t cutoff);

}  // namespace tarvok

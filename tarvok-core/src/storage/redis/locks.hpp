#pragma once
// Named leases on Redis: the hash lock:<name> (lock_name, owner_id, acquired_at, expires_at in ms)
// with a server expiry at expires_at, so the server drops an expired lease by itself. Acquire,
// extend, release and the reap of one key are each one script: the check and the write cannot
// interleave with another client.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "job/core_error.hpp"
#include "storage/redis/backend.hpp"
#include "storage/sql/statements/coordination_rows.hpp"

namespace tarvok {

// True when the caller now holds the lock. A lease with expires_at > now is refused to everyone,
// its own owner too; an expired or missing one is overwritten with acquired_at = now.
Result<bool> redis_acquire_lock(const RedisBackend& backend, const std::string& lock_name, const std::string& owner_id,
                                std::uint64_t ttl_ms, std::int64_t now);
// True when the key still exists with this owner and now expires at now + ttl_ms. A lease the server
// already expired is gone: it cannot be extended.
Result<bool> redis_extend_lock(const RedisBackend& backend, const std::string& lock_name, const std::string& owner_id,
                               std::uint64_t ttl_ms, std::int64_t now);
// True when the owner's lock was deleted; another owner's is never touched.
Result<bool> redis_release_lock(const RedisBackend& backend, const std::string& lock_name, const std::string& owner_id);
// The hash as stored: missing text fields read as empty, missing or non-numeric times as 0.
Result<std::optional<sql::DistributedLockRow>> redis_get_lock_info(const RedisBackend& backend,
                                                                   const std::string& lock_name);
// Deletes every lock of this keyspace whose expires_at <= cutoff, found by SCAN (in steps of 100 keys,
// the prefix matched literally); the number deleted. The first failure ends the walk.
Result<std::int64_t> redis_reap_expired_locks(const RedisBackend& backend, std::int64_t cutoff);

}  // namespace tarvok

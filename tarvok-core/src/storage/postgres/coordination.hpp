#pragma once
// The coordination operations whose algorithm is PostgreSQL's own (the rest are written once in
// sql_common/coordination.hpp): taking a named lock and reaping stale workers, each one statement.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "storage/postgres/store.hpp"

namespace tarvok {

// One guarded upsert: true when this caller now holds the lock. A lease that has not expired
// answers false, also to its holder. The expiry is now + ttl_ms, saturating.
Result<bool> pg_acquire_lock(const PostgresStorage& storage, const std::string& lock_name, const std::string& owner_id,
                             std::uint64_t ttl_ms);
Result<bool> pg_acquire_lock_at(const PostgresStorage& storage, const std::string& lock_name,
                                const std::string& owner_id, std::uint64_t ttl_ms, std::int64_t now);

// Removes workers silent past the liveness window with DELETE ... RETURNING: the ids reported are
// exactly the rows this call removed.
Result<std::vector<std::string>> pg_reap_stale_workers(const PostgresStorage& storage, std::int64_t now);

}  // namespace tarvok

/*
 * Takes a named lease by reading its row and writing a new one in a single exclusive transaction.
 * One time value both judges the old lease and sets the new expiry.
 */
#include "storage/sqlite/locks.hpp"

#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/coordination.hpp"
#include "storage/sqlite/backend_constants.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/sql_db.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {
using sqlite_backend::kDialect;
}  // namespace

Result<bool> sqlite_acquire_lock(const SqliteStorage& storage, const std::string& lock_name,
                                 const std::string& owner_id, std::uint64_t ttl_ms) {
  // The clock is read before the transaction begins, so time spent waiting for the exclusive lock
  // shortens the lease.
  return sqlite_acquire_lock_at(storage, lock_name, owner_id, ttl_ms, now_ms());
}

Result<bool> sqlite_acquire_lock_at(const SqliteStorage& storage, const std::string& lock_name,
                                    const std::string& owner_id, std::uint64_t ttl_ms, std::int64_t now) {
  return run_in_sqlite_transaction(storage, SqliteTxKind::Exclusive, [&](SqliteConnection& conn) -> Result<bool> {
    auto held = TRY(coordination::read_lock<SqliteDb>(conn, lock_name));
    // With `now` at 1000, a lease expiring at 1001 is refused, but one expiring at 1000 no longer
    // blocks.
    if (held && held->expires_at > now) return false;
    const sql::DistributedLockRow lock{lock_name, owner_id, now, lock_expiry(now, ttl_ms)};
    TRY(sql::sqlite_execute(conn, sql::insert_distributed_locks(kDialect, lock)));
    return true;
  });
}

}  // namespace tarvok

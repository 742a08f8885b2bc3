/*
 * Takes a named lock or removes silent workers, each with one statement on a connection supplied
 * by with_pg_connection. Both measure time by the `now` they are given; only pg_acquire_lock reads
 * the clock itself.
 */
#include "storage/postgres/coordination.hpp"

#include "storage/postgres/rows.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql/statements/coordination_rows.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "util/clock.hpp"

namespace tarvok {

Result<bool> pg_acquire_lock(const PostgresStorage& storage, const std::string& lock_name, const std::string& owner_id,
                             std::uint64_t ttl_ms) {
  return pg_acquire_lock_at(storage, lock_name, owner_id, ttl_ms, now_ms());
}

Result<bool> pg_acquire_lock_at(const PostgresStorage& storage, const std::string& lock_name,
                                const std::string& owner_id, std::uint64_t ttl_ms, std::int64_t now) {
  const sql::DistributedLockRow lock{lock_name, owner_id, now, lock_expiry(now, ttl_ms)};
  return with_pg_connection(storage, [&](PgConnection& conn) -> Result<bool> {
    // A returned row means the lock was taken. An unexpired lease yields no row, so that case is a
    // plain false and not an error.
    return TRY(sql::pg_query(conn, sql::pg_acquire_lock(lock))).rows() > 0;
  });
}

Result<std::vector<std::string>> pg_reap_stale_workers(const PostgresStorage& storage, std::int64_t now) {
  return with_pg_connection(storage, [&](PgConnection& conn) {
    // The cutoff saturates, so an extreme `now` cannot overflow the signed subtraction.
    return pg_query_texts(conn, sql::pg_delete_stale_workers(saturating_sub(now, sql::kWorkerLivenessMs)));
  });
}

}  // namespace tarvok

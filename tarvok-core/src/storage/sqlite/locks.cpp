#include "storage/sqlite/locks.hpp"

#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {
constexpr SqlDialect kDialect = SqlDialect::Sqlite;

Result<std::optional<sql::DistributedLockRow>> load_lock(SqliteConnection& conn, const std::string& lock_name) {
  return sqlite_query_one<sql::DistributedLockRow>(
      conn, sql::select_lock_by_name(kDialect, lock_name),
      [](sql::SqliteRowReader& r) { return sql::read_distributed_lock_row(r); });
}
}  // namespace

Result<bool> sqlite_acquire_lock(const SqliteStorage& storage, const std::string& lock_name,
                                 const std::string& owner_id, std::uint64_t ttl_ms) {
  return sqlite_acquire_lock_at(storage, lock_name, owner_id, ttl_ms, now_ms());
}

Result<bool> sqlite_acquire_lock_at(const SqliteStorage& storage, const std::string& lock_name,
                                    const std::string& owner_id, std::uint64_t ttl_ms, std::int64_t now) {
  return run_in_sqlite_transaction(storage, SqliteTxKind::Exclusive, [&](SqliteConnection& conn) -> Result<bool> {
    auto held = TRY(load_lock(conn, lock_name));
    if (held && held->expires_at > now) return false;
    const sql::DistributedLockRow lock{lock_name, owner_id, now, lock_expiry(now, ttl_ms)};
    TRY(sql::sqlite_execute(conn, sql::insert_distributed_locks(kDialect, lock)));
    return true;
  });
}

Result<bool> sqlite_extend_lock(const SqliteStorage& storage, const std::string& lock_name, const std::string& owner_id,
                                std::uint64_t ttl_ms) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<bool> {
    const auto statement =
        TRY(sql::update_distributed_locks_expiry(kDialect, lock_name, owner_id, lock_expiry(now_ms(), ttl_ms)));
    return TRY(sql::sqlite_execute(conn, statement)) != 0;
  });
}

Result<bool> sqlite_release_lock(const SqliteStorage& storage, const std::string& lock_name,
                                 const std::string& owner_id) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<bool> {
    return TRY(sql::sqlite_execute(conn, sql::delete_distributed_locks_owned(kDialect, lock_name, owner_id))) != 0;
  });
}

Result<std::optional<sql::DistributedLockRow>> sqlite_get_lock_info(const SqliteStorage& storage,
                                                                    const std::string& lock_name) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) { return load_lock(conn, lock_name); });
}

Result<std::int64_t> sqlite_reap_expired_locks(const SqliteStorage& storage, std::int64_t cutoff) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_execute(conn, sql::delete_distributed_locks_expired(kDialect, cutoff));
  });
}

}  // namespace tarvok

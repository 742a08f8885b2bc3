/*
 * Pairs the fixed PostgreSQL texts for locks, stale workers and rate limits with their binds, and
 * reads lock and bucket rows back by column name. The statement builders go through one helper,
 * and the list order of the binds decides which value fills $1, $2 and so on. The readers for a
 * first row check for an empty result, then delegate to the reader for a given row.
 */
#include "storage/sql/statements/coordination_rows.hpp"

#include "storage/sql/pg_binding.hpp"
#include "storage/sql_common/row_readers.hpp"

namespace tarvok::sql {

namespace {

Rendered fixed(std::string_view text, std::vector<Bind> binds) {
  Rendered r;
  r.sql = std::string(text);
  r.binds = std::move(binds);
  return r;
}

CoreError record_not_found() {
  return storage_error("Record not found");
}

}  // namespace

// An empty result has two meanings here: the lock does not exist, or another transaction has its
// row locked at the moment.
Rendered pg_lock_row_skip_locked(std::string_view lock_name) {
  return fixed(kPgLockRowSkipLockedQuery, {Bind{BindType::Text, std::string(lock_name)}});
}

// acquired_at is both the stored time and the $3 that the old lease's expiry is tested against, so
// it has to be the current time. With a stored expires_at of 1000, an acquired_at of 1000 takes
// the lock over, while 999 gets no row.
Rendered pg_acquire_lock(const DistributedLockRow& lock) {
  return fixed(kPgAcquireLockQuery, {Bind{BindType::Text, lock.lock_name}, Bind{BindType::Text, lock.owner_id},
                                     Bind{BindType::Int8, lock.acquired_at}, Bind{BindType::Int8, lock.expires_at}});
}

// The comparison is strict, so a worker whose last heartbeat equals the cutoff stays registered.
Rendered pg_delete_stale_workers(std::int64_t cutoff) {
  return fixed(kPgDeleteStaleWorkersQuery, {Bind{BindType::Int8, cutoff}});
}

// Capacity and refill rate take effect only when the bucket is new; an existing row keeps its
// stored values.
Rendered pg_rate_limit_create_if_absent(std::string_view key, double capacity, double refill_rate, std::int64_t now) {
  // $2 stands twice in the text but is one parameter.
  return fixed(kPgRateLimitCreateIfAbsent, {Bind{BindType::Text, std::string(key)}, Bind{BindType::Double, capacity},
                                            Bind{BindType::Double, refill_rate}, Bind{BindType::Int8, now}});
}

// The row lock lasts only as long as the surrounding transaction, so the read and the write that
// depends on it belong in the same one.
Rendered pg_rate_limit_row_for_update(std::string_view key) {
  return fixed(kPgRateLimitRowForUpdateQuery, {Bind{BindType::Text, std::string(key)}});
}

Result<DistributedLockRow> read_distributed_lock_row_pg(const PgResult& result, int row) {
  DistributedLockRow lock;
  lock.lock_name = TRY(pg_text_by_name(result, row, "lock_name"));
  lock.owner_id = TRY(pg_text_by_name(result, row, "owner_id"));
  lock.acquired_at = TRY(pg_bigint_by_name(result, row, "acquired_at"));
  lock.expires_at = TRY(pg_bigint_by_name(result, row, "expires_at"));
  return lock;
}

Result<RateLimitRow> read_rate_limit_row_pg(const PgResult& result, int row) {
  RateLimitRow bucket;
  bucket.key = TRY(pg_text_by_name(result, row, "key"));
  bucket.tokens = TRY(pg_double_by_name(result, row, "tokens"));
  bucket.max_tokens = TRY(pg_double_by_name(result, row, "max_tokens"));
  bucket.refill_rate = TRY(pg_double_by_name(result, row, "refill_rate"));
  bucket.last_refill = TRY(pg_bigint_by_name(result, row, "last_refill"));
  return bucket;
}

Result<DistributedLockRow> read_first_distributed_lock_row_pg(const PgResult& result) {
  if (result.rows() == 0) return std::unexpected(record_not_found());
  return read_distributed_lock_row_pg(result, 0);
}

Result<RateLimitRow> read_first_rate_limit_row_pg(const PgResult& result) {
  if (result.rows() == 0) return std::unexpected(record_not_found());
  return read_rate_limit_row_pg(result, 0);
}

}  // namespace tarvok::sql

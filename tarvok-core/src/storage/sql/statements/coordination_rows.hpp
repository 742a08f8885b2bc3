#pragma once
// The rows of the coordination tables as the statements write and read them (workers, execution
// claims, locks, settings, token buckets), their positional readers, and the three fixed PostgreSQL
// texts whose rows are read by column name: the lock read under SKIP LOCKED and the two statements
// of a token take.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "job/core_error.hpp"
#include "job/periodic.hpp"
#include "storage/postgres/connection.hpp"
#include "storage/sql/sql.hpp"

namespace tarvok::sql {

// A worker's registry row, the sixteen columns in table order; registration writes it whole.
struct WorkerRow {
  std::string worker_id;
  std::int64_t last_heartbeat = 0;
  std::string queues;
  std::string status;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  std::int32_t threads = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<std::int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
  std::optional<std::string> namespace_;

  friend bool operator==(const WorkerRow&, const WorkerRow&) = default;
};

inline constexpr std::string_view kWorkerStatusActive = "active";
inline constexpr std::string_view kWorkerStatusDraining = "draining";

// The claim a worker holds on a running job. `epoch` is the fencing token every result and step
// commit of the job must present; a claim restored without one stores NULL.
struct ExecutionClaimRow {
  std::string job_id;
  std::string worker_id;
  std::int64_t claimed_at = 0;
  std::optional<std::int64_t> epoch;

  friend bool operator==(const ExecutionClaimRow&, const ExecutionClaimRow&) = default;
};

// A named lease; expired once expires_at <= now.
struct DistributedLockRow {
  std::string lock_name;
  std::string owner_id;
  std::int64_t acquired_at = 0;
  std::int64_t expires_at = 0;

  friend bool operator==(const DistributedLockRow&, const DistributedLockRow&) = default;
};

// A token bucket; refill_rate is in tokens per second.
struct RateLimitRow {
  std::string key;
  double tokens = 0;
  double max_tokens = 0;
  double refill_rate = 0;
  std::int64_t last_refill = 0;

  friend bool operator==(const RateLimitRow&, const RateLimitRow&) = default;
};

struct SettingRow {
  std::string key;
  std::string value;
  std::int64_t updated_at = 0;

  friend bool operator==(const SettingRow&, const SettingRow&) = default;
};

// ---- Positional readers (select-list order), for either engine's row reader --------------------

template <class Reader>
Result<WorkerRow> read_worker_row(Reader& r) {
  WorkerRow w;
  w.worker_id = TRY(r.text());
  w.last_heartbeat = TRY(r.int8());
  w.queues = TRY(r.text());
  w.status = TRY(r.text());
  w.tags = TRY(r.opt_text());
  w.resources = TRY(r.opt_text());
  w.resource_health = TRY(r.opt_text());
  w.threads = TRY(r.int4());
  w.started_at = TRY(r.opt_int8());
  w.hostname = TRY(r.opt_text());
  w.pid = TRY(r.opt_int4());
  w.pool_type = TRY(r.opt_text());
  w.sdk = TRY(r.opt_text());
  w.sdk_version = TRY(r.opt_text());
  w.registry_fingerprint = TRY(r.opt_text());
  w.namespace_ = TRY(r.opt_text());
  return w;
}

template <class Reader>
Result<DistributedLockRow> read_distributed_lock_row(Reader& r) {
  DistributedLockRow lock;
  lock.lock_name = TRY(r.text());
  lock.owner_id = TRY(r.text());
  lock.acquired_at = TRY(r.int8());
  lock.expires_at = TRY(r.int8());
  return lock;
}

template <class Reader>
Result<RateLimitRow> read_rate_limit_row(Reader& r) {
  RateLimitRow bucket;
  bucket.key = TRY(r.text());
  bucket.tokens = TRY(r.float8());
  bucket.max_tokens = TRY(r.float8());
  bucket.refill_rate = TRY(r.float8());
  bucket.last_refill = TRY(r.int8());
  return bucket;
}

template <class Reader>
Result<SettingRow> read_setting_row(Reader& r) {
  SettingRow s;
  s.key = TRY(r.text());
  s.value = TRY(r.text());
  s.updated_at = TRY(r.int8());
  return s;
}

template <class Reader>
Result<PeriodicEntry> read_periodic_entry(Reader& r) {
  PeriodicEntry e;
  e.name = TRY(r.text());
  e.task_name = TRY(r.text());
  e.cron_expr = TRY(r.text());
  e.args = TRY(r.opt_bytes());
  e.kwargs = TRY(r.opt_bytes());
  e.queue = TRY(r.text());
  e.enabled = TRY(r.boolean());
  e.last_run = TRY(r.opt_int8());
  e.next_run = TRY(r.int8());
  e.timezone = TRY(r.opt_text());
  e.namespace_ = TRY(r.opt_text());
  return e;
}

// ---- Fixed PostgreSQL texts, sent as written, rows read by column name -------------------------

// The lock row, skipped when another transaction holds it; $1 the lock name.
inline constexpr std::string_view kPgLockRowSkipLockedQuery =
    "SELECT lock_name, owner_id, acquired_at, expires_at FROM distributed_locks WHERE lock_name = $1 FOR UPDATE "
    "SKIP LOCKED";
// A full bucket for a key seen for the first time; an existing bucket is left alone. $1 key,
// $2 capacity (as tokens and max_tokens), $3 refill rate, $4 now.
inline constexpr std::string_view kPgRateLimitCreateIfAbsent =
    "INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ($1, $2, $2, $3, $4) ON "
    "CONFLICT (key) DO NOTHING";
// The bucket, locked until the transaction ends; $1 the key.
inline constexpr std::string_view kPgRateLimitRowForUpdateQuery =
    "SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = $1 FOR UPDATE";

// Lock acquisition as one guarded upsert: a new row, or the row of an expired lease taken over;
// a row comes back only when this caller now holds the lock (a lease not yet expired answers no
// row, also to its own holder). $1 name, $2 owner, $3 now, $4 expiry.
inline constexpr std::string_view kPgAcquireLockQuery =
    "INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES ($1, $2, $3, $4) ON "
    "CONFLICT (lock_name) DO UPDATE SET owner_id = EXCLUDED.owner_id, acquired_at = EXCLUDED.acquired_at, "
    "expires_at = EXCLUDED.expires_at WHERE distributed_locks.expires_at <= $3 RETURNING owner_id";

// The registry rows whose last heartbeat is before $1, removed; the ids of exactly those rows.
inline constexpr std::string_view kPgDeleteStaleWorkersQuery =
    "DELETE FROM workers WHERE last_heartbeat < $1 RETURNING worker_id";

Rendered pg_lock_row_skip_locked(std::string_view lock_name);
Rendered pg_delete_stale_workers(std::int64_t cutoff);
Rendered pg_acquire_lock(const DistributedLockRow& lock);
Rendered pg_rate_limit_create_if_absent(std::string_view key, double capacity, double refill_rate, std::int64_t now);
Rendered pg_rate_limit_row_for_update(std::string_view key);

// Row `row` of the result, field by field in record order; the first failing field's failure is
// returned and later columns are not examined.
Result<DistributedLockRow> read_distributed_lock_row_pg(const PgResult& result, int row);
Result<RateLimitRow> read_rate_limit_row_pg(const PgResult& result, int row);
// The first row only; "Record not found" when the result has none.
Result<DistributedLockRow> read_first_distributed_lock_row_pg(const PgResult& result);
Result<RateLimitRow> read_first_rate_limit_row_pg(const PgResult& result);

}  // namespace tarvok::sql

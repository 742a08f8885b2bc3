#pragma once
// The coordination stores beside the jobs of both SQL backends, written once over a backend's side
// (sql_common/sql_side.hpp): settings, persisted circuit breakers, paused queues, named locks, the
// worker registry and periodic tasks. Each operation is one autocommit statement unless it says
// otherwise; a write in autocommit goes through side.write_alone, so on SQLite it queues with the
// process's other writers.
//
// Left to each backend: the acquisition of a lock (one guarded upsert on PostgreSQL, a read and an
// insert under BEGIN EXCLUSIVE on SQLite) and the reap of stale workers (DELETE ... RETURNING on
// PostgreSQL, a read and chunked deletes under the write lock on SQLite).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/admission_records.hpp"
#include "job/core_error.hpp"
#include "job/periodic.hpp"
#include "storage/admin_records.hpp"
#include "storage/registration_checks.hpp"
#include "storage/sql/statements/circuit_breakers.hpp"
#include "storage/sql/statements/coordination_rows.hpp"
#include "storage/sql/statements/schedules_settings.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/admin_ops.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "storage/sql_common/sql_side.hpp"
#include "util/clock.hpp"

namespace tarvok::coordination {

// `statement` run as one write in autocommit: true when it changed a row. A statement that failed
// to render fails before any connection is taken.
template <SqlSide S>
Result<bool> changed_any(const S& side, Result<sql::Rendered> statement) {
  if (!statement) return std::unexpected(std::move(statement).error());
  return side.write_alone(
      [&](typename S::Connection& conn) -> Result<bool> { return TRY(S::execute(conn, *statement)) != 0; });
}

// ---- Settings ------------------------------------------------------------------------------------

template <SqlSide S>
Result<std::optional<std::string>> get_setting(const S& side, const std::string& key) {
  return side.read([&](typename S::Connection& conn) -> Result<std::optional<std::string>> {
    auto row = TRY(S::template one<sql::SettingRow>(conn, sql::select_setting_by_key(S::kDialect, key),
                                                    [](auto& r) { return sql::read_setting_row(r); }));
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(std::move(row->value));
  });
}

// Inserts or overwrites (last writer wins); updated_at is now.
template <SqlSide S>
Result<void> set_setting(const S& side, const std::string& key, const std::string& value) {
  return side.write_alone([&](typename S::Connection& conn) -> Result<void> {
    TRY(S::execute(conn, sql::upsert_dashboard_settings(S::kDialect, key, value, now_ms())));
    return {};
  });
}

template <SqlSide S>
Result<std::map<std::string, std::string>> list_settings(const S& side) {
  auto rows = TRY(side.read([&](typename S::Connection& conn) {
    return S::template rows<sql::SettingRow>(conn, sql::select_settings_all(S::kDialect),
                                             [](auto& r) { return sql::read_setting_row(r); });
  }));
  std::map<std::string, std::string> out;
  for (auto& row : rows) out.emplace(std::move(row.key), std::move(row.value));
  return out;
}

// True when a row was deleted.
template <SqlSide S>
Result<bool> delete_setting(const S& side, const std::string& key) {
  return changed_any(side, sql::delete_dashboard_settings_by_key(S::kDialect, key));
}

// Compare-and-set: with `expected` the row must still hold it; without, the key must be absent.
// True when written; false (no error) when the expectation no longer holds.
template <SqlSide S>
Result<bool> set_setting_if(const S& side, const std::string& key, const std::optional<std::string>& expected,
                            const std::string& value) {
  return side.write_alone([&](typename S::Connection& conn) -> Result<bool> {
    const std::int64_t now = now_ms();
    const sql::Rendered statement =
        expected ? TRY(sql::update_dashboard_settings_value_if(S::kDialect, key, *expected, value, now))
                 : sql::insert_dashboard_settings_if_absent(S::kDialect, key, value, now);
    return TRY(S::execute(conn, statement)) != 0;
  });
}

// ---- Circuit breakers ----------------------------------------------------------------------------

// The task's row read on `conn`, inside whatever transaction the caller holds there.
template <SqlDb D>
Result<std::optional<CircuitBreakerState>> read_circuit_breaker(typename D::Connection& conn,
                                                                const std::string& task_name) {
  return D::template one<CircuitBreakerState>(conn, sql::select_circuit_breaker_by_task(D::kDialect, task_name),
                                              [](auto& r) { return sql::read_circuit_breaker_state(r); });
}

template <SqlSide S>
Result<std::optional<CircuitBreakerState>> load_circuit_breaker(const S& side, const std::string& task_name) {
  return side.read([&](typename S::Connection& conn) { return read_circuit_breaker<S>(conn, task_name); });
}

template <SqlSide S>
Result<std::vector<CircuitBreakerState>> list_circuit_breakers(const S& side) {
  return side.read([&](typename S::Connection& conn) {
    return S::template rows<CircuitBreakerState>(conn, sql::select_circuit_breakers_all(S::kDialect),
                                                 [](auto& r) { return sql::read_circuit_breaker_state(r); });
  });
}

// Replaces the task's row with exactly `state`: every column, NULL for an absent time.
template <SqlSide S>
Result<void> save_circuit_breaker(const S& side, const CircuitBreakerState& state) {
  return admin::execute_once(side, sql::upsert_circuit_breakers(S::kDialect, state));
}

// ---- Paused queues -------------------------------------------------------------------------------

// Marks the queue paused (paused_at now) in one write transaction: the row updated, or inserted
// when absent. Two first pauses of one queue can race on the insert where writers do not queue
// (PostgreSQL): the loser fails with the UniqueViolation storage error, and a second call finds
// the row, so the facade retries once.
template <SqlSide S>
Result<void> pause_queue(const S& side, const std::string& queue, const std::optional<std::string>& namespace_name) {
  const std::int64_t now = now_ms();
  auto update = TRY(sql::update_queue_state_pause(S::kDialect, namespace_name, queue, now));
  return side.write([&](typename S::Connection& conn) -> Result<void> {
    if (TRY(S::execute(conn, update)) == 0) {
      TRY(S::execute(conn, sql::insert_queue_state(S::kDialect, namespace_name, queue, now)));
    }
    return {};
  });
}

template <SqlSide S>
Result<void> resume_queue(const S& side, const std::string& queue, const std::optional<std::string>& namespace_name) {
  return admin::execute_once(side, sql::delete_queue_state_by_queue(S::kDialect, namespace_name, queue));
}

// The paused queues of the namespace, or of the default namespace when none is given.
template <SqlSide S>
Result<std::vector<std::string>> list_paused_queues(const S& side, const std::optional<std::string>& namespace_name) {
  return side.read([&](typename S::Connection& conn) {
    return S::texts(conn, sql::select_paused_queue_names(S::kDialect, namespace_name));
  });
}

// ---- Locks ---------------------------------------------------------------------------------------
// A lock is held while expires_at > now; an expired row is free for anyone and still extendable by
// its last owner until taken over or reaped.

// Only the holder extends: true when the owner's row was found and its expiry moved to
// now + ttl_ms, saturating.
template <SqlSide S>
Result<bool> extend_lock(const S& side, const std::string& lock_name, const std::string& owner_id,
                         std::uint64_t ttl_ms) {
  return side.write_alone([&](typename S::Connection& conn) -> Result<bool> {
    const auto statement =
        TRY(sql::update_distributed_locks_expiry(S::kDialect, lock_name, owner_id, lock_expiry(now_ms(), ttl_ms)));
    return TRY(S::execute(conn, statement)) != 0;
  });
}

// True when the owner's row was deleted; another owner's lock is never released.
template <SqlSide S>
Result<bool> release_lock(const S& side, const std::string& lock_name, const std::string& owner_id) {
  return changed_any(side, sql::delete_distributed_locks_owned(S::kDialect, lock_name, owner_id));
}

// The row as stored, expired or not, read on `conn` inside whatever transaction the caller holds.
template <SqlDb D>
Result<std::optional<sql::DistributedLockRow>> read_lock(typename D::Connection& conn, const std::string& lock_name) {
  return D::template one<sql::DistributedLockRow>(conn, sql::select_lock_by_name(D::kDialect, lock_name),
                                                  [](auto& r) { return sql::read_distributed_lock_row(r); });
}

template <SqlSide S>
Result<std::optional<sql::DistributedLockRow>> get_lock_info(const S& side, const std::string& lock_name) {
  return side.read([&](typename S::Connection& conn) { return read_lock<S>(conn, lock_name); });
}

// Deletes every lock with expires_at <= cutoff; the number deleted.
template <SqlSide S>
Result<std::int64_t> reap_expired_locks(const S& side, std::int64_t cutoff) {
  return side.write_alone([&](typename S::Connection& conn) {
    return S::execute(conn, sql::delete_distributed_locks_expired(S::kDialect, cutoff));
  });
}

// ---- Worker registry -----------------------------------------------------------------------------
// One row per running worker, refreshed by heartbeats, drained through its status.

// One upsert: last_heartbeat and started_at now, status "active", the other fields from `worker`.
// Its conflict arm keeps the optional columns this registration leaves out (tags, resources), while
// what it carries, a new process's hostname and pid among them, overwrites.
template <SqlSide S>
Result<void> register_worker(const S& side, WorkerRecord worker) {
  const std::int64_t now = now_ms();
  worker.last_heartbeat = now;
  worker.started_at = now;
  worker.status = std::string(sql::kWorkerStatusActive);
  return admin::execute_once(side, sql::upsert_workers(S::kDialect, worker));
}

// Refreshes last_heartbeat and resource_health (absent clears it), then reads the status, on one
// connection in autocommit. None when the worker has no row, else whether it is asked to drain.
template <SqlSide S>
Result<std::optional<bool>> worker_heartbeat(const S& side, const std::string& worker_id,
                                             const std::optional<std::string>& resource_health) {
  return side.write_alone([&](typename S::Connection& conn) -> Result<std::optional<bool>> {
    TRY(S::execute(conn, TRY(sql::update_workers_heartbeat(S::kDialect, worker_id, now_ms(), resource_health))));
    auto status = TRY(S::template one<std::string>(conn, sql::select_worker_status(S::kDialect, worker_id),
                                                   [](auto& r) { return r.text(); }));
    if (!status) return std::optional<bool>();
    return std::optional<bool>(*status == sql::kWorkerStatusDraining);
  });
}

// The workers of the namespace, or those without one.
template <SqlSide S>
Result<std::vector<WorkerRecord>> list_workers(const S& side, const std::optional<std::string>& namespace_name) {
  return side.read([&](typename S::Connection& conn) {
    return S::template rows<WorkerRecord>(conn, sql::select_workers_in_namespace(S::kDialect, namespace_name),
                                          [](auto& r) { return sql::read_worker_row(r); });
  });
}

// Ids of workers whose last heartbeat is at or after `cutoff`, of every namespace.
template <SqlSide S>
Result<std::vector<std::string>> list_live_workers(const S& side, std::int64_t cutoff) {
  return side.read(
      [&](typename S::Connection& conn) { return S::texts(conn, sql::select_live_worker_ids(S::kDialect, cutoff)); });
}

template <SqlSide S>
Result<void> unregister_worker(const S& side, const std::string& worker_id) {
  return admin::execute_once(side, sql::delete_workers_by_id(S::kDialect, worker_id));
}

// Sets "draining" on the worker of the namespace (or without one); true when a row changed.
template <SqlSide S>
Result<bool> request_worker_drain(const S& side, const std::string& worker_id,
                                  const std::optional<std::string>& namespace_name) {
  return changed_any(
      side, sql::update_workers_status_filtered(S::kDialect, worker_id, sql::kWorkerStatusDraining, namespace_name));
}

// "draining" or "active", whatever the worker's namespace.
template <SqlSide S>
Result<void> set_worker_status(const S& side, const std::string& worker_id, bool draining) {
  const auto status = draining ? sql::kWorkerStatusDraining : sql::kWorkerStatusActive;
  return admin::execute_once(side, TRY(sql::update_workers_status(S::kDialect, worker_id, status)));
}

// ---- Periodic tasks ------------------------------------------------------------------------------
// Cron registrations addressed by namespace and name (an absent namespace is a value of its own).

// Rewrites an existing registration (enabled and last_run kept; next_run replaced only when the
// cron expression or the time zone changed), or inserts it when absent, in one write transaction.
// An entry with kwargs is the Config error. A first registration that loses the race to another
// fails with UniqueViolation, so the facade retries once.
template <SqlSide S>
Result<void> register_periodic(const S& side, const PeriodicEntry& entry) {
  TRY(check_periodic_registration(entry));
  auto update = TRY(sql::update_periodic_tasks_definition(S::kDialect, entry));
  return side.write([&](typename S::Connection& conn) -> Result<void> {
    if (TRY(S::execute(conn, update)) == 0) TRY(S::execute(conn, sql::insert_periodic_tasks(S::kDialect, entry)));
    return {};
  });
}

template <SqlSide S>
Result<std::vector<PeriodicEntry>> periodic_entries(const S& side, const sql::Rendered& statement) {
  return side.read([&](typename S::Connection& conn) {
    return S::template rows<PeriodicEntry>(conn, statement, [](auto& r) { return sql::read_periodic_entry(r); });
  });
}

// The registrations of the namespace, or those without one.
template <SqlSide S>
Result<std::vector<PeriodicEntry>> list_periodic(const S& side, const std::optional<std::string>& namespace_name) {
  return periodic_entries(side, sql::select_periodic_tasks(S::kDialect, namespace_name));
}

template <SqlSide S>
Result<bool> delete_periodic(const S& side, const std::string& name, const std::optional<std::string>& namespace_name) {
  return changed_any(side, sql::delete_periodic_tasks_by_name(S::kDialect, namespace_name, name));
}

template <SqlSide S>
Result<bool> set_periodic_enabled(const S& side, const std::string& name, bool enabled,
                                  const std::optional<std::string>& namespace_name) {
  return changed_any(side, sql::update_periodic_tasks_enabled(S::kDialect, namespace_name, name, enabled));
}

// Enabled registrations with next_run <= now; of every namespace when none is given.
template <SqlSide S>
Result<std::vector<PeriodicEntry>> list_due_periodic(const S& side, std::int64_t now,
                                                     const std::optional<std::string>& namespace_name) {
  return periodic_entries(side, sql::select_periodic_tasks_due(S::kDialect, now, namespace_name));
}

// Moves a fired registration on, only while its next_run is still `expected_next_run` (the one the
// caller saw due): true when this call advanced it, so of two schedulers firing one task only one
// wins. A task deleted meanwhile gives false.
template <SqlSide S>
Result<bool> advance_periodic(const S& side, const std::string& name, std::int64_t last_run, std::int64_t next_run,
                              std::int64_t expected_next_run, const std::optional<std::string>& namespace_name) {
  return changed_any(side, sql::update_periodic_tasks_run_times_guarded(S::kDialect, namespace_name, name, last_run,
                                                                        next_run, expected_next_run));
}

}  // namespace tarvok::coordination

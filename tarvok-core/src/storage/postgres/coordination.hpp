#pragma once
// The coordination stores of PostgreSQL beside the jobs: the settings list, removal and
// compare-and-set, circuit-breaker rows, paused queues, named locks, the worker registry and
// periodic tasks. Every operation is one statement unless it says otherwise.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "job/admission_records.hpp"
#include "job/core_error.hpp"
#include "job/periodic.hpp"
#include "storage/admin_records.hpp"
#include "storage/postgres/store.hpp"
#include "storage/sql/statements/coordination_rows.hpp"

namespace tarvok {

Result<std::map<std::string, std::string>> pg_list_settings(const PostgresStorage& storage);
Result<bool> pg_delete_setting(const PostgresStorage& storage, const std::string& key);
// With `expected`, writes only over that value; without, only where the key is absent. True when
// written.
Result<bool> pg_set_setting_if(const PostgresStorage& storage, const std::string& key,
                               const std::optional<std::string>& expected, const std::string& value);

Result<std::optional<CircuitBreakerState>> pg_load_circuit_breaker(const PostgresStorage& storage,
                                                                   const std::string& task_name);
// The same row read on `conn`.
Result<std::optional<CircuitBreakerState>> pg_read_circuit_breaker(PgConnection& conn, const std::string& task_name);
Result<std::vector<CircuitBreakerState>> pg_list_circuit_breakers(const PostgresStorage& storage);
// Writes exactly `state`: every column, NULL for an absent time.
Result<void> pg_save_circuit_breaker(const PostgresStorage& storage, const CircuitBreakerState& state);

// Marks the queue paused (paused_at now). Two first pauses of one queue race on the insert: the
// loser fails with the UniqueViolation storage error, and a second call finds the row.
Result<void> pg_pause_queue(const PostgresStorage& storage, const std::string& queue,
                            const std::optional<std::string>& namespace_name);
Result<void> pg_resume_queue(const PostgresStorage& storage, const std::string& queue,
                             const std::optional<std::string>& namespace_name);
Result<std::vector<std::string>> pg_list_paused_queues(const PostgresStorage& storage,
                                                       const std::optional<std::string>& namespace_name);

// One guarded upsert: true when this caller now holds the lock. A lease that has not expired
// answers false, also to its holder. The expiry is now + ttl_ms, saturating.
Result<bool> pg_acquire_lock(const PostgresStorage& storage, const std::string& lock_name, const std::string& owner_id,
                             std::uint64_t ttl_ms);
Result<bool> pg_acquire_lock_at(const PostgresStorage& storage, const std::string& lock_name,
                                const std::string& owner_id, std::uint64_t ttl_ms, std::int64_t now);
// Only the holder extends or releases; true when it did.
Result<bool> pg_extend_lock(const PostgresStorage& storage, const std::string& lock_name, const std::string& owner_id,
                            std::uint64_t ttl_ms);
Result<bool> pg_release_lock(const PostgresStorage& storage, const std::string& lock_name, const std::string& owner_id);
Result<std::optional<sql::DistributedLockRow>> pg_get_lock_info(const PostgresStorage& storage,
                                                                const std::string& lock_name);
Result<std::int64_t> pg_reap_expired_locks(const PostgresStorage& storage, std::int64_t cutoff);

// Registration replaces the whole row (heartbeat and start now, status active), in one transaction.
Result<void> pg_register_worker(const PostgresStorage& storage, WorkerRecord worker);
// Whether the worker is asked to drain; none when it is not registered.
Result<std::optional<bool>> pg_worker_heartbeat(const PostgresStorage& storage, const std::string& worker_id,
                                                const std::optional<std::string>& resource_health);
Result<std::vector<WorkerRecord>> pg_list_workers(const PostgresStorage& storage,
                                                  const std::optional<std::string>& namespace_name);
Result<std::vector<std::string>> pg_list_live_workers(const PostgresStorage& storage, std::int64_t cutoff);
// Removes workers silent past the liveness window with DELETE ... RETURNING: the ids reported are
// exactly the rows this call removed.
Result<std::vector<std::string>> pg_reap_stale_workers(const PostgresStorage& storage, std::int64_t now);
Result<void> pg_unregister_worker(const PostgresStorage& storage, const std::string& worker_id);
Result<bool> pg_request_worker_drain(const PostgresStorage& storage, const std::string& worker_id,
                                     const std::optional<std::string>& namespace_name);
Result<void> pg_set_worker_status(const PostgresStorage& storage, const std::string& worker_id, bool draining);

// Updates the schedule's definition, or inserts it when absent, in one transaction; a first
// registration that loses the race to another fails with UniqueViolation (the facade retries).
Result<void> pg_register_periodic(const PostgresStorage& storage, const PeriodicEntry& entry);
Result<std::vector<PeriodicEntry>> pg_list_periodic(const PostgresStorage& storage,
                                                    const std::optional<std::string>& namespace_name);
Result<bool> pg_delete_periodic(const PostgresStorage& storage, const std::string& name,
                                const std::optional<std::string>& namespace_name);
Result<bool> pg_set_periodic_enabled(const PostgresStorage& storage, const std::string& name, bool enabled,
                                     const std::optional<std::string>& namespace_name);
Result<std::vector<PeriodicEntry>> pg_list_due_periodic(const PostgresStorage& storage, std::int64_t now,
                                                        const std::optional<std::string>& namespace_name);
// Guarded on the next_run the caller listed: true only for the one caller that advanced it.
Result<bool> pg_advance_periodic(const PostgresStorage& storage, const std::string& name, std::int64_t last_run,
                                 std::int64_t next_run, std::int64_t expected_next_run,
                                 const std::optional<std::string>& namespace_name);

}  // namespace tarvok

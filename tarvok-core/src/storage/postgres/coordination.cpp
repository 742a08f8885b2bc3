#include "storage/postgres/coordination.hpp"

#include "storage/registration_checks.hpp"

#include "storage/postgres/rows.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql/statements/circuit_breakers.hpp"
#include "storage/sql/statements/schedules_settings.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Postgres;
using sql::PgRowReader;

Result<std::int64_t> execute(const PostgresStorage& storage, const sql::Rendered& statement) {
  return with_pg_connection(storage, [&](PgConnection& conn) { return sql::pg_execute(conn, statement); });
}

Result<bool> changed(const PostgresStorage& storage, Result<sql::Rendered> statement) {
  if (!statement) return std::unexpected(std::move(statement).error());
  return TRY(execute(storage, *statement)) != 0;
}

template <class T, class F>
Result<std::vector<T>> rows(const PostgresStorage& storage, const sql::Rendered& statement, F&& read) {
  return with_pg_connection(storage, [&](PgConnection& conn) { return sql::pg_query_rows<T>(conn, statement, read); });
}

template <class T, class F>
Result<std::optional<T>> one(const PostgresStorage& storage, const sql::Rendered& statement, F&& read) {
  return with_pg_connection(storage, [&](PgConnection& conn) { return pg_query_one<T>(conn, statement, read); });
}

Result<std::vector<std::string>> texts(const PostgresStorage& storage, const sql::Rendered& statement) {
  return with_pg_connection(storage, [&](PgConnection& conn) { return pg_query_texts(conn, statement); });
}

}  // namespace

// ---- Settings ------------------------------------------------------------------------------------

Result<std::map<std::string, std::string>> pg_list_settings(const PostgresStorage& storage) {
  auto settings = TRY(rows<sql::SettingRow>(storage, sql::select_settings_all(kDialect),
                                            [](PgRowReader& r) { return sql::read_setting_row(r); }));
  std::map<std::string, std::string> out;
  for (auto& row : settings) out.emplace(std::move(row.key), std::move(row.value));
  return out;
}

Result<bool> pg_delete_setting(const PostgresStorage& storage, const std::string& key) {
  return changed(storage, sql::delete_dashboard_settings_by_key(kDialect, key));
}

Result<bool> pg_set_setting_if(const PostgresStorage& storage, const std::string& key,
                               const std::optional<std::string>& expected, const std::string& value) {
  const std::int64_t now = now_ms();
  if (expected) return changed(storage, sql::update_dashboard_settings_value_if(kDialect, key, *expected, value, now));
  return changed(storage, sql::insert_dashboard_settings_if_absent(kDialect, key, value, now));
}

// ---- Circuit breakers ----------------------------------------------------------------------------

Result<std::optional<CircuitBreakerState>> pg_load_circuit_breaker(const PostgresStorage& storage,
                                                                   const std::string& task_name) {
  return with_pg_connection(storage, [&](PgConnection& conn) { return pg_read_circuit_breaker(conn, task_name); });
}

Result<std::optional<CircuitBreakerState>> pg_read_circuit_breaker(PgConnection& conn, const std::string& task_name) {
  return pg_query_one<CircuitBreakerState>(conn, sql::select_circuit_breaker_by_task(kDialect, task_name),
                                           [](PgRowReader& r) { return sql::read_circuit_breaker_state(r); });
}

Result<std::vector<CircuitBreakerState>> pg_list_circuit_breakers(const PostgresStorage& storage) {
  return rows<CircuitBreakerState>(storage, sql::select_circuit_breakers_all(kDialect),
                                   [](PgRowReader& r) { return sql::read_circuit_breaker_state(r); });
}

Result<void> pg_save_circuit_breaker(const PostgresStorage& storage, const CircuitBreakerState& state) {
  TRY(execute(storage, sql::upsert_circuit_breakers(kDialect, state)));
  return {};
}

// ---- Paused queues -------------------------------------------------------------------------------

Result<void> pg_pause_queue(const PostgresStorage& storage, const std::string& queue,
                            const std::optional<std::string>& namespace_name) {
  const std::int64_t now = now_ms();
  auto update = TRY(sql::update_queue_state_pause(kDialect, namespace_name, queue, now));
  return run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<void> {
    if (TRY(sql::pg_execute(conn, update)) == 0) {
      TRY(sql::pg_execute(conn, sql::insert_queue_state(kDialect, namespace_name, queue, now)));
    }
    return {};
  });
}

Result<void> pg_resume_queue(const PostgresStorage& storage, const std::string& queue,
                             const std::optional<std::string>& namespace_name) {
  TRY(execute(storage, sql::delete_queue_state_by_queue(kDialect, namespace_name, queue)));
  return {};
}

Result<std::vector<std::string>> pg_list_paused_queues(const PostgresStorage& storage,
                                                       const std::optional<std::string>& namespace_name) {
  return texts(storage, sql::select_paused_queue_names(kDialect, namespace_name));
}

// ---- Locks ---------------------------------------------------------------------------------------

Result<bool> pg_acquire_lock(const PostgresStorage& storage, const std::string& lock_name, const std::string& owner_id,
                             std::uint64_t ttl_ms) {
  return pg_acquire_lock_at(storage, lock_name, owner_id, ttl_ms, now_ms());
}

Result<bool> pg_acquire_lock_at(const PostgresStorage& storage, const std::string& lock_name,
                                const std::string& owner_id, std::uint64_t ttl_ms, std::int64_t now) {
  const sql::DistributedLockRow lock{lock_name, owner_id, now, lock_expiry(now, ttl_ms)};
  return with_pg_connection(storage, [&](PgConnection& conn) -> Result<bool> {
    return TRY(sql::pg_query(conn, sql::pg_acquire_lock(lock))).rows() > 0;
  });
}

Result<bool> pg_extend_lock(const PostgresStorage& storage, const std::string& lock_name, const std::string& owner_id,
                            std::uint64_t ttl_ms) {
  return changed(storage,
                 sql::update_distributed_locks_expiry(kDialect, lock_name, owner_id, lock_expiry(now_ms(), ttl_ms)));
}

Result<bool> pg_release_lock(const PostgresStorage& storage, const std::string& lock_name,
                             const std::string& owner_id) {
  return changed(storage, sql::delete_distributed_locks_owned(kDialect, lock_name, owner_id));
}

Result<std::optional<sql::DistributedLockRow>> pg_get_lock_info(const PostgresStorage& storage,
                                                                const std::string& lock_name) {
  return one<sql::DistributedLockRow>(storage, sql::select_lock_by_name(kDialect, lock_name),
                                      [](PgRowReader& r) { return sql::read_distributed_lock_row(r); });
}

Result<std::int64_t> pg_reap_expired_locks(const PostgresStorage& storage, std::int64_t cutoff) {
  return execute(storage, sql::delete_distributed_locks_expired(kDialect, cutoff));
}

// ---- Worker registry -----------------------------------------------------------------------------

Result<void> pg_register_worker(const PostgresStorage& storage, WorkerRecord worker) {
  const std::int64_t now = now_ms();
  worker.last_heartbeat = now;
  worker.started_at = now;
  worker.status = std::string(sql::kWorkerStatusActive);
  // One upsert: its conflict arm keeps the optional columns this registration leaves out (tags,
  // resources), while what it carries, a new process's hostname and pid among them, overwrites.
  TRY(execute(storage, sql::upsert_workers(kDialect, worker)));
  return {};
}

Result<std::optional<bool>> pg_worker_heartbeat(const PostgresStorage& storage, const std::string& worker_id,
                                                const std::optional<std::string>& resource_health) {
  auto beat = TRY(sql::update_workers_heartbeat(kDialect, worker_id, now_ms(), resource_health));
  return with_pg_connection(storage, [&](PgConnection& conn) -> Result<std::optional<bool>> {
    TRY(sql::pg_execute(conn, beat));
    auto status = TRY(pg_query_one<std::string>(conn, sql::select_worker_status(kDialect, worker_id),
                                                [](PgRowReader& r) { return r.text(); }));
    if (!status) return std::optional<bool>();
    return std::optional<bool>(*status == sql::kWorkerStatusDraining);
  });
}

Result<std::vector<WorkerRecord>> pg_list_workers(const PostgresStorage& storage,
                                                  const std::optional<std::string>& namespace_name) {
  return rows<WorkerRecord>(storage, sql::select_workers_in_namespace(kDialect, namespace_name),
                            [](PgRowReader& r) { return sql::read_worker_row(r); });
}

Result<std::vector<std::string>> pg_list_live_workers(const PostgresStorage& storage, std::int64_t cutoff) {
  return texts(storage, sql::select_live_worker_ids(kDialect, cutoff));
}

Result<std::vector<std::string>> pg_reap_stale_workers(const PostgresStorage& storage, std::int64_t now) {
  return texts(storage, sql::pg_delete_stale_workers(saturating_sub(now, sql::kWorkerLivenessMs)));
}

Result<void> pg_unregister_worker(const PostgresStorage& storage, const std::string& worker_id) {
  TRY(execute(storage, sql::delete_workers_by_id(kDialect, worker_id)));
  return {};
}

Result<bool> pg_request_worker_drain(const PostgresStorage& storage, const std::string& worker_id,
                                     const std::optional<std::string>& namespace_name) {
  return changed(storage,
                 sql::update_workers_status_filtered(kDialect, worker_id, sql::kWorkerStatusDraining, namespace_name));
}

Result<void> pg_set_worker_status(const PostgresStorage& storage, const std::string& worker_id, bool draining) {
  const auto status = draining ? sql::kWorkerStatusDraining : sql::kWorkerStatusActive;
  TRY(execute(storage, TRY(sql::update_workers_status(kDialect, worker_id, status))));
  return {};
}

// ---- Periodic tasks ------------------------------------------------------------------------------

Result<void> pg_register_periodic(const PostgresStorage& storage, const PeriodicEntry& entry) {
  TRY(check_periodic_registration(entry));
  auto update = TRY(sql::update_periodic_tasks_definition(kDialect, entry));
  return run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<void> {
    if (TRY(sql::pg_execute(conn, update)) == 0)
      TRY(sql::pg_execute(conn, sql::insert_periodic_tasks(kDialect, entry)));
    return {};
  });
}

Result<std::vector<PeriodicEntry>> pg_list_periodic(const PostgresStorage& storage,
                                                    const std::optional<std::string>& namespace_name) {
  return rows<PeriodicEntry>(storage, sql::select_periodic_tasks(kDialect, namespace_name),
                             [](PgRowReader& r) { return sql::read_periodic_entry(r); });
}

Result<bool> pg_delete_periodic(const PostgresStorage& storage, const std::string& name,
                                const std::optional<std::string>& namespace_name) {
  return changed(storage, sql::delete_periodic_tasks_by_name(kDialect, namespace_name, name));
}

Result<bool> pg_set_periodic_enabled(const PostgresStorage& storage, const std::string& name, bool enabled,
                                     const std::optional<std::string>& namespace_name) {
  return changed(storage, sql::update_periodic_tasks_enabled(kDialect, namespace_name, name, enabled));
}

Result<std::vector<PeriodicEntry>> pg_list_due_periodic(const PostgresStorage& storage, std::int64_t now,
                                                        const std::optional<std::string>& namespace_name) {
  return rows<PeriodicEntry>(storage, sql::select_periodic_tasks_due(kDialect, now, namespace_name),
                             [](PgRowReader& r) { return sql::read_periodic_entry(r); });
}

Result<bool> pg_advance_periodic(const PostgresStorage& storage, const std::string& name, std::int64_t last_run,
                                 std::int64_t next_run, std::int64_t expected_next_run,
                                 const std::optional<std::string>& namespace_name) {
  return changed(storage, sql::update_periodic_tasks_run_times_guarded(kDialect, namespace_name, name, last_run,
                                                                       next_run, expected_next_run));
}

}  // namespace tarvok

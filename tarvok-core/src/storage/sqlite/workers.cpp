#include "storage/sqlite/workers.hpp"

#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {
constexpr SqlDialect kDialect = SqlDialect::Sqlite;
}  // namespace

Result<void> sqlite_register_worker(const SqliteStorage& storage, WorkerRecord worker) {
  const std::int64_t now = now_ms();
  worker.last_heartbeat = now;
  worker.started_at = now;
  worker.status = std::string(sql::kWorkerStatusActive);
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<void> {
    TRY(sql::sqlite_execute(conn, sql::upsert_workers(kDialect, worker)));
    return {};
  });
}

Result<std::optional<bool>> sqlite_worker_heartbeat(const SqliteStorage& storage, const std::string& worker_id,
                                                    const std::optional<std::string>& resource_health) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<std::optional<bool>> {
    TRY(sql::sqlite_execute(conn, TRY(sql::update_workers_heartbeat(kDialect, worker_id, now_ms(), resource_health))));
    auto status = TRY(sqlite_query_one<std::string>(conn, sql::select_worker_status(kDialect, worker_id),
                                                    [](sql::SqliteRowReader& r) { return r.text(); }));
    if (!status) return std::optional<bool>();
    return std::optional<bool>(*status == sql::kWorkerStatusDraining);
  });
}

Result<std::vector<WorkerRecord>> sqlite_list_workers(const SqliteStorage& storage,
                                                      const std::optional<std::string>& namespace_name) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_query_rows<WorkerRecord>(conn, sql::select_workers_in_namespace(kDialect, namespace_name),
                                                [](sql::SqliteRowReader& r) { return sql::read_worker_row(r); });
  });
}

Result<std::vector<std::string>> sqlite_list_live_workers(const SqliteStorage& storage, std::int64_t cutoff) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sqlite_query_texts(conn, sql::select_live_worker_ids(kDialect, cutoff));
  });
}

Result<std::vector<std::string>> sqlite_reap_stale_workers(const SqliteStorage& storage) {
  return sqlite_reap_stale_workers_at(storage, now_ms());
}

Result<std::vector<std::string>> sqlite_reap_stale_workers_at(const SqliteStorage& storage, std::int64_t now) {
  const std::int64_t cutoff = saturating_sub(now, sql::kWorkerLivenessMs);
  // Read and delete under the write lock, so the ids reported are exactly the rows removed: a
  // heartbeat cannot land between the two statements.
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<std::vector<std::string>> {
    std::vector<std::string> stale = TRY(sqlite_query_texts(conn, sql::select_stale_worker_ids(kDialect, cutoff)));
    for (const auto& chunk : chunk_ids(stale)) {
      TRY(sql::sqlite_execute(conn, sql::delete_workers_stale(kDialect, chunk, cutoff)));
    }
    return stale;
  });
}

Result<void> sqlite_unregister_worker(const SqliteStorage& storage, const std::string& worker_id) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<void> {
    TRY(sql::sqlite_execute(conn, sql::delete_workers_by_id(kDialect, worker_id)));
    return {};
  });
}

Result<bool> sqlite_request_worker_drain(const SqliteStorage& storage, const std::string& worker_id,
                                         const std::optional<std::string>& namespace_name) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<bool> {
    const auto statement =
        TRY(sql::update_workers_status_filtered(kDialect, worker_id, sql::kWorkerStatusDraining, namespace_name));
    return TRY(sql::sqlite_execute(conn, statement)) != 0;
  });
}

Result<void> sqlite_set_worker_status(const SqliteStorage& storage, const std::string& worker_id, bool draining) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<void> {
    const auto status = draining ? sql::kWorkerStatusDraining : sql::kWorkerStatusActive;
    TRY(sql::sqlite_execute(conn, TRY(sql::update_workers_status(kDialect, worker_id, status))));
    return {};
  });
}

}  // namespace tarvok

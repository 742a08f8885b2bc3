#include "storage/sqlite/fence.hpp"

#include "storage/sql/statements/execution_claims_update.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/stale_claims.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/claim_upkeep.hpp"
#include "storage/sqlite/claim.hpp"
#include "storage/sqlite/job_reads.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/sql_db.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"

namespace tarvok {

namespace {
constexpr SqlDialect kDialect = SqlDialect::Sqlite;
using sql::SqliteRowReader;
}  // namespace

Result<std::optional<std::string>> sqlite_claim_fence_state(SqliteConnection& conn, const ClaimIdentity& identity,
                                                            bool recreate) {
  return claim_fence_state<SqliteDb>(conn, identity, recreate);
}

Result<bool> sqlite_check_claim_fence(const SqliteStorage& storage, const ClaimIdentity& identity) {
  return claim_lost_from_state(with_sqlite_connection(
      storage, [&](SqliteConnection& conn) { return sqlite_claim_fence_state(conn, identity, false); }));
}

Result<std::vector<std::pair<Job, bool>>> sqlite_reap_stale_claims(const SqliteStorage& storage, std::int64_t now,
                                                                   const std::optional<std::string>& namespace_name) {
  return with_sqlite_connection(
      storage, [&](SqliteConnection& conn) { return timed_out_claims<SqliteDb>(conn, now, namespace_name); });
}

Result<bool> sqlite_clear_settle_deadline(const SqliteStorage& storage, const std::string& job_id,
                                          SettleDeadlineCondition condition,
                                          const std::optional<std::string>& namespace_name) {
  auto update = TRY(sql::update_execution_claims_settle_deadline(kDialect, job_id, settle_deadline_guard(condition),
                                                                 condition.value));
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<bool> {
    if (namespace_name) {
      auto stored = TRY(sqlite_query_one<std::optional<std::string>>(
          conn, sql::select_job_namespace(kDialect, job_id),
          [](SqliteRowReader& r) { return sql::read_job_namespace_row(r); }));
      if (!stored || *stored != namespace_name) return true;
    }
    return TRY(sql::sqlite_execute(conn, update)) == 0;
  });
}

Result<std::vector<std::pair<Job, std::string>>> sqlite_list_orphaned_claims(
    const SqliteStorage& storage, const std::vector<std::string>& live_workers,
    const std::optional<std::string>& namespace_name) {
  if (live_workers.empty()) return std::vector<std::pair<Job, std::string>>();
  return with_sqlite_connection(
      storage, [&](SqliteConnection& conn) { return orphaned_claims<SqliteDb>(conn, live_workers, namespace_name); });
}

Result<std::pair<bool, std::int64_t>> sqlite_adopt_claims(const SqliteStorage& storage, const std::string& job_id,
                                                          const std::string& old_owner, const std::string& new_owner) {
  const std::int64_t now = now_ms();
  const std::int64_t epoch = new_claim_epoch();
  auto update = TRY(sql::update_execution_claims_claim(kDialect, job_id, old_owner, new_owner, now, epoch));
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<std::pair<bool, std::int64_t>> {
    return std::pair(TRY(sql::sqlite_execute(conn, update)) > 0, epoch);
  });
}

Result<void> sqlite_release_claim(const SqliteStorage& storage, const std::string& job_id,
                                  const std::optional<std::string>& namespace_name) {
  if (namespace_name && !TRY(sqlite_get_job(storage, job_id, namespace_name))) return {};
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<void> {
    TRY(sql::sqlite_execute(conn, sql::delete_execution_claims_by_job(kDialect, job_id)));
    return {};
  });
}

Result<std::int64_t> sqlite_purge_stale_claims(const SqliteStorage& storage, std::int64_t cutoff) {
  const std::int64_t now = now_ms();
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_execute(conn, sql::delete_execution_claims_stale_not_running(kDialect, cutoff, now));
  });
}

}  // namespace tarvok

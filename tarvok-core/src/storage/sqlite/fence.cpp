/*
 * Tells whether a claim still holds its job and clears settle deadlines, using SQL helpers on
 * SQLite. The check borrows a connection and reduces the fence state to a boolean, while the clear
 * does its namespace lookup and update in one immediate transaction.
 */
#include "storage/sqlite/fence.hpp"

#include "storage/sql/statements/execution_claims_update.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql_common/claim_upkeep.hpp"
#include "storage/sqlite/backend_constants.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/sql_db.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok {

namespace {
using sql::SqliteRowReader;
using sqlite_backend::kDialect;
}  // namespace

Result<std::optional<std::string>> sqlite_claim_fence_state(SqliteConnection& conn, const ClaimIdentity& identity,
                                                            bool recreate) {
  return claim_fence_state<SqliteDb>(conn, identity, recreate);
}

Result<bool> sqlite_check_claim_fence(const SqliteStorage& storage, const ClaimIdentity& identity) {
  // With `recreate` false, this check does not write a missing claim row.
  return claim_lost_from_state(with_sqlite_connection(
      storage, [&](SqliteConnection& conn) { return sqlite_claim_fence_state(conn, identity, false); }));
}

Result<bool> sqlite_clear_settle_deadline(const SqliteStorage& storage, const std::string& job_id,
                                          SettleDeadlineCondition condition,
                                          const std::optional<std::string>& namespace_name) {
  // Built first, so an error here returns before the write lock is taken.
  auto update = TRY(sql::update_execution_claims_settle_deadline(kDialect, job_id, settle_deadline_guard(condition),
                                                                 condition.value));
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<bool> {
    if (namespace_name) {
      auto stored = TRY(sqlite_query_one<std::optional<std::string>>(
          conn, sql::select_job_namespace(kDialect, job_id),
          [](SqliteRowReader& r) { return sql::read_job_namespace_row(r); }));
      // A missing job, a job without a namespace and one in another namespace all give true, the
      // same answer as an update that changes no row.
      if (!stored || *stored != namespace_name) return true;
    }
    return TRY(sql::sqlite_execute(conn, update)) == 0;
  });
}

}  // namespace tarvok

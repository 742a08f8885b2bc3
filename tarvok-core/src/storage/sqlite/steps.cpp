/*
 * Loads a job's recorded steps and commits new ones on SQLite. Both commits take the same path:
 * clamp the limits, open an immediate transaction, check the claim through `fence`, then hand the
 * job's namespace to the shared commit code of sql_common. The load is a plain read on a pooled
 * connection and checks no claim.
 */
#include "storage/sqlite/steps.hpp"

#include "storage/sql/statements/job_steps.hpp"
#include "storage/sql_common/step_commit.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/sql_db.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Sqlite;

// Packs the caller's claim into a ClaimIdentity and checks it on the open transaction's
// connection. The value handed back is the job's namespace, which the commit needs; a refusal
// comes back as the error.
Result<std::optional<std::string>> fence(SqliteConnection& conn, const StepToCommit& step, const std::string& owner,
                                         std::int32_t attempt, std::optional<std::int64_t> epoch,
                                         const std::optional<std::string>& namespace_name) {
  return sqlite_claim_fence_state(conn, ClaimIdentity{step.job_id, owner, attempt, epoch, namespace_name}, true);
}

}  // namespace

Result<std::vector<StepSnapshot>> sqlite_load_job_steps(const SqliteStorage& storage, const std::string& job_id,
                                                        const std::optional<std::string>& namespace_name) {
  auto rows = TRY(with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_query_rows<sql::JobStepRow>(conn, sql::select_steps_of_job(kDialect, job_id, namespace_name),
                                                   [](sql::SqliteRowReader& r) { return sql::read_job_step_row(r); });
  }));
  // Converted after the callback has returned, so the connection isn't held during the conversion.
  return step_rows_to_snapshots(std::move(rows));
}

Result<bool> sqlite_commit_step(const SqliteStorage& storage, const StepToCommit& step, const std::string& owner,
                                std::int32_t attempt, std::optional<std::int64_t> epoch, const StepLimits& limits,
                                const std::optional<std::string>& namespace_name) {
  const StepLimits max = limits.clamped();
  // Checked before BEGIN, so an oversized result never takes the write lock, and its error comes
  // ahead of a lost claim's.
  TRY(check_step_result_size(step, max));
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<bool> {
    // Must share the transaction with the write below: the lock taken at BEGIN keeps another
    // worker from re-claiming the job between check and commit.
    const auto job_namespace = TRY(fence(conn, step, owner, attempt, epoch, namespace_name));
    return commit_step_tx<SqliteDb>(conn, step, job_namespace, max);
  });
}

Result<std::pair<bool, std::int64_t>> sqlite_commit_sleep_step(const SqliteStorage& storage, const StepToCommit& step,
                                                               const std::string& owner, std::int32_t attempt,
                                                               std::optional<std::int64_t> epoch, std::int64_t wake_at,
                                                               const StepLimits& limits,
                                                               const std::optional<std::string>& namespace_name) {
  const StepLimits max = limits.clamped();
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<std::pair<bool, std::int64_t>> {
    // A lost claim leaves here, before the step is recorded or the job parked.
    const auto job_namespace = TRY(fence(conn, step, owner, attempt, epoch, namespace_name));
    return commit_sleep_step_tx<SqliteDb>(conn, step, job_namespace, wake_at, max);
  });
}

}  // namespace tarvok

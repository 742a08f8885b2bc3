/*
 * Decides whether a caller still holds a job by comparing its ClaimIdentity with the job's attempt
 * state and claim row, read together in one statement. Reading, decoding and checking are separate
 * steps, so the locking path inside a transaction and the advisory path apply the same rules. The
 * settle-deadline clear stands apart: a guarded update whose row count is the answer.
 */
#include "storage/postgres/fence.hpp"

#include <span>

#include "storage/postgres/backend_constants.hpp"
#include "storage/postgres/rows.hpp"
#include "storage/postgres/sql_db.hpp"
#include "storage/postgres/sql_side.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/statements/execution_claims_update.hpp"
#include "storage/sql_common/claim_upkeep.hpp"

namespace tarvok {

namespace {

using postgres_backend::kDialect;

Result<bool> changed(const PostgresStorage& storage, const sql::Rendered& statement) {
  return with_pg_connection(
      storage, [&](PgConnection& conn) -> Result<bool> { return TRY(sql::pg_execute(conn, statement)) != 0; });
}

// FOR UPDATE names jobs alone because PostgreSQL rejects it on the nullable side of an outer join.
// Ordering by id makes calls with overlapping ids take their locks in the same sequence, which
// keeps them from deadlocking on each other.
std::string fence_rows_text(bool lock) {
  return std::string(
             "SELECT jobs.id, jobs.status, jobs.retry_count, jobs.namespace, claim.job_id IS NOT NULL, "
             "claim.worker_id, claim.epoch FROM jobs LEFT JOIN execution_claims AS claim ON claim.job_id = jobs.id "
             "WHERE jobs.id = ANY($1)") +
         (lock ? " ORDER BY jobs.id FOR UPDATE OF jobs" : "");
}

}  // namespace

Result<std::optional<std::string>> pg_claim_fence_state(PgConnection& conn, const ClaimIdentity& identity,
                                                        bool recreate) {
  if (recreate) return claim_fence_state<PgDb>(conn, identity, recreate, FenceRowLock::ForUpdate);
  // Job and claim in one locking read: the settles check their identity this way.
  const auto rows = TRY(pg_fence_rows(conn, {identity.job_id}, true));
  TRY(pg_check_fence_rows(identity, rows));
  // at() finds the row: an absent job has already failed the check above.
  return rows.at(identity.job_id).state.namespace_;
}

Result<std::unordered_map<std::string, PgFenceRow>> pg_fence_rows(PgConnection& conn,
                                                                  const std::vector<std::string>& ids, bool lock) {
  // Both texts stay fixed, so the Cached plan prepares each at most once per connection.
  static const std::string plain = fence_rows_text(false);
  static const std::string locking = fence_rows_text(true);
  const PgParam list{pg_oid::kTextArray, sql::pg_binary_value(sql::Bind{sql::BindType::TextList, ids}), 1};
  PgResult result = TRY(conn.query(lock ? locking : plain, std::span<const PgParam>(&list, 1), PgPlan::Cached));
  return pg_read_fence_rows(result);
}

Result<std::unordered_map<std::string, PgFenceRow>> pg_read_fence_rows(const PgResult& result) {
  std::unordered_map<std::string, PgFenceRow> rows;
  for (int r = 0; r < result.rows(); ++r) {
    if (result.is_null(r, 0)) continue;
    sql::PgRowReader reader(result, r);
    // The reader takes columns in sequence, so these reads must follow the select list's order,
    // and the claim columns are read even when there is no claim.
    std::string id = TRY(reader.text());
    PgFenceRow row;
    row.state = TRY(sql::read_job_attempt_state_row(reader));
    const bool claimed = TRY(reader.boolean());
    auto worker = TRY(reader.opt_text());
    auto epoch = TRY(reader.opt_int8());
    // A claim row with a NULL worker still gives an owner, with an empty name; only a missing row
    // leaves `owner` unset.
    if (claimed) row.owner = ClaimOwner(worker.value_or(std::string()), epoch);
    rows.emplace(std::move(id), std::move(row));
  }
  return rows;
}

Result<void> pg_check_fence_rows(const ClaimIdentity& identity,
                                 const std::unordered_map<std::string, PgFenceRow>& rows) {
  auto it = rows.find(identity.job_id);
  const bool held =
      it != rows.end() && attempt_held(identity, it->second.state) && owner_held(identity, it->second.owner);
  if (!held) return std::unexpected(core_error::ClaimLost{identity.job_id});
  return {};
}

Result<bool> pg_check_claim_fence(const PostgresStorage& storage, const ClaimIdentity& identity) {
  return with_pg_connection(storage, [&](PgConnection& conn) -> Result<bool> {
    auto rows = TRY(pg_fence_rows(conn, {identity.job_id}, false));
    // Inverted, since true means lost. A failed query has already returned as an error, so it is
    // never reported as a lost claim.
    return !pg_check_fence_rows(identity, rows).has_value();
  });
}

Result<bool> pg_clear_settle_deadline(const PostgresStorage& storage, const std::string& job_id,
                                      SettleDeadlineCondition condition,
                                      const std::optional<std::string>& namespace_name) {
  // A job not found in the namespace counts as nothing cleared; without a namespace this lookup is
  // skipped.
  if (namespace_name && !TRY(PgSide{storage}.get_job(job_id, namespace_name))) return true;
  auto update = TRY(sql::update_execution_claims_settle_deadline(kDialect, job_id, settle_deadline_guard(condition),
                                                                 condition.value));
  // One updated row gives false (cleared); zero rows, as when the guard does not match, give true.
  return !TRY(changed(storage, update));
}

}  // namespace tarvok

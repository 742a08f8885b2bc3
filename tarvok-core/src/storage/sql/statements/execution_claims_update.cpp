/*
 * Builds the two conditional UPDATEs of an execution claim as rendered statements. Each puts the
 * state the caller expects into its WHERE clause, so check and write happen in one statement and a
 * claim that has changed in the meantime matches no row.
 */
#include "storage/sql/statements/execution_claims_update.hpp"

#include "storage/sql/schema.hpp"

namespace tarvok::sql {

Result<Rendered> update_execution_claims_claim(SqlDialect dialect, std::string_view job_id, std::string_view gone_owner,
                                               std::string_view new_owner, std::int64_t claimed_at,
                                               std::optional<std::int64_t> epoch) {
  return Update(execution_claims::table)
      .set(execution_claims::worker_id, text(new_owner))
      .set(execution_claims::claimed_at, int8(claimed_at))
      .set(execution_claims::epoch, int8(epoch))
      .where(and_(eq(execution_claims::job_id, text(job_id)), eq(execution_claims::worker_id, text(gone_owner))))
      .render(dialect);
}

Result<Rendered> update_execution_claims_settle_deadline(SqlDialect dialect, std::string_view job_id,
                                                         SettleDeadlineGuard guard, std::int64_t value) {
  Update u(execution_claims::table);
  // The empty optional binds NULL. Requiring a deadline that is not null makes a repeated clearing
  // change no row, even under Any, which ignores value.
  u.set(execution_claims::settle_deadline_ms, int8(std::optional<std::int64_t>()))
      .where(and_(eq(execution_claims::job_id, text(job_id)), is_not_null(execution_claims::settle_deadline_ms)));
  switch (guard) {
    case SettleDeadlineGuard::Any:
      break;
    case SettleDeadlineGuard::Epoch:
      u.where(eq(execution_claims::epoch, int8(value)));
      break;
    case SettleDeadlineGuard::DeadlineAtMost:
      // The bound is inclusive: with value 5000 a deadline of 5000 is cleared and one of 5001
      // stays.
      u.where(le(execution_claims::settle_deadline_ms, int8(value)));
      break;
  }
  return u.render(dialect);
}

}  // namespace tarvok::sql

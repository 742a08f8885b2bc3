/*
 * Renders the SQL by which workers register, claim jobs and hold named leases; nothing here
 * executes, so the caller runs each statement and judges it by its rows or row count. The where_
 * helpers hold the conditions, some of them shared by several statements or built from one
 * another. Row structs are turned into an InsertRow and handed to overloads of the same name that
 * take such a row. No clock is read: every cutoff and `now` comes from the caller.
 */
#include "storage/sql/statements/workers_claims_locks.hpp"

#include <utility>

#include "storage/sql/assembled_select.hpp"
#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace {

// The one mapping from a claim to its columns, shared by the single, if-absent and batch inserts
// so that they cannot drift apart. The settle deadline is not among the columns, so an insert
// never supplies one.
InsertRow claim_row(const ExecutionClaimRow& claim) {
  InsertRow row;
  row.value(execution_claims::job_id, text(claim.job_id))
      .value(execution_claims::worker_id, text(claim.worker_id))
      .value(execution_claims::claimed_at, int8(claim.claimed_at))
      .value(execution_claims::epoch, opt_int8(claim.epoch));
  return row;
}

}  // namespace

// ---- Filters -----------------------------------------------------------------------------------

Sql where_lock_name_and_owner(std::string_view lock_name, std::string_view owner_id) {
  // The owner term is what stops a former holder from extending or releasing a lease that has
  // since passed to someone else.
  return and_(eq(distributed_locks::lock_name, text(lock_name)), eq(distributed_locks::owner_id, text(owner_id)));
}

Sql where_workers_stale_in(std::vector<std::string> worker_ids, std::int64_t cutoff) {
  return and_(in_texts(workers::worker_id, std::move(worker_ids)), lt(workers::last_heartbeat, int8(cutoff)));
}

Sql where_claim_jobs_settle_pending(std::vector<std::string> job_ids) {
  // Jobs whose claim has no deadline drop out here, so a job missing from the result may still be
  // claimed.
  return and_(in_texts(execution_claims::job_id, std::move(job_ids)),
              is_not_null(execution_claims::settle_deadline_ms));
}

Sql where_claim_settle_deadline_open(std::int64_t now) {
  // The NULL test has to be spelled out, since NULL < now is not true in SQL and would hide claims
  // without a deadline. With now = 1000, NULL and 999 count as open, while 1000 and 1001 still
  // protect the claim.
  return or_(is_null(execution_claims::settle_deadline_ms), lt(execution_claims::settle_deadline_ms, int8(now)));
}

Sql where_execution_claims_stale(std::int64_t cutoff, std::int64_t now) {
  // Age alone is not enough: with cutoff 5000 and now 9000, a claim taken at 4000 matches if its
  // deadline is NULL or 8999, but not if it is 9500, because its settlement is still pending.
  return and_(lt(execution_claims::claimed_at, int8(cutoff)), where_claim_settle_deadline_open(now));
}

Sql where_claims_not_by_workers(std::vector<std::string> worker_ids) {
  // Negated membership rather than NOT IN, so an empty list keeps every claim on both engines.
  return not_(in_texts(execution_claims::worker_id, std::move(worker_ids)));
}

Sql and_workers_namespace_eq(Sql filter, std::string_view namespace_name) {
  return and_(std::move(filter), eq(workers::namespace_, text(namespace_name)));
}

Sql and_workers_namespace_is_null(Sql filter) {
  // Needed beside the equality form because namespace = NULL matches no row in SQL.
  return and_(std::move(filter), is_null(workers::namespace_));
}

// ---- workers -----------------------------------------------------------------------------------

Rendered upsert_workers(SqlDialect dialect, const WorkerRow& w) {
  // Each column is listed once and feeds both halves of the upsert, so a column added here is both
  // inserted and updated on conflict. The opt_ helpers may yield an absent value; the plain ones
  // mark the columns that a registration always supplies.
  const std::pair<Column, OptSql> values[] = {
      {workers::worker_id, text(w.worker_id)},
      {workers::last_heartbeat, int8(w.last_heartbeat)},
      {workers::queues, text(w.queues)},
      {workers::status, text(w.status)},
      {workers::tags, opt_text(w.tags)},
      {workers::resources, opt_text(w.resources)},
      {workers::resource_health, opt_text(w.resource_health)},
      {workers::threads, int4(w.threads)},
      {workers::started_at, opt_int8(w.started_at)},
      {workers::hostname, opt_text(w.hostname)},
      {workers::pid, opt_int4(w.pid)},
      {workers::pool_type, opt_text(w.pool_type)},
      {workers::sdk, opt_text(w.sdk)},
      {workers::sdk_version, opt_text(w.sdk_version)},
      {workers::registry_fingerprint, opt_text(w.registry_fingerprint)},
      {workers::namespace_, opt_text(w.namespace_)},
  };
  // The same values again as the conflict's assignments; an absent one has no assignment, so on a
  // conflict the stored row keeps every optional column this registration does not give.
  InsertRow row;
  // Both lists must be filled from the same values, or a new worker and a returning one would end
  // up with different rows.
  Assignments changes;
  for (const auto& [column, value] : values) {
    row.value(column, value);
    changes.set(column, value);
  }
  // Resolves to the overload taking an InsertRow and Assignments, not back to this function.
  return upsert_workers(dialect, std::move(row), std::move(changes));
}

Result<Rendered> update_workers_heartbeat(SqlDialect dialect, std::string_view worker_id, std::int64_t now,
                                          const std::optional<std::string>& resource_health) {
  // Unlike the upsert, this uses text rather than opt_text for the health value, so a heartbeat
  // without one clears the stored health instead of keeping it. A worker with no row changes
  // nothing, since an UPDATE cannot create it.
  return Update(workers::table)
      .set(workers::last_heartbeat, int8(now))
      .set(workers::resource_health, text(resource_health))
      .where(eq(workers::worker_id, text(worker_id)))
      .render(dialect);
}

Result<Rendered> update_workers_status(SqlDialect dialect, std::string_view worker_id, std::string_view status) {
  return Update(workers::table)
      .set(workers::status, text(status))
      .where(eq(workers::worker_id, text(worker_id)))
      .render(dialect);
}

Result<Rendered> update_workers_status_filtered(SqlDialect dialect, std::string_view worker_id, std::string_view status,
                                                const std::optional<std::string>& namespace_name) {
  // The id comes first and the namespace term is then added in either case, so a caller without a
  // namespace cannot change a worker that has one, even when the id matches.
  Sql filter = eq(workers::worker_id, text(worker_id));
  filter = namespace_name ? and_workers_namespace_eq(std::move(filter), *namespace_name)
                          : and_workers_namespace_is_null(std::move(filter));
  return Update(workers::table).set(workers::status, text(status)).where(std::move(filter)).render(dialect);
}

Rendered delete_workers_by_id(SqlDialect dialect, std::string_view worker_id) {
  return Delete(workers::table).where(eq(workers::worker_id, text(worker_id))).render(dialect);
}

Rendered delete_workers_stale(SqlDialect dialect, std::vector<std::string> worker_ids, std::int64_t cutoff) {
  // The ids alone would be a stale snapshot. If a worker was read at 900 against cutoff 1000 and
  // then beats at 1200, the second term no longer holds and its row stays.
  return Delete(workers::table).where(where_workers_stale_in(std::move(worker_ids), cutoff)).render(dialect);
}

Rendered select_worker_status(SqlDialect dialect, std::string_view worker_id) {
  return Select(workers::table)
      .columns(Sql(workers::status))
      .where(eq(workers::worker_id, text(worker_id)))
      .limit(1)
      .render(dialect);
}

Rendered select_stale_worker_ids(SqlDialect dialect, std::int64_t cutoff) {
  // Strict here and inclusive in select_live_worker_ids, so the two split the workers without
  // overlap for the same cutoff: at 70000, a heartbeat of 69999 is stale and one of 70000 is live.
  return Select(workers::table)
      .columns(Sql(workers::worker_id))
      .where(lt(workers::last_heartbeat, int8(cutoff)))
      .render(dialect);
}

Rendered select_live_worker_ids(SqlDialect dialect, std::int64_t cutoff) {
  return Select(workers::table)
      .columns(Sql(workers::worker_id))
      .where(ge(workers::last_heartbeat, int8(cutoff)))
      .render(dialect);
}

Rendered select_workers_in_namespace(SqlDialect dialect, const std::optional<std::string>& namespace_name) {
  return assembled_select_workers().where(namespace_filter(workers::namespace_, namespace_name)).render(dialect);
}

// ---- execution_claims --------------------------------------------------------------------------

Rendered insert_execution_claims(SqlDialect dialect, const ExecutionClaimRow& claim) {
  // claim_row's type selects the InsertRow overload, so this is no recursion; the if-absent and
  // batch forms work the same way.
  return insert_execution_claims(dialect, claim_row(claim));
}

Rendered insert_execution_claims_if_absent_pg(const ExecutionClaimRow& claim) {
  return insert_execution_claims_if_absent_pg(claim_row(claim));
}

Rendered insert_execution_claims_batch_pg(std::span<const ExecutionClaimRow> claims) {
  std::vector<InsertRow> rows;
  rows.reserve(claims.size());
  for (const ExecutionClaimRow& claim : claims) rows.push_back(claim_row(claim));
  return insert_execution_claims_batch_pg(std::move(rows));
}

std::vector<Rendered> insert_execution_claims_batches_pg(std::span<const ExecutionClaimRow> claims) {
  std::vector<Rendered> statements;
  // Steps through the claims in order. For 12000 claims `at` is 0, 5000 and 10000, giving
  // statements of 5000, 5000 and 2000 rows; the min keeps the last subspan inside the input. The
  // loop never passes on an empty span.
  for (std::size_t at = 0; at < claims.size(); at += kClaimBatchRowsPg) {
    statements.push_back(
        insert_execution_claims_batch_pg(claims.subspan(at, std::min(kClaimBatchRowsPg, claims.size() - at))));
  }
  return statements;
}

Rendered delete_execution_claims_by_job(SqlDialect dialect, std::string_view job_id) {
  // Matches on the job alone, so the claim goes whichever worker or epoch it carries.
  return Delete(execution_claims::table).where(eq(execution_claims::job_id, text(job_id))).render(dialect);
}

Rendered delete_execution_claims_by_job_grouped(SqlDialect dialect, std::string_view job_id) {
  return delete_execution_claims_by_job(dialect, job_id);
}

Rendered delete_execution_claims_stale(SqlDialect dialect, std::int64_t cutoff, std::int64_t now) {
  return Delete(execution_claims::table).where(where_execution_claims_stale(cutoff, now)).render(dialect);
}

Rendered select_claimed_job_ids_in(SqlDialect dialect, std::vector<std::string> job_ids) {
  // Ids absent from the result have no claim; the order of the rows is not tied to the order of
  // the ids.
  return Select(execution_claims::table)
      .columns(Sql(execution_claims::job_id))
      .where(in_texts(execution_claims::job_id, std::move(job_ids)))
      .render(dialect);
}

Rendered select_claim_deadlines_in(SqlDialect dialect, std::vector<std::string> job_ids) {
  return Select(execution_claims::table)
      .columns(execution_claims_select_job_settle_deadline())
      .where(where_claim_jobs_settle_pending(std::move(job_ids)))
      .render(dialect);
}

Rendered select_claims_not_by_workers(SqlDialect dialect, std::vector<std::string> worker_ids) {
  // With an empty worker list this returns every claim, so a caller that treats the result as
  // orphaned sees all of them when no worker is live.
  return Select(execution_claims::table)
      .columns(execution_claims_select_job_worker())
      .where(where_claims_not_by_workers(std::move(worker_ids)))
      .render(dialect);
}

Rendered select_claim_owner_by_job(SqlDialect dialect, std::string_view job_id) {
  return Select(execution_claims::table)
      .columns(execution_claims_select_worker_epoch())
      .where(eq(execution_claims::job_id, text(job_id)))
      .limit(1)
      .render(dialect);
}

// ---- distributed_locks -------------------------------------------------------------------------

Rendered insert_distributed_locks(SqlDialect dialect, const DistributedLockRow& lock) {
  InsertRow row;
  row.value(distributed_locks::lock_name, text(lock.lock_name))
      .value(distributed_locks::owner_id, text(lock.owner_id))
      .value(distributed_locks::acquired_at, int8(lock.acquired_at))
      .value(distributed_locks::expires_at, int8(lock.expires_at));
  return insert_distributed_locks(dialect, std::move(row));
}

Result<Rendered> update_distributed_locks_owner_pg(const DistributedLockRow& lock) {
  // The WHERE clause checks neither the old owner nor the expiry; it relies on the row lock the
  // caller holds from its read until this update. Without that lock two takers could each
  // overwrite the other.
  return Update(distributed_locks::table)
      .set(distributed_locks::owner_id, text(lock.owner_id))
      .set(distributed_locks::acquired_at, int8(lock.acquired_at))
      .set(distributed_locks::expires_at, int8(lock.expires_at))
      .where(eq(distributed_locks::lock_name, text(lock.lock_name)))
      .render(SqlDialect::Postgres);
}

Result<Rendered> update_distributed_locks_expiry(SqlDialect dialect, std::string_view lock_name,
                                                 std::string_view owner_id, std::int64_t expires_at) {
  // Zero rows changed means the lock is gone or has another owner, without telling which.
  return Update(distributed_locks::table)
      .set(distributed_locks::expires_at, int8(expires_at))
      .where(where_lock_name_and_owner(lock_name, owner_id))
      .render(dialect);
}

Rendered delete_distributed_locks_owned(SqlDialect dialect, std::string_view lock_name, std::string_view owner_id) {
  return Delete(distributed_locks::table).where(where_lock_name_and_owner(lock_name, owner_id)).render(dialect);
}

Rendered delete_distributed_locks_expired(SqlDialect dialect, std::int64_t now) {
  // Inclusive, unlike the settle deadline test: with now = 1000 a lease that expires at 1000 is
  // already over and is removed.
  return Delete(distributed_locks::table).where(le(distributed_locks::expires_at, int8(now))).render(dialect);
}

Rendered select_lock_by_name(SqlDialect dialect, std::string_view lock_name) {
  return Select(distributed_locks::table)
      .columns(distributed_locks_select_all())
      .where(eq(distributed_locks::lock_name, text(lock_name)))
      .limit(1)
      .render(dialect);
}

}  // namespace tarvok::sql

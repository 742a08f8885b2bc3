#pragma once
// Statements of the tables that let many workers share one database: the worker registry
// (`workers`), the execution claims with their fencing epochs (`execution_claims`) and the named
// leases (`distributed_locks`). Every write that races another process carries its guard in the
// WHERE clause; the caller learns whether it won from the number of rows changed (0 means the
// guard did not hold, which is no error). The claim take-over and the settle-deadline clear live
// in execution_claims_update.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sql/statement.hpp"
#include "storage/sql/statements/coordination_rows.hpp"

namespace tarvok::sql {

// Worker liveness window and claim age after which an unsettled claim is purged.
inline constexpr std::int64_t kWorkerLivenessMs = 30000;
inline constexpr std::int64_t kStaleClaimAgeMs = 3600000;
// Rows per statement of a PostgreSQL batch claim.
inline constexpr std::size_t kClaimBatchRowsPg = 5000;

// ---- Filters -----------------------------------------------------------------------------------
Sql where_lock_name_and_owner(std::string_view lock_name, std::string_view owner_id);
// worker_id IN ids AND last_heartbeat < cutoff
Sql where_workers_stale_in(std::vector<std::string> worker_ids, std::int64_t cutoff);
Sql where_claim_jobs_settle_pending(std::vector<std::string> job_ids);    // job_id IN ids AND deadline set
Sql where_claim_settle_deadline_open(std::int64_t now);                   // deadline NULL OR < now
Sql where_execution_claims_stale(std::int64_t cutoff, std::int64_t now);  // claimed_at < cutoff AND open
Sql where_claims_not_by_workers(std::vector<std::string> worker_ids);     // NOT (worker_id IN ids)
// Extenders: `filter` becomes (filter AND term).
Sql and_workers_namespace_eq(Sql filter, std::string_view namespace_name);
Sql and_workers_namespace_is_null(Sql filter);

// ---- workers -----------------------------------------------------------------------------------
// INSERT ON CONFLICT (worker_id) DO UPDATE of the five fixed columns and each present optional one,
// in both dialects: what a re-registration leaves out keeps its value. PostgreSQL names all sixteen
// columns (DEFAULT for absent ones), SQLite only the present ones.
Rendered upsert_workers(SqlDialect dialect, const WorkerRow& worker);
// An absent resource health is written as NULL.
Result<Rendered> update_workers_heartbeat(SqlDialect dialect, std::string_view worker_id, std::int64_t now,
                                          const std::optional<std::string>& resource_health);
Result<Rendered> update_workers_status(SqlDialect dialect, std::string_view worker_id, std::string_view status);
// Scoped to the caller's namespace: namespace = ? with one, namespace IS NULL without.
Result<Rendered> update_workers_status_filtered(SqlDialect dialect, std::string_view worker_id, std::string_view status,
                                                const std::optional<std::string>& namespace_name);
Rendered delete_workers_by_id(SqlDialect dialect, std::string_view worker_id);
// Re-checks the cutoff so a worker that heartbeats after the id read keeps its row.
Rendered delete_workers_stale(SqlDialect dialect, std::vector<std::string> worker_ids, std::int64_t cutoff);

Rendered select_worker_status(SqlDialect dialect, std::string_view worker_id);
Rendered select_stale_worker_ids(SqlDialect dialect, std::int64_t cutoff);  // last_heartbeat < cutoff
Rendered select_live_worker_ids(SqlDialect dialect, std::int64_t cutoff);   // last_heartbeat >= cutoff
// Whole rows (read_worker_row) of one namespace, or of workers without one.
Rendered select_workers_in_namespace(SqlDialect dialect, const std::optional<std::string>& namespace_name);

// ---- execution_claims --------------------------------------------------------------------------
// The plain insert: SQLite learns of an existing claim from the unique-key violation.
Rendered insert_execution_claims(SqlDialect dialect, const ExecutionClaimRow& claim);
// ON CONFLICT (job_id) DO NOTHING: one row affected means claimed.
Rendered insert_execution_claims_if_absent_pg(const ExecutionClaimRow& claim);
// Multi-row, ON CONFLICT (job_id) DO NOTHING RETURNING job_id, epoch: the rows claimed.
Rendered insert_execution_claims_batch_pg(std::span<const ExecutionClaimRow> claims);
// The batch split into statements of at most kClaimBatchRowsPg rows, in order; none for no claims.
std::vector<Rendered> insert_execution_claims_batches_pg(std::span<const ExecutionClaimRow> claims);

Rendered delete_execution_claims_by_job(SqlDialect dialect, std::string_view job_id);
// The release of a claim (retry, requeue, sleep, rescheduling, shedding): the same statement.
Rendered delete_execution_claims_by_job_grouped(SqlDialect dialect, std::string_view job_id);
// Claims taken before `cutoff` whose settle deadline is absent or before `now`.
Rendered delete_execution_claims_stale(SqlDialect dialect, std::int64_t cutoff, std::int64_t now);

Rendered select_claimed_job_ids_in(SqlDialect dialect, std::vector<std::string> job_ids);
Rendered select_claim_deadlines_in(SqlDialect dialect, std::vector<std::string> job_ids);        // (job_id, deadline)
Rendered select_claims_not_by_workers(SqlDialect dialect, std::vector<std::string> worker_ids);  // (job, worker)
Rendered select_claim_owner_by_job(SqlDialect dialect, std::string_view job_id);                 // (worker, epoch)

// ---- distributed_locks -------------------------------------------------------------------------
// SQLite: REPLACE INTO (the caller has found the row absent or expired under BEGIN EXCLUSIVE).
// PostgreSQL: ON CONFLICT (lock_name) DO NOTHING; the caller reads the owner back.
Rendered insert_distributed_locks(SqlDialect dialect, const DistributedLockRow& lock);
// Take-over of a row read FOR UPDATE and found expired: owner, acquired_at, expires_at by name.
Result<Rendered> update_distributed_locks_owner_pg(const DistributedLockRow& lock);
// Only the owner extends; the old expiry is not looked at.
Result<Rendered> update_distributed_locks_expiry(SqlDialect dialect, std::string_view lock_name,
                                                 std::string_view owner_id, std::int64_t expires_at);
Rendered delete_distributed_locks_owned(SqlDialect dialect, std::string_view lock_name, std::string_view owner_id);
// Every lock whose lease ended at or before `now`.
Rendered delete_distributed_locks_expired(SqlDialect dialect, std::int64_t now);

Rendered select_lock_by_name(SqlDialect dialect, std::string_view lock_name);  // read_distributed_lock_row

}  // namespace tarvok::sql

#pragma once
// What PostgreSQL settles its own way: the batch success in one fenced statement and the archive
// moves sent in one round trip; the single settles, dead-lettering and the cascade over waiting
// dependents are sql_common/settlement.hpp's. Also the cancel of a pending job and the cancel
// flag, and progress. Each runs on one checked-out connection; every multi-statement change is one
// transaction.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/postgres/store.hpp"
#include "storage/records.hpp"

namespace tarvok {

// Inside the caller's transaction: inserts `job` (already carrying its final status, times and
// result or error) into archived_jobs, then deletes its jobs, job_steps and execution_claims rows.
Result<void> pg_archive_job(PgConnection& conn, const Job& job);
// pg_archive_job for each of `jobs` in order, all in one round trip (no write waits on an answer).
Result<void> pg_archive_jobs(PgConnection& conn, std::span<const Job> jobs);
// Archives every Complete, Dead or Cancelled job whose completed_at is before `cutoff` in one
// transaction; the number removed from jobs (one already archived is removed, not copied again).
Result<std::int64_t> pg_archive_old_jobs(const PostgresStorage& storage, std::int64_t cutoff);
Result<std::int64_t> pg_archive_old_jobs_tx(PgConnection& conn, std::int64_t cutoff);

// All or nothing: the first item whose job is not Running (in the namespace) fails the batch with
// JobNotFound and nothing of it stays. One task_metrics row per job.
// With `identities` (one per item, in order), each claim is checked first, its job row locked:
// a lost one fails the batch with ClaimLost. One autocommit statement does the checks on the locked
// rows and, only when all pass, all the writes, whatever the batch's size. Answers the
// circuit-breaker rows of the items' task names, read on the same connection once it committed
// (sent with it, one round trip in all).
Result<SettleBreakers> pg_complete_batch(const PostgresStorage& storage, const std::vector<BatchCompletion>& items,
                                         const std::optional<std::string>& namespace_name,
                                         std::span<const ClaimIdentity> identities = {});
// Inside the caller's transaction: settlement::cascade_dependents on PostgreSQL, the pending
// dependents locked FOR UPDATE first.
Result<std::vector<Job>> pg_cascade_dependents_tx(PgConnection& conn, const std::string& root_id,
                                                  std::string_view reason,
                                                  const std::optional<std::string>& namespace_name, std::int64_t now);

// A Pending job (of the namespace) cancelled and archived with its pending dependents closed in
// the same transaction: (true, the dependents closed); (false, none) otherwise.
Result<std::pair<bool, std::vector<Job>>> pg_cancel_job(const PostgresStorage& storage, const std::string& job_id,
                                                        const std::optional<std::string>& namespace_name);
Result<bool> pg_request_cancel(const PostgresStorage& storage, const std::string& job_id,
                               const std::optional<std::string>& namespace_name);
Result<bool> pg_is_cancel_requested(const PostgresStorage& storage, const std::string& job_id,
                                    const std::optional<std::string>& namespace_name);
// 0..100 (StepUnavailable "progress must be between 0 and 100" before any connection otherwise);
// JobNotFound when no live job of the namespace matched.
Result<void> pg_update_progress(const PostgresStorage& storage, const std::string& job_id, std::int32_t progress,
                                const std::optional<std::string>& namespace_name);

// Inside the caller's transaction: settlement::record_shed_jobs_tx on PostgreSQL.
Result<void> pg_record_shed_jobs_tx(PgConnection& conn, const std::vector<Job>& jobs, const std::string& metadata,
                                    std::int64_t now);

}  // namespace tarvok

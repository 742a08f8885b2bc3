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
// a lost one fails the batch with ClaimLost. One statement does the checks on the locked rows and,
// only when all pass, all the writes, whatever the batch's size. Answers the circuit-breaker rows
// of the items' task names, read after it in the same transaction (one round trip in all); a
// failed read fails the batch and nothing of it stays.
Result<SettleBreakers> pg_complete_batch(const PostgresStorage& storage, const std::vector<BatchCompletion>& items,
                                         const std::optional<std::string>& namespace_name,
                                         std::span<const ClaimIdentity> identities = {});

}  // namespace tarvok

#pragma once
// The PostgreSQL operations that end an attempt or send a job elsewhere: success (batch and
// single), retry, honoured cancellation, dead-lettering with the cascade over waiting dependents,
// the job-error and metric records, reschedule, requeue, the cancel of a pending job and the
// cancel flag, progress, the shed-job records, and the archive moves they share. Each runs on one
// checked-out connection; every multi-statement change is one transaction.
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
// The settles below, given an identity, check it inside their transaction with the job row locked
// (no claim row is written) and fail with ClaimLost, writing nothing, when it is lost.
Result<void> pg_complete_job(const PostgresStorage& storage, const std::string& job_id,
                             const std::optional<Bytes>& result, const std::optional<std::string>& namespace_name,
                             const std::optional<ClaimIdentity>& identity = std::nullopt);

// Only while the job is Running in `attempt` (of the namespace): back to Pending at `retry_at` with
// retry_count + 1, its claim deleted; JobNotFound otherwise.
Result<void> pg_settle_retry(const PostgresStorage& storage, const std::string& job_id, std::int64_t retry_at,
                             const std::optional<std::string>& namespace_name, std::int32_t attempt,
                             const std::optional<ClaimIdentity>& identity = std::nullopt);
// Cancelled "cancelled by request" and archived, its pending dependents closed in the same
// transaction; those dependents, or none for a missing job or one of another namespace.
Result<std::vector<Job>> pg_settle_cancelled(const PostgresStorage& storage, const std::string& job_id,
                                             const std::optional<std::string>& namespace_name,
                                             const std::optional<ClaimIdentity>& identity = std::nullopt);

// Records `job` as a dead letter, archives it as Dead and closes its pending dependents as
// Cancelled "dependency failed: <id>", all in one transaction. With `attempt`, nothing is written
// unless the job is still Running in that attempt (the outcome then says so).
Result<DeadLetterOutcome> pg_dead_letter_job(const PostgresStorage& storage, const Job& job, const std::string& reason,
                                             const std::optional<std::string>& replacement_metadata, bool shed,
                                             std::optional<SettledAttempt> attempt = std::nullopt);
// Inside the caller's transaction: the dead_letter row, then (when the job is still live) the
// job archived as Dead with `reason`.
Result<void> pg_move_job_to_dead_letter(PgConnection& conn, const Job& job, const std::string& reason,
                                        const std::optional<std::string>& replacement_metadata, bool shed,
                                        std::int64_t now);
// Inside the caller's transaction: the jobs that wait, directly or through others, for `root_id`
// and are still Pending (locked FOR UPDATE first), closed as Cancelled "<reason>: <root_id>".
Result<std::vector<Job>> pg_cascade_dependents_tx(PgConnection& conn, const std::string& root_id,
                                                  std::string_view reason,
                                                  const std::optional<std::string>& namespace_name, std::int64_t now);
// Inside the caller's transaction: each job closed as Cancelled with `reason` and archived.
Result<std::vector<Job>> pg_close_jobs_with_reason(PgConnection& conn, std::vector<Job> jobs, std::int64_t now,
                                                   std::string_view reason);

// With a namespace, nothing is written for a job not found in it.
Result<void> pg_record_job_error(const PostgresStorage& storage, const std::string& job_id, std::int32_t attempt,
                                 const std::string& error, const std::optional<std::string>& namespace_name);
// Only while the job is Running in `attempt`: back to Pending at `scheduled_at`; JobNotFound
// otherwise.
Result<void> pg_reschedule_job(const PostgresStorage& storage, const std::string& job_id, std::int64_t scheduled_at,
                               const std::optional<std::string>& namespace_name, std::int32_t attempt);
// A Running job back to Pending at `now` with its claim deleted; false when not Running.
Result<bool> pg_requeue_job(const PostgresStorage& storage, const std::string& job_id, std::int64_t now);

// Stores each shed job (its error is the reason) as a live row moved at once into the dead-letter
// queue, marked shed with `metadata`, with unique and debounce keys cleared; all in one
// transaction, or nothing when any job lacks a reason.
Result<void> pg_record_shed_jobs(const PostgresStorage& storage, const std::vector<Job>& jobs,
                                 const std::string& metadata);
Result<void> pg_record_shed_jobs_tx(PgConnection& conn, const std::vector<Job>& jobs, const std::string& metadata,
                                    std::int64_t now);

}  // namespace tarvok

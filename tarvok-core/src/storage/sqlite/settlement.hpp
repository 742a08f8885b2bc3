#pragma once
// The SQLite operations that end an attempt or send the job elsewhere: success (batch and
// single), retry, honoured cancellation, dead-lettering with the cascade over waiting dependents,
// the job-error record, reschedule, requeue, expiry of pending jobs, and the shared close step.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// All or nothing: the first item whose job is not Running (in the namespace) fails the batch with
// JobNotFound. One task_metrics row per job.
// With `identities` (one per item, in order), each claim is checked first inside the immediate
// transaction: a lost one fails the batch with ClaimLost and nothing of it is written.
// Answers the circuit-breaker rows of the items' task names, read in the same transaction.
Result<SettleBreakers> sqlite_complete_batch(const SqliteStorage& storage, const std::vector<BatchCompletion>& items,
                                             const std::optional<std::string>& namespace_name,
                                             std::span<const ClaimIdentity> identities = {});
// The settles below, given an identity, check it inside their immediate transaction (no claim
// row is written) and fail with ClaimLost, writing nothing, when it is lost.
Result<void> sqlite_complete_job(const SqliteStorage& storage, const std::string& job_id,
                                 const std::optional<Bytes>& result, const std::optional<std::string>& namespace_name,
                                 const std::optional<ClaimIdentity>& identity = std::nullopt);
// With push dispatch on, wakes this process's scheduler when any of the jobs has a dependent.
// Never fails; a failure is logged.
void sqlite_push_dispatch_dependents(const SqliteStorage& storage, std::span<const std::string> job_ids);
// The same for the jobs of a settled batch; with push dispatch off it costs one flag read.
void sqlite_push_dispatch_dependents(const SqliteStorage& storage, std::span<const BatchCompletion> completed);

// Only while the job is Running in `attempt` (of the namespace): back to Pending at `retry_at` with
// retry_count + 1, its claim deleted. JobNotFound when no such job, so a late result of an attempt
// that was reaped or re-claimed writes nothing.
Result<void> sqlite_settle_retry(const SqliteStorage& storage, const std::string& job_id, std::int64_t retry_at,
                                 const std::optional<std::string>& namespace_name, std::int32_t attempt,
                                 const std::optional<ClaimIdentity>& identity = std::nullopt);
// Cancelled "cancelled by request" and archived, its pending dependents closed in the same
// transaction; those dependents, or none for a missing job or one of another namespace.
Result<std::vector<Job>> sqlite_settle_cancelled(const SqliteStorage& storage, const std::string& job_id,
                                                 const std::optional<std::string>& namespace_name,
                                                 const std::optional<ClaimIdentity>& identity = std::nullopt);

// Records `job` in the dead-letter queue, archives it as Dead and closes its pending dependents as
// Cancelled "dependency failed: <id>", all in one transaction. With `attempt` (a failure settled
// by the result handler or maintenance) nothing is written unless the job is still Running in
// that attempt.
Result<DeadLetterOutcome> sqlite_dead_letter_job(const SqliteStorage& storage, const Job& job,
                                                 const std::string& reason,
                                                 const std::optional<std::string>& replacement_metadata, bool shed,
                                                 std::optional<SettledAttempt> attempt = std::nullopt);
Result<void> sqlite_move_job_to_dead_letter(SqliteConnection& conn, const Job& job, const std::string& reason,
                                            const std::optional<std::string>& replacement_metadata, bool shed,
                                            std::int64_t now);
// The pending jobs that wait, directly or through others, for `root_id`, closed as Cancelled with
// "<reason>: <root_id>" in one transaction.
Result<std::vector<Job>> sqlite_cascade_dependents(const SqliteStorage& storage, const std::string& root_id,
                                                   std::string_view reason,
                                                   const std::optional<std::string>& namespace_name);
// The same inside the caller's transaction.
Result<std::vector<Job>> sqlite_cascade_dependents_tx(SqliteConnection& conn, const std::string& root_id,
                                                      std::string_view reason,
                                                      const std::optional<std::string>& namespace_name,
                                                      std::int64_t now);

Result<void> sqlite_record_job_error(const SqliteStorage& storage, const std::string& job_id, std::int32_t attempt,
                                     const std::string& error, const std::optional<std::string>& namespace_name);
// Only while the job is Running in `attempt`: back to Pending at `scheduled_at`; JobNotFound
// otherwise.
Result<void> sqlite_reschedule_job(const SqliteStorage& storage, const std::string& job_id, std::int64_t scheduled_at,
                                   const std::optional<std::string>& namespace_name, std::int32_t attempt);
Result<bool> sqlite_requeue_job(const SqliteStorage& storage, const std::string& job_id, std::int64_t now);

// Closes pending jobs past expires_at in passes of 500; the total.
Result<std::int64_t> sqlite_expire_pending_jobs(const SqliteStorage& storage, std::int64_t now);
Result<std::int64_t> sqlite_expire_pending_jobs_reporting(const SqliteStorage& storage, std::int64_t now,
                                                          const ExpiredJobsCallback& report);

// Inside the caller's transaction: each job closed as Cancelled with `reason` and archived.
Result<std::vector<Job>> sqlite_close_jobs_with_reason(SqliteConnection& conn, std::vector<Job> jobs, std::int64_t now,
                                                       std::string_view reason);

}  // namespace tarvok

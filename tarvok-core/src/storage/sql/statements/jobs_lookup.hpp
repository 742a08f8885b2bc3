#pragma once
// The reads of the live `jobs` table that dispatch, settlement, maintenance and administration
// rest on: claim candidates, the debounce target, lookups of one job, the expiry, purge and revoke
// batches, the fence and cancel-flag reads, the running count of a task, the stale-run and orphan
// scans. Scans read jobs_select_no_blobs; a job that is taken is read whole by id.
//
// Two namespace forms: the namespace filter (namespace = ? with one, namespace IS NULL without:
// claims, the debounce target, unique keys), and the optional namespace equality (no condition
// without one: running-job reads, counts by task, the reaping and orphan scans).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sql/statement.hpp"
#include "storage/sql/statements/job_row.hpp"

namespace tarvok::sql {

// Limits the callers always bind.
inline constexpr std::int64_t kClaimCandidatesPerQueue = 100;  // the single-job claim's read per queue
inline constexpr std::int64_t kDebounceCandidates = 8;
inline constexpr std::int64_t kJobCloseBatch = 500;  // expiry, purge and revoke batches

// The due pending jobs of one queue in dispatch order: priority DESC, scheduled_at ASC, id ASC, or
// with `newest_first` (a "lifo" queue) priority DESC, scheduled_at DESC, id DESC. PostgreSQL locks
// the rows it returns and skips rows locked by others (FOR UPDATE SKIP LOCKED).
Rendered select_claim_candidates(SqlDialect dialect, std::string_view queue, std::int64_t now,
                                 const std::optional<std::string>& namespace_name, std::int64_t limit,
                                 bool newest_first);

// Up to eight pending jobs with the debounce key, oldest first (created_at, id); PostgreSQL locks
// them, waiting for rows others hold.
Rendered select_debounce_target(SqlDialect dialect, std::string_view debounce_key,
                                const std::optional<std::string>& namespace_name);

// One job, whole (jobs_select_job_row), from the live table only.
Rendered select_job_by_id(SqlDialect dialect, std::string_view id);
// The job when it is still Pending (the one a cancel takes). PostgreSQL locks the row, waiting for
// a claimer that holds it: read unlocked, a job claimed before the cancel commits would be
// cancelled and run both.
Rendered select_job_by_id_and_status(SqlDialect dialect, std::string_view id);

// Batches of at most 500 pending jobs, whole, in no defined order: past their expiry at `now`; of
// one queue; of one task. The queue and task batches lock their rows on PostgreSQL and skip rows
// others hold (FOR UPDATE SKIP LOCKED), so a purge never archives a job a claimer took meanwhile.
Rendered select_jobs_expired(SqlDialect dialect, std::int64_t now);
// The expired batch with FOR UPDATE SKIP LOCKED: rows another transaction is closing are left to it.
Rendered select_jobs_expired_skip_locked_pg(std::int64_t now);
Rendered select_jobs_by_status_queue(SqlDialect dialect, std::string_view queue);
Rendered select_jobs_by_status_task(SqlDialect dialect, std::string_view task_name);

// The namespace of a job: no row for a missing job, one row holding NULL for a job without one.
Rendered select_job_namespace(SqlDialect dialect, std::string_view id);
// cancel_requested, namespace of a job.
Rendered select_job_cancel_flag(SqlDialect dialect, std::string_view id);
// status, retry_count, namespace of a job: what a claim fence is compared with.
Rendered select_job_attempt_state(SqlDialect dialect, std::string_view id);
// The same with FOR UPDATE, so the row stays locked until a step commit ends.
Rendered select_job_attempt_state_for_update_pg(std::string_view id);

// The Pending or Running job holding the unique key (namespace filter), whole.
Rendered select_job_by_unique_key(SqlDialect dialect, std::string_view unique_key,
                                  const std::optional<std::string>& namespace_name);
// The job when it is still Running (optional namespace equality), whole.
Rendered select_running_job(SqlDialect dialect, std::string_view id, const std::optional<std::string>& namespace_name);
// COUNT(*) of the Running jobs of a task (optional namespace equality).
Rendered count_running_jobs_of_task(SqlDialect dialect, std::string_view task_name,
                                    const std::optional<std::string>& namespace_name);
// Running jobs whose run outlived their time-out at `now`, without blobs (optional namespace
// equality); a job with started_at NULL never times out.
Rendered select_timed_out_jobs(SqlDialect dialect, std::int64_t now, const std::optional<std::string>& namespace_name);
// The jobs of an id list in one status (optional namespace equality), whole when `whole_rows`,
// otherwise without blobs.
Rendered select_jobs_in_ids_with_status(SqlDialect dialect, std::vector<std::string> ids, JobStatus status,
                                        const std::optional<std::string>& namespace_name, bool whole_rows);
// The same, whole, with the rows locked until the transaction ends (a concurrent claim skips them
// and a concurrent close waits, then sees their new status).
Rendered select_jobs_in_ids_with_status_for_update_pg(std::vector<std::string> ids, JobStatus status,
                                                      const std::optional<std::string>& namespace_name);

// ---- Rows of the small projections -------------------------------------------------------------

struct JobCancelFlag {
  bool cancel_requested = false;
  std::optional<std::string> namespace_;
};

struct JobAttemptState {
  JobStatus status = JobStatus::Pending;
  std::int32_t retry_count = 0;
  std::optional<std::string> namespace_;
};

template <class Reader>
Result<std::optional<std::string>> read_job_namespace_row(Reader& r) {
  return r.opt_text();
}

template <class Reader>
Result<JobCancelFlag> read_job_cancel_flag_row(Reader& r) {
  JobCancelFlag out;
  out.cancel_requested = TRY(r.int4()) != 0;
  out.namespace_ = TRY(r.opt_text());
  return out;
}

template <class Reader>
Result<JobAttemptState> read_job_attempt_state_row(Reader& r) {
  JobAttemptState out;
  out.status = job_status_from_stored(TRY(r.int4()));
  out.retry_count = TRY(r.int4());
  out.namespace_ = TRY(r.opt_text());
  return out;
}

}  // namespace tarvok::sql

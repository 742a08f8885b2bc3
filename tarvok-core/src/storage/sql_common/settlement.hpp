#pragma once
// The settles of both SQL backends written once over a backend's Db or side
// (sql_common/sql_side.hpp): success of one job, retry, honoured cancellation, dead-lettering with
// the cascade over waiting dependents, the job-error record, reschedule, requeue, the shed-job
// records and the expiry of pending jobs. Every multi-statement change is one write transaction;
// what differs by backend (the archive moves, row locks, the statements sent in one round trip)
// is the Db's.
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/job_error.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/records.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/dependencies.hpp"
#include "storage/sql/statements/job_error_writes.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sql_common/dead_letter_rows.hpp"
#include "storage/sql_common/sql_side.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok::settlement {

// Inside the caller's transaction: each job closed as Cancelled with `reason` and archived; the
// closed jobs.
template <SqlDb D>
Result<std::vector<Job>> close_jobs(typename D::Connection& conn, std::vector<Job> jobs, std::int64_t now,
                                    std::string_view reason) {
  for (Job& job : jobs) {
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = std::string(reason);
  }
  TRY(D::archive_jobs(conn, jobs));
  return jobs;
}

// Inside the caller's transaction: the jobs that wait, directly or through others, for `root_id`
// and are still Pending (in the namespace when given), closed as Cancelled "<reason>: <root_id>".
template <SqlDb D>
Result<std::vector<Job>> cascade_dependents(typename D::Connection& conn, const std::string& root_id,
                                            std::string_view reason, const std::optional<std::string>& namespace_name,
                                            std::int64_t now) {
  // Breadth first over every edge, whatever the dependent's status, so pending jobs behind a
  // running or finished one are reached too; the visited set ends cycles.
  std::deque<std::string> queue{root_id};
  std::set<std::string> visited{root_id};
  std::vector<std::string> reached;
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    for (std::string& dependent : TRY(D::texts(conn, sql::select_dependents_of_job(D::kDialect, id)))) {
      if (visited.insert(dependent).second) {
        reached.push_back(dependent);
        queue.push_back(std::move(dependent));
      }
    }
  }
  if (reached.empty()) return std::vector<Job>();
  return D::close_pending_of(conn, std::move(reached), namespace_name, now, std::string(reason) + ": " + root_id);
}

// Inside the caller's transaction: whether the failure of `attempt` still settles the job (it is
// Running in that attempt), read as the Db reads an attempt it settles.
template <SqlDb D>
Result<bool> attempt_is_current(typename D::Connection& conn, const std::string& job_id, std::int32_t attempt) {
  auto state = TRY(D::template one<sql::JobAttemptState>(conn, D::select_attempt_state_to_settle(job_id),
                                                         [](auto& r) { return sql::read_job_attempt_state_row(r); }));
  return state && state->status == JobStatus::Running && state->retry_count == attempt;
}

// Inside the caller's transaction: the dead_letter row, then (when the job is still live) the
// job archived as Dead with `reason`.
template <SqlDb D>
Result<void> move_job_to_dead_letter(typename D::Connection& conn, const Job& job, const std::string& reason,
                                     const std::optional<std::string>& replacement_metadata, bool shed,
                                     std::int64_t now) {
  const auto row = sql::dead_letter_insert_for_job(job, new_uuid_v7(), reason, replacement_metadata, shed, now);
  auto live = TRY(D::write_then_load_job(conn, sql::insert_dead_letter(D::kDialect, row), job.id));
  if (!live) return {};  // already gone from the live table: the dead letter alone stays
  live->status = JobStatus::Dead;
  live->error = reason;
  live->completed_at = now;
  return D::archive_job(conn, *live);
}

// Inside the caller's transaction: each shed job (its error is the reason) stored as a live row
// moved at once into the dead-letter queue, marked shed with `metadata`, with unique and debounce
// keys cleared; nothing when any job lacks a reason.
template <SqlDb D>
Result<void> record_shed_jobs_tx(typename D::Connection& conn, const std::vector<Job>& jobs,
                                 const std::string& metadata, std::int64_t now) {
  TRY(check_shed_reasons(jobs));
  for (const Job& job : jobs) {
    Job copy = job;
    copy.unique_key.reset();
    copy.debounce_key.reset();
    TRY(D::execute(conn, sql::insert_jobs(D::kDialect, copy, topic_origin_from_notes(copy.notes))));
    TRY(move_job_to_dead_letter<D>(conn, copy, *copy.error, metadata, true, now));
  }
  return {};
}

// record_shed_jobs_tx in one write transaction of its own.
template <SqlSide S>
Result<void> record_shed_jobs(const S& side, const std::vector<Job>& jobs, const std::string& metadata) {
  TRY(check_shed_reasons(jobs));
  const std::int64_t now = now_ms();
  return side.write([&](typename S::Connection& conn) { return record_shed_jobs_tx<S>(conn, jobs, metadata, now); });
}

// The settles below, given an identity, check it inside their write transaction (no claim row is
// written) and fail with ClaimLost, writing nothing, when it is lost.

// The Running job (of the namespace) marked Complete with `result` and archived; JobNotFound
// otherwise.
template <SqlSide S>
Result<void> complete_job(const S& side, const std::string& job_id, const std::optional<Bytes>& result,
                          const std::optional<std::string>& namespace_name,
                          const std::optional<ClaimIdentity>& identity = std::nullopt) {
  const std::int64_t now = now_ms();
  return side.write([&](typename S::Connection& conn) -> Result<void> {
    if (identity) TRY(S::claim_fence_state(conn, *identity, false));
    auto job = TRY(S::template one<Job>(conn, sql::select_running_job(S::kDialect, job_id, namespace_name),
                                        [](auto& r) { return sql::read_job_row(r); }));
    if (!job) return std::unexpected(core_error::JobNotFound{job_id});
    job->status = JobStatus::Complete;
    job->completed_at = now;
    job->result = result;
    return S::archive_job(conn, *job);
  });
}

// Only while the job is Running in `attempt` (of the namespace): back to Pending at `retry_at` with
// retry_count + 1, its claim deleted. JobNotFound when no such job, so a late result of an attempt
// that was reaped or re-claimed writes nothing.
template <SqlSide S>
Result<void> settle_retry(const S& side, const std::string& job_id, std::int64_t retry_at,
                          const std::optional<std::string>& namespace_name, std::int32_t attempt,
                          const std::optional<ClaimIdentity>& identity = std::nullopt) {
  const sql::JobTransition to{
      .status = JobStatus::Pending, .scheduled_at = retry_at, .started_at = {}, .completed_at = {}, .error = {}};
  auto update = TRY(sql::update_jobs_transition_retry_guarded(S::kDialect, job_id, to, 1, namespace_name, attempt));
  const sql::Rendered writes[] = {std::move(update), sql::delete_execution_claims_by_job(S::kDialect, job_id)};
  return side.write([&](typename S::Connection& conn) -> Result<void> {
    if (identity) TRY(S::claim_fence_state(conn, *identity, false));
    // Should the update match nothing, the failed transaction takes back whatever else ran.
    if (TRY(S::execute_guarded(conn, writes)) == 0) return std::unexpected(core_error::JobNotFound{job_id});
    return {};
  });
}

// Cancelled "cancelled by request" and archived, its pending dependents closed in the same
// transaction; those dependents, or none for a missing job or one of another namespace.
template <SqlSide S>
Result<std::vector<Job>> settle_cancelled(const S& side, const std::string& job_id,
                                          const std::optional<std::string>& namespace_name,
                                          const std::optional<ClaimIdentity>& identity = std::nullopt) {
  const std::int64_t now = now_ms();
  return side.write([&](typename S::Connection& conn) -> Result<std::vector<Job>> {
    if (identity) TRY(S::claim_fence_state(conn, *identity, false));
    auto job = TRY(S::load_job(conn, job_id));
    if (!job) return std::vector<Job>();
    if (namespace_name && job->namespace_ != namespace_name) return std::vector<Job>();
    job->status = JobStatus::Cancelled;
    job->completed_at = now;
    job->error = std::string(kCancelledByRequest);
    TRY(S::archive_job(conn, *job));
    return cascade_dependents<S>(conn, job->id, kDependencyCancelled, job->namespace_, now);
  });
}

// Records `job` as a dead letter, archives it as Dead and closes its pending dependents as
// Cancelled "dependency failed: <id>", all in one transaction. With `attempt` (a failure settled
// by the result handler or maintenance), nothing is written unless the job is still Running in
// that attempt (the outcome then says so).
template <SqlSide S>
Result<DeadLetterOutcome> dead_letter_job(const S& side, const Job& job, const std::string& reason,
                                          const std::optional<std::string>& replacement_metadata, bool shed,
                                          std::optional<SettledAttempt> attempt = std::nullopt) {
  const std::int64_t now = now_ms();
  return side.write([&](typename S::Connection& conn) -> Result<DeadLetterOutcome> {
    // A late or reaped attempt whose job was retried, completed or dead-lettered meanwhile must not
    // record a second dead letter or close a job that has moved on.
    if (attempt && !TRY(attempt_is_current<S>(conn, job.id, attempt->attempt))) return DeadLetterOutcome{true, {}};
    TRY(move_job_to_dead_letter<S>(conn, job, reason, replacement_metadata, shed, now));
    return DeadLetterOutcome{false, TRY(cascade_dependents<S>(conn, job.id, kDependencyFailed, job.namespace_, now))};
  });
}

// One job_errors row; with a namespace, nothing is written for a job not found in it.
template <SqlSide S>
Result<void> record_job_error(const S& side, const std::string& job_id, std::int32_t attempt, const std::string& error,
                              const std::optional<std::string>& namespace_name) {
  if (namespace_name && !TRY(side.get_job(job_id, namespace_name))) return {};
  const JobError record{
      .id = new_uuid_v7(), .job_id = job_id, .attempt = attempt, .error = error, .failed_at = now_ms()};
  return side.write_alone([&](typename S::Connection& conn) -> Result<void> {
    TRY(S::execute(conn, sql::insert_job_errors(S::kDialect, record)));
    return {};
  });
}

// Only while the job is Running in `attempt`: back to Pending at `scheduled_at`; JobNotFound
// otherwise.
template <SqlSide S>
Result<void> reschedule_job(const S& side, const std::string& job_id, std::int64_t scheduled_at,
                            const std::optional<std::string>& namespace_name, std::int32_t attempt) {
  const sql::JobTransition to{
      .status = JobStatus::Pending, .scheduled_at = scheduled_at, .started_at = {}, .completed_at = {}, .error = {}};
  auto update = TRY(sql::update_jobs_transition_filtered_guarded(S::kDialect, job_id, to, namespace_name, attempt));
  return side.write_alone([&](typename S::Connection& conn) -> Result<void> {
    if (TRY(S::execute(conn, update)) == 0) return std::unexpected(core_error::JobNotFound{job_id});
    return {};
  });
}

// A Running job back to Pending at `now` with its claim deleted; false when not Running.
template <SqlSide S>
Result<bool> requeue_job(const S& side, const std::string& job_id, std::int64_t now) {
  const sql::JobTransition to{
      .status = JobStatus::Pending, .scheduled_at = now, .started_at = {}, .completed_at = {}, .error = {}};
  auto update = TRY(sql::update_jobs_transition_cancel(S::kDialect, job_id, to, 0, JobStatus::Running));
  return side.write([&](typename S::Connection& conn) -> Result<bool> {
    if (TRY(S::execute(conn, update)) == 0) return false;
    TRY(S::execute(conn, sql::delete_execution_claims_by_job(S::kDialect, job_id)));
    return true;
  });
}

// Closes pending jobs past expires_at in passes of sql::kJobCloseBatch, each pass one write
// transaction that also closes the expired jobs' pending dependents; the number expired. `report`,
// when set, hears of every job each pass closed.
template <SqlSide S>
Result<std::int64_t> expire_pending_jobs(const S& side, std::int64_t now, const ExpiredJobsCallback& report) {
  return expire_in_batches(sql::kJobCloseBatch, report, [&] {
    return side.write([&](typename S::Connection& conn) -> Result<ExpiryPass> {
      auto due = TRY(S::jobs(conn, S::select_expired_to_close(now)));
      auto done = TRY(close_jobs<S>(conn, std::move(due), now, kExpired));
      ExpiryPass pass{.expired = static_cast<std::int64_t>(done.size()), .closed = {}};
      for (Job& job : done) {
        auto dependents = TRY(cascade_dependents<S>(conn, job.id, kDependencyCancelled, job.namespace_, now));
        pass.closed.push_back(std::move(job));
        std::move(dependents.begin(), dependents.end(), std::back_inserter(pass.closed));
      }
      return pass;
    });
  });
}

}  // namespace tarvok::settlement

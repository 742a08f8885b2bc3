#pragma once
// Operator control of single jobs on both SQL backends, written once over a backend's side
// (sql_common/sql_side.hpp): cancelling a pending job, asking a running one to stop, and progress.
// A pending job cancelled here is archived and its pending dependents are closed in the same
// transaction, so none is left waiting on a job that will never complete.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "storage/sql/statements/job_row.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql_common/sql_side.hpp"
#include "util/clock.hpp"

namespace tarvok::job_control {

// Cancels the job while it is Pending (and of the namespace when one is given), archiving it and
// closing its pending dependents as Cancelled "dependency cancelled: <id>", all in one write
// transaction: the job and the dependents closed; both empty otherwise.
template <SqlSide S>
Result<CancelledJobs> cancel_job(const S& side, const std::string& job_id,
                                 const std::optional<std::string>& namespace_name) {
  const std::int64_t now = now_ms();
  return side.write([&](typename S::Connection& conn) -> Result<CancelledJobs> {
    auto pending = TRY(S::template one<Job>(conn, sql::select_job_by_id_and_status(S::kDialect, job_id),
                                            [](auto& r) { return sql::read_job_row(r); }));
    if (!pending || (namespace_name && pending->namespace_ != namespace_name)) return CancelledJobs{};
    Job job = std::move(*pending);
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    TRY(S::archive_job(conn, job));
    // In the cancel's own transaction: a failed cascade undoes the cancel rather than leaving
    // dependents waiting for good.
    CancelledJobs closed;
    closed.dependents = TRY(S::cascade_dependents(conn, job.id, kDependencyCancelled, namespace_name, now));
    closed.cancelled.push_back(std::move(job));
    return closed;
  });
}

// Marks a Running job (of the namespace) for cooperative cancellation; true when a row was changed.
template <SqlSide S>
Result<bool> request_cancel(const S& side, const std::string& job_id,
                            const std::optional<std::string>& namespace_name) {
  auto statement = TRY(sql::update_jobs_cancel_requested(S::kDialect, job_id, 1, JobStatus::Running, namespace_name));
  return side.write_alone(
      [&](typename S::Connection& conn) -> Result<bool> { return TRY(S::execute(conn, statement)) != 0; });
}

// False for a job not found live, or not of the namespace given.
template <SqlSide S>
Result<bool> is_cancel_requested(const S& side, const std::string& job_id,
                                 const std::optional<std::string>& namespace_name) {
  return side.read([&](typename S::Connection& conn) -> Result<bool> {
    auto flag = TRY(S::template one<sql::JobCancelFlag>(conn, sql::select_job_cancel_flag(S::kDialect, job_id),
                                                        [](auto& r) { return sql::read_job_cancel_flag_row(r); }));
    if (!flag) return false;
    if (namespace_name && flag->namespace_ != namespace_name) return false;
    return flag->cancel_requested;
  });
}

// 0..100 on a live job of the namespace: StepUnavailable "progress must be between 0 and 100"
// before any connection for another value, JobNotFound when no live job matched.
template <SqlSide S>
Result<void> update_progress(const S& side, const std::string& job_id, std::int32_t progress,
                             const std::optional<std::string>& namespace_name) {
  if (progress < 0 || progress > 100) {
    return std::unexpected(core_error::StepUnavailable{"progress must be between 0 and 100"});
  }
  auto statement = TRY(sql::update_jobs_progress(S::kDialect, job_id, progress, namespace_name));
  return side.write_alone([&](typename S::Connection& conn) -> Result<void> {
    if (TRY(S::execute(conn, statement)) == 0) return std::unexpected(core_error::JobNotFound{job_id});
    return {};
  });
}

}  // namespace tarvok::job_control

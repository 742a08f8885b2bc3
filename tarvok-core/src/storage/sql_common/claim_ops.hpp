#pragma once
// The claims and the upkeep of execution claims on both SQL backends, written once over a
// backend's side (sql_common/sql_side.hpp). The claim pass itself is the backend's own (its
// locking differs); what is the same around it, and every upkeep operation whose statements and
// transactions are the same on both, is here.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "storage/sql/statements/execution_claims_update.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/stale_claims.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sql_common/claim_upkeep.hpp"
#include "storage/sql_common/sql_side.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"

namespace tarvok::claims {

inline constexpr std::string_view kExpiredBeforeExecution = "expired before execution";

// A pass of `side.claim_pass` (the backend's, which is only asked for at least one job from at
// least one queue): nothing when the limit is 0 or no queue is named.
template <SqlSide S>
Result<ClaimPass> pass(const S& side, const std::vector<std::string>& queues, std::int64_t now,
                       const std::optional<std::string>& namespace_name, std::size_t limit,
                       const LifoQueues& lifo_queues, const std::string* owner) {
  if (limit == 0 || queues.empty()) return ClaimPass{};
  return side.claim_pass(queues, now, namespace_name, limit, lifo_queues, owner);
}

template <SqlSide S>
Result<ClaimedJob> claim_next_job(const S& side, const std::vector<std::string>& queues, std::int64_t now,
                                  const std::optional<std::string>& namespace_name, const LifoQueues& lifo_queues) {
  return claimed_job_of(TRY(pass(side, queues, now, namespace_name, 1, lifo_queues, nullptr)));
}

// Up to `limit` jobs, queue by queue in order.
template <SqlSide S>
Result<ClaimedBatch> claim_batch(const S& side, const std::vector<std::string>& queues, std::int64_t now,
                                 const std::optional<std::string>& namespace_name, std::size_t limit,
                                 const LifoQueues& lifo_queues) {
  return claimed_batch_of(TRY(pass(side, queues, now, namespace_name, limit, lifo_queues, nullptr)));
}

// claim_batch with the execution claims of `owner` written with the jobs' start.
template <SqlSide S>
Result<OwnedClaimBatch> claim_owned_batch(const S& side, const std::vector<std::string>& queues, std::int64_t now,
                                          const std::optional<std::string>& namespace_name, std::size_t limit,
                                          const LifoQueues& lifo_queues, const std::string& owner) {
  return owned_batch_of(TRY(pass(side, queues, now, namespace_name, limit, lifo_queues, &owner)));
}

// One entry per id, in order: the new epoch, or none when the job already had a claim (an existing
// claim never fails the call). One write transaction.
template <SqlSide S>
Result<std::vector<std::optional<std::int64_t>>> claim_executions(const S& side,
                                                                  const std::vector<std::string>& job_ids,
                                                                  const std::string& worker_id) {
  if (job_ids.empty()) return std::vector<std::optional<std::int64_t>>();
  const std::int64_t now = now_ms();
  return side.write(
      [&](typename S::Connection& conn) { return S::claim_executions_tx(conn, job_ids, worker_id, now); });
}

// Inside a claim's transaction: closes an expired candidate as Cancelled and archives it, its
// Pending dependents closed as "dependency cancelled: <id>" with it; the job, then the dependents,
// go to the end of `expired`.
template <SqlSide S>
Result<void> expire_candidate(typename S::Connection& conn, const std::string& job_id, std::int64_t now,
                              std::vector<Job>& expired) {
  auto job = TRY(S::load_job(conn, job_id));
  if (!job) return std::unexpected(storage_error("Record not found"));
  job->status = JobStatus::Cancelled;
  job->completed_at = now;
  job->error = std::string(kExpiredBeforeExecution);
  TRY(S::archive_job(conn, *job));
  // Dependents of a job that will never complete would wait for ever.
  std::vector<Job> dependents = TRY(S::cascade_dependents(conn, job->id, kDependencyCancelled, job->namespace_, now));
  expired.push_back(std::move(*job));
  std::move(dependents.begin(), dependents.end(), std::back_inserter(expired));
  return {};
}

// Running jobs past started_at + timeout_ms (only jobs with timeout_ms > 0), without payload; the
// flag is true when their claim carried a settle deadline that has passed (a deadline still ahead
// keeps the job out).
template <SqlSide S>
Result<std::vector<std::pair<Job, bool>>> reap_stale_claims(const S& side, std::int64_t now,
                                                            const std::optional<std::string>& namespace_name) {
  return side.read([&](typename S::Connection& conn) { return timed_out_claims<S>(conn, now, namespace_name); });
}

// The claim on a timed-out attempt that several reaping schedulers race for: restarts the
// attempt's clock at `now` only while the job is still Running in that attempt (retry_count =
// attempt, started_at = the value the caller listed, a positive timeout). True for the one caller
// whose update matched and who may settle it; every other reaper, and a reaper whose listing is
// older than a settle or a re-claim of the job, gets false and leaves the job alone.
template <SqlSide S>
Result<bool> take_timed_out_attempt(const S& side, const std::string& job_id, std::int32_t attempt,
                                    std::int64_t started_at, std::int64_t now) {
  auto statement = TRY(sql::update_jobs_take_timed_out(S::kDialect, job_id, attempt, started_at, now));
  return side.write_alone(
      [&](typename S::Connection& conn) -> Result<bool> { return TRY(S::execute(conn, statement)) != 0; });
}

// Running jobs whose claim belongs to none of `live_workers`, with the claim's owner.
template <SqlSide S>
Result<std::vector<std::pair<Job, std::string>>> list_orphaned_claims(
    const S& side, const std::vector<std::string>& live_workers, const std::optional<std::string>& namespace_name) {
  if (live_workers.empty()) return std::vector<std::pair<Job, std::string>>();
  return side.read(
      [&](typename S::Connection& conn) { return orphaned_claims<S>(conn, live_workers, namespace_name); });
}

// Moves the claim from `old_owner` to `new_owner` with a new epoch in one guarded update: of two
// adopters, one moves it. Whether it moved, and the epoch.
template <SqlSide S>
Result<std::pair<bool, std::int64_t>> adopt_claim(const S& side, const std::string& job_id,
                                                  const std::string& old_owner, const std::string& new_owner) {
  const std::int64_t now = now_ms();
  const std::int64_t epoch = new_claim_epoch();
  auto update = TRY(sql::update_execution_claims_claim(S::kDialect, job_id, old_owner, new_owner, now, epoch));
  return side.write_alone([&](typename S::Connection& conn) -> Result<std::pair<bool, std::int64_t>> {
    return std::pair(TRY(S::execute(conn, update)) > 0, epoch);
  });
}

// Deletes the job's claim; with a namespace, only when the job is visible in it.
template <SqlSide S>
Result<void> release_claim(const S& side, const std::string& job_id, const std::optional<std::string>& namespace_name) {
  if (namespace_name && !TRY(side.get_job(job_id, namespace_name))) return {};
  return side.write_alone([&](typename S::Connection& conn) -> Result<void> {
    TRY(S::execute(conn, sql::delete_execution_claims_by_job(S::kDialect, job_id)));
    return {};
  });
}

// Deletes claims taken before `cutoff` whose settle deadline is absent or past and whose job is no
// longer Running; the number deleted.
template <SqlSide S>
Result<std::int64_t> purge_stale_claims(const S& side, std::int64_t cutoff) {
  const std::int64_t now = now_ms();
  return side.write_alone([&](typename S::Connection& conn) {
    return S::execute(conn, sql::delete_execution_claims_stale_not_running(S::kDialect, cutoff, now));
  });
}

}  // namespace tarvok::claims

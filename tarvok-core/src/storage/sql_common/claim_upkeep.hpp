#pragma once
// The execution fence and the reads of claim upkeep, written once for both SQL backends over the
// connection-level interface `Db` (SqlDb, sql_common/sql_side.hpp).
// Each runs on the caller's connection, inside its transaction when it opened one.
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "storage/sql/statements/execution_claims_update.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"

namespace tarvok {

// How the fence reads the job row: plainly, or (PostgreSQL, inside a transaction) locked FOR
// UPDATE so no settle or reap of the same attempt can pass between the check and the write.
enum class FenceRowLock : bool { None, ForUpdate };

// The worker and epoch of a job's execution claim row.
using ClaimOwner = std::pair<std::string, std::optional<std::int64_t>>;

// Whether the attempt state of a job (none when the job is gone) still belongs to `identity`: it
// is Running in `identity.attempt`, in the identity's namespace when it names one.
inline bool attempt_held(const ClaimIdentity& identity, const std::optional<sql::JobAttemptState>& state) {
  if (!state || state->status != JobStatus::Running || state->retry_count != identity.attempt) return false;
  return !identity.namespace_ || state->namespace_ == identity.namespace_;
}

// Whether a claim row (when there is one) leaves the job to `identity`: it names the owner and,
// when both carry one, the epoch.
inline bool owner_held(const ClaimIdentity& identity, const std::optional<ClaimOwner>& owner) {
  if (!owner) return true;
  if (owner->first != identity.owner) return false;
  return !owner->second || !identity.epoch || *owner->second == *identity.epoch;
}

// The job's namespace when the caller holds the job: attempt_held and owner_held. ClaimLost
// otherwise. With `recreate`, a missing claim row is written for the caller.
template <class Db>
Result<std::optional<std::string>> claim_fence_state(typename Db::Connection& conn, const ClaimIdentity& identity,
                                                     bool recreate, FenceRowLock lock = FenceRowLock::None) {
  const sql::Rendered state_read = lock == FenceRowLock::ForUpdate
                                       ? sql::select_job_attempt_state_for_update_pg(identity.job_id)
                                       : sql::select_job_attempt_state(Db::kDialect, identity.job_id);
  auto state = TRY(Db::template one<sql::JobAttemptState>(conn, state_read,
                                                          [](auto& r) { return sql::read_job_attempt_state_row(r); }));
  const CoreError lost = core_error::ClaimLost{identity.job_id};
  if (!attempt_held(identity, state)) return std::unexpected(lost);
  auto owner = TRY(Db::template one<ClaimOwner>(conn, sql::select_claim_owner_by_job(Db::kDialect, identity.job_id),
                                                [](auto& r) -> Result<ClaimOwner> {
                                                  auto worker = TRY(r.text());
                                                  return ClaimOwner(std::move(worker), TRY(r.opt_int8()));
                                                }));
  if (!owner_held(identity, owner)) return std::unexpected(lost);
  if (!owner && recreate) {
    TRY(Db::execute(conn, sql::insert_execution_claims(Db::kDialect, sql::ExecutionClaimRow{.job_id = identity.job_id,
                                                                                            .worker_id = identity.owner,
                                                                                            .claimed_at = now_ms(),
                                                                                            .epoch = identity.epoch})));
  }
  return state->namespace_;
}

// The statement guard of a settle-deadline clear.
inline sql::SettleDeadlineGuard settle_deadline_guard(SettleDeadlineCondition condition) {
  switch (condition.kind) {
    case SettleDeadlineCondition::Kind::EpochEquals:
      return sql::SettleDeadlineGuard::Epoch;
    case SettleDeadlineCondition::Kind::DeadlineAtOrBefore:
      return sql::SettleDeadlineGuard::DeadlineAtMost;
    case SettleDeadlineCondition::Kind::None:
      break;
  }
  return sql::SettleDeadlineGuard::Any;
}

// The fence's answer as check_claim_fence gives it: true when the claim is lost.
inline Result<bool> claim_lost_from_state(Result<std::optional<std::string>> state) {
  if (state) return false;
  if (state.error().is<core_error::ClaimLost>()) return true;
  return std::unexpected(std::move(state).error());
}

// Running jobs past their time-out, without payload, each with whether its claim carried a settle
// deadline that has passed; a job whose deadline is still ahead is left out.
template <class Db>
Result<std::vector<std::pair<Job, bool>>> timed_out_claims(typename Db::Connection& conn, std::int64_t now,
                                                           const std::optional<std::string>& namespace_name) {
  std::vector<std::pair<Job, bool>> out;
  auto jobs = TRY(Db::jobs_no_blobs(conn, sql::select_timed_out_jobs(Db::kDialect, now, namespace_name)));
  if (jobs.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  for (const Job& job : jobs) ids.push_back(job.id);
  using Deadline = std::pair<std::string, std::optional<std::int64_t>>;
  std::map<std::string, std::int64_t> deadlines;
  for (auto& chunk : chunk_ids(ids)) {
    auto rows = TRY(Db::template rows<Deadline>(conn, sql::select_claim_deadlines_in(Db::kDialect, std::move(chunk)),
                                                [](auto& r) -> Result<Deadline> {
                                                  auto id = TRY(r.text());
                                                  return Deadline(std::move(id), TRY(r.opt_int8()));
                                                }));
    extend_map_from_rows(std::move(rows), deadlines);
  }
  for (Job& job : jobs) {
    auto deadline = deadlines.find(job.id);
    if (deadline == deadlines.end()) {
      out.emplace_back(std::move(job), false);
    } else if (deadline->second <= now) {
      out.emplace_back(std::move(job), true);
    }
  }
  return out;
}

// Running jobs whose claim belongs to none of `live_workers`, with the claim's owner.
template <class Db>
Result<std::vector<std::pair<Job, std::string>>> orphaned_claims(typename Db::Connection& conn,
                                                                 const std::vector<std::string>& live_workers,
                                                                 const std::optional<std::string>& namespace_name) {
  if (live_workers.empty()) return std::vector<std::pair<Job, std::string>>();
  using Claim = std::pair<std::string, std::string>;
  // A claim is orphaned when its owner is in none of the chunks of the live list: keep the claims
  // every chunk's NOT IN read returns.
  std::map<std::string, std::pair<std::string, std::size_t>> seen;  // job -> (owner, chunks)
  auto live_chunks = chunk_ids(live_workers);
  for (auto& chunk : live_chunks) {
    auto rows = TRY(Db::template rows<Claim>(conn, sql::select_claims_not_by_workers(Db::kDialect, chunk),
                                             [](auto& r) -> Result<Claim> {
                                               auto job = TRY(r.text());
                                               return Claim(std::move(job), TRY(r.text()));
                                             }));
    for (auto& [job, owner] : rows) {
      auto& entry = seen[job];
      entry.first = std::move(owner);
      ++entry.second;
    }
  }
  std::vector<Claim> claims;
  std::vector<std::string> ids;
  for (auto& [job, entry] : seen) {
    if (entry.second != live_chunks.size()) continue;
    ids.push_back(job);
    claims.emplace_back(job, std::move(entry.first));
  }
  std::map<std::string, std::string> owners;
  collect_string_pairs(std::move(claims), owners);
  std::vector<Job> running;
  for (auto& chunk : chunk_ids(ids)) {
    auto jobs =
        TRY(Db::jobs_no_blobs(conn, sql::select_jobs_in_ids_with_status(Db::kDialect, std::move(chunk),
                                                                        JobStatus::Running, namespace_name, false)));
    std::move(jobs.begin(), jobs.end(), std::back_inserter(running));
  }
  return orphan_rows_to_jobs(std::move(running), owners);
}

}  // namespace tarvok

#include "storage/sqlite/claim.hpp"

#include <limits>

#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/coordination_rows.hpp"
#include "storage/sql/statements/dependencies.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/runnable_candidates.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Sqlite;
constexpr std::int64_t kSingleClaimCandidates = 100;
constexpr std::size_t kBatchCandidatesPerJob = 4;
constexpr std::size_t kBatchCandidatesMax = 400;
constexpr std::string_view kExpiredBeforeExecution = "expired before execution";

bool lifo_for(const LifoQueues& lifo_queues, const std::string& queue) {
  auto it = lifo_queues.find(queue);
  return it != lifo_queues.end() && it->second;
}

// Walks one queue's candidates inside the caller's transaction until `wanted` jobs are claimed.
// Blocked jobs are left out by the candidate read itself, so they cannot fill the budget.
Result<void> claim_from_queue(SqliteConnection& conn, const std::string& queue, std::int64_t now,
                              const std::optional<std::string>& namespace_name, bool lifo, std::int64_t candidates,
                              std::size_t wanted, std::vector<Job>& claimed, std::vector<Job>& expired) {
  auto rows = TRY(sqlite_query_jobs_no_blobs(
      conn, sql::select_runnable_claim_candidates(kDialect, queue, now, namespace_name, candidates, lifo)));
  std::size_t taken = 0;
  for (const Job& candidate : rows) {
    if (taken >= wanted) break;
    if (candidate.expires_at && *candidate.expires_at < now) {
      expired.push_back(TRY(sqlite_expire_claimed_job(conn, candidate.id, now)));
      continue;
    }
    if (candidate.has_deps && !TRY(sqlite_dependencies_met(conn, candidate.id))) continue;
    if (TRY(sql::sqlite_execute(conn, TRY(sql::update_jobs_start(kDialect, candidate.id, now)))) == 0) continue;
    auto job = TRY(sqlite_load_job(conn, candidate.id));
    if (!job) return std::unexpected(storage_error("Record not found"));
    claimed.push_back(std::move(*job));
    ++taken;
  }
  return {};
}

Result<std::optional<std::int64_t>> insert_claim(SqliteConnection& conn, const std::string& job_id,
                                                 const std::string& worker_id, std::int64_t now) {
  const std::int64_t epoch = new_claim_epoch();
  auto inserted = sql::sqlite_execute(
      conn, sql::insert_execution_claims(
                kDialect,
                sql::ExecutionClaimRow{.job_id = job_id, .worker_id = worker_id, .claimed_at = now, .epoch = epoch}));
  if (inserted) return std::optional<std::int64_t>(epoch);
  if (inserted.error().is_unique_violation()) return std::optional<std::int64_t>();
  return std::unexpected(std::move(inserted).error());
}

}  // namespace

std::int64_t new_claim_epoch() {
  return static_cast<std::int64_t>(os_random_u64() >> 1);
}

Result<bool> sqlite_dependencies_met(SqliteConnection& conn, const std::string& job_id) {
  const auto dependencies = TRY(sqlite_query_texts(conn, sql::select_dependencies_of_job(kDialect, job_id)));
  for (const auto& chunk : chunk_ids(dependencies)) {
    if (TRY(sqlite_query_count(conn, sql::count_jobs_in_ids_not_status(kDialect, chunk))) > 0) return false;
    if (TRY(sqlite_query_count(
            conn, sql::count_archived_in_ids_not_status(kDialect, chunk, job_status_code(JobStatus::Complete)))) > 0) {
      return false;
    }
  }
  return true;
}

Result<Job> sqlite_expire_claimed_job(SqliteConnection& conn, const std::string& job_id, std::int64_t now) {
  auto job = TRY(sqlite_load_job(conn, job_id));
  if (!job) return std::unexpected(storage_error("Record not found"));
  job->status = JobStatus::Cancelled;
  job->completed_at = now;
  job->error = std::string(kExpiredBeforeExecution);
  TRY(sqlite_archive_job(conn, *job));
  // Dependents of a job that will never complete would wait for ever.
  TRY(sqlite_cascade_dependents_tx(conn, job->id, kDependencyCancelled, job->namespace_, now));
  return std::move(*job);
}

Result<ClaimedJob> sqlite_claim_next_job(const SqliteStorage& storage, const std::vector<std::string>& queues,
                                         std::int64_t now, const std::optional<std::string>& namespace_name,
                                         const LifoQueues& lifo_queues) {
  ClaimedJob out;
  for (const std::string& queue : queues) {
    std::vector<Job> claimed;
    std::vector<Job> expired;
    TRY(run_in_immediate_transaction(storage, [&](SqliteConnection& conn) {
      return claim_from_queue(conn, queue, now, namespace_name, lifo_for(lifo_queues, queue), kSingleClaimCandidates, 1,
                              claimed, expired);
    }));
    std::move(expired.begin(), expired.end(), std::back_inserter(out.expired));
    if (!claimed.empty()) {
      out.job = std::move(claimed.front());
      break;
    }
  }
  return out;
}

Result<ClaimedBatch> sqlite_claim_batch(const SqliteStorage& storage, const std::vector<std::string>& queues,
                                        std::int64_t now, const std::optional<std::string>& namespace_name,
                                        std::size_t limit, const LifoQueues& lifo_queues) {
  ClaimedBatch out;
  for (const std::string& queue : queues) {
    if (out.jobs.size() >= limit) break;
    const std::size_t remaining = limit - out.jobs.size();
    const std::size_t candidates = remaining > kBatchCandidatesMax / kBatchCandidatesPerJob
                                       ? kBatchCandidatesMax
                                       : remaining * kBatchCandidatesPerJob;
    std::vector<Job> claimed;
    std::vector<Job> expired;
    TRY(run_in_immediate_transaction(storage, [&](SqliteConnection& conn) {
      return claim_from_queue(conn, queue, now, namespace_name, lifo_for(lifo_queues, queue),
                              static_cast<std::int64_t>(candidates), remaining, claimed, expired);
    }));
    std::move(claimed.begin(), claimed.end(), std::back_inserter(out.jobs));
    std::move(expired.begin(), expired.end(), std::back_inserter(out.expired));
  }
  return out;
}

Result<std::vector<std::optional<std::int64_t>>> sqlite_claim_executions(const SqliteStorage& storage,
                                                                         const std::vector<std::string>& job_ids,
                                                                         const std::string& worker_id) {
  if (job_ids.empty()) return std::vector<std::optional<std::int64_t>>();
  const std::int64_t now = now_ms();
  return run_in_immediate_transaction(storage,
                                      [&](SqliteConnection& conn) -> Result<std::vector<std::optional<std::int64_t>>> {
                                        std::vector<std::optional<std::int64_t>> epochs;
                                        epochs.reserve(job_ids.size());
                                        for (const std::string& job_id : job_ids)
                                          epochs.push_back(TRY(insert_claim(conn, job_id, worker_id, now)));
                                        return epochs;
                                      });
}

Result<std::optional<std::int64_t>> sqlite_insert_execution_claim(const SqliteStorage& storage,
                                                                  const std::string& job_id,
                                                                  const std::string& worker_id) {
  const std::int64_t now = now_ms();
  return with_sqlite_connection(storage,
                                [&](SqliteConnection& conn) { return insert_claim(conn, job_id, worker_id, now); });
}

}  // namespace tarvok

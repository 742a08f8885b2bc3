#include "storage/postgres/claim.hpp"

#include <unordered_map>

#include "storage/postgres/rows.hpp"
#include "storage/postgres/settlement.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/statement.hpp"
#include "storage/sql/statements/job_filters.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/runnable_candidates.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sql_common/claim_upkeep.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Postgres;
constexpr std::string_view kLogTarget = "tarvok_core::storage::postgres";
constexpr std::string_view kExpiredBeforeExecution = "expired before execution";

Result<Job> expire_candidate(PgConnection& conn, const std::string& job_id, std::int64_t now) {
  auto job = TRY(pg_load_job(conn, job_id));
  if (!job) return std::unexpected(storage_error("Record not found"));
  job->status = JobStatus::Cancelled;
  job->completed_at = now;
  job->error = std::string(kExpiredBeforeExecution);
  TRY(pg_archive_job(conn, *job));
  // Dependents of a job that will never complete would wait for ever.
  TRY(pg_cascade_dependents_tx(conn, job->id, kDependencyCancelled, job->namespace_, now));
  return std::move(*job);
}

// Moves the chosen (locked) jobs to Running and reads them back whole, in the order chosen.
Result<std::vector<Job>> start_jobs(PgConnection& conn, const std::vector<std::string>& ids, std::int64_t now) {
  std::vector<Job> jobs;
  if (ids.empty()) return jobs;
  sql::Update start(sql::jobs::table);
  start.set(sql::jobs::status, sql::int4(job_status_code(JobStatus::Running)))
      .set(sql::jobs::started_at, sql::int8(now))
      .where(sql::in_texts(sql::jobs::id, ids))
      .where(sql::jobs_status_eq(JobStatus::Pending));
  TRY(sql::pg_execute(conn, TRY(start.render(kDialect))));
  auto rows = TRY(
      pg_query_jobs(conn, sql::select_jobs_in_ids_with_status(kDialect, ids, JobStatus::Running, std::nullopt, true)));
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  std::vector<std::optional<Job>> placed(ids.size());
  for (Job& job : rows) {
    if (auto it = position.find(job.id); it != position.end()) placed[it->second] = std::move(job);
  }
  jobs.reserve(ids.size());
  for (auto& job : placed) {
    // The candidates stay locked by this transaction, so none can have moved since the read.
    if (!job) return std::unexpected(storage_error("Record not found"));
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

// Execution claims for `jobs`: the epochs in the jobs' order, none where a claim already existed.
Result<std::vector<std::optional<std::int64_t>>> insert_claims(PgConnection& conn, const std::vector<std::string>& ids,
                                                               const std::string& worker_id, std::int64_t now) {
  std::vector<std::optional<std::int64_t>> epochs(ids.size());
  if (ids.empty()) return epochs;
  std::vector<sql::ExecutionClaimRow> rows;
  rows.reserve(ids.size());
  for (const std::string& id : ids) {
    rows.push_back(
        sql::ExecutionClaimRow{.job_id = id, .worker_id = worker_id, .claimed_at = now, .epoch = new_claim_epoch()});
  }
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  for (const sql::Rendered& statement : sql::insert_execution_claims_batches_pg(rows)) {
    PgResult inserted = TRY(sql::pg_query(conn, statement));
    for (int r = 0; r < inserted.rows(); ++r) {
      sql::PgRowReader reader(inserted, r);
      const std::string job_id = TRY(reader.text());
      const std::optional<std::int64_t> epoch = TRY(reader.opt_int8());
      if (auto it = position.find(job_id); it != position.end()) epochs[it->second] = epoch;
    }
  }
  return epochs;
}

// One queue's transaction: rounds of locked candidates until `wanted` are started or the queue has
// no more due jobs (a round that closed expired candidates asks again for the places they left).
// Its share of the pass comes back only once committed.
Result<ClaimPass> claim_queue(PgConnection& conn, const std::string& queue, std::int64_t now,
                              const std::optional<std::string>& namespace_name, std::size_t wanted, bool lifo,
                              const std::string* owner) {
  return pg_transaction(conn, [&](PgConnection& tx) -> Result<ClaimPass> {
    ClaimPass out;
    while (out.jobs.size() < wanted) {
      const std::size_t ask = wanted - out.jobs.size();
      auto candidates =
          TRY(pg_query_jobs_no_blobs(tx, sql::select_runnable_claim_candidates(kDialect, queue, now, namespace_name,
                                                                               static_cast<std::int64_t>(ask), lifo)));
      std::vector<std::string> chosen;
      bool closed_any = false;
      for (const Job& candidate : candidates) {
        if (candidate.expires_at && *candidate.expires_at < now) {
          out.expired.push_back(TRY(expire_candidate(tx, candidate.id, now)));
          closed_any = true;
          continue;
        }
        chosen.push_back(candidate.id);
      }
      auto jobs = TRY(start_jobs(tx, chosen, now));
      std::move(jobs.begin(), jobs.end(), std::back_inserter(out.jobs));
      if (!closed_any || candidates.size() < ask) break;
    }
    if (owner) {
      std::vector<std::string> ids;
      ids.reserve(out.jobs.size());
      for (const Job& job : out.jobs) ids.push_back(job.id);
      out.epochs = TRY(insert_claims(tx, ids, *owner, now_ms()));
    }
    return out;
  });
}

Result<ClaimPass> claim_pass(const PostgresStorage& storage, const std::vector<std::string>& queues, std::int64_t now,
                             const std::optional<std::string>& namespace_name, std::size_t limit,
                             const LifoQueues& lifo_queues, const std::string* owner) {
  if (limit == 0 || queues.empty()) return ClaimPass{};
  auto conn = TRY(checkout_connection(storage));
  return claim_queue_by_queue(queues, limit, kLogTarget, [&](const std::string& queue, std::size_t wanted) {
    return claim_queue(*conn, queue, now, namespace_name, wanted, lifo_for(lifo_queues, queue), owner);
  });
}

}  // namespace

Result<ClaimedJob> pg_claim_next_job(const PostgresStorage& storage, const std::vector<std::string>& queues,
                                     std::int64_t now, const std::optional<std::string>& namespace_name,
                                     const LifoQueues& lifo_queues) {
  return claimed_job_of(TRY(claim_pass(storage, queues, now, namespace_name, 1, lifo_queues, nullptr)));
}

Result<ClaimedBatch> pg_claim_batch(const PostgresStorage& storage, const std::vector<std::string>& queues,
                                    std::int64_t now, const std::optional<std::string>& namespace_name,
                                    std::size_t limit, const LifoQueues& lifo_queues) {
  return claimed_batch_of(TRY(claim_pass(storage, queues, now, namespace_name, limit, lifo_queues, nullptr)));
}

Result<OwnedClaimBatch> pg_claim_owned_batch(const PostgresStorage& storage, const std::vector<std::string>& queues,
                                             std::int64_t now, const std::optional<std::string>& namespace_name,
                                             std::size_t limit, const LifoQueues& lifo_queues,
                                             const std::string& owner) {
  return owned_batch_of(TRY(claim_pass(storage, queues, now, namespace_name, limit, lifo_queues, &owner)));
}

Result<std::vector<std::optional<std::int64_t>>> pg_claim_executions(const PostgresStorage& storage,
                                                                     const std::vector<std::string>& job_ids,
                                                                     const std::string& worker_id) {
  if (job_ids.empty()) return std::vector<std::optional<std::int64_t>>();
  const std::int64_t now = now_ms();
  return run_in_pg_transaction(storage,
                               [&](PgConnection& conn) { return insert_claims(conn, job_ids, worker_id, now); });
}

Result<std::optional<std::int64_t>> pg_insert_execution_claim(const PostgresStorage& storage, const std::string& job_id,
                                                              const std::string& worker_id) {
  auto epochs = TRY(pg_claim_executions(storage, {job_id}, worker_id));
  return epochs.front();
}

Result<std::int64_t> pg_expire_pending_jobs(const PostgresStorage& storage, std::int64_t now,
                                            const ExpiredJobsCallback& report) {
  return expire_in_batches(sql::kJobCloseBatch, report, [&] {
    return run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<std::vector<Job>> {
      auto due = TRY(pg_query_jobs(conn, sql::select_jobs_expired_skip_locked_pg(now)));
      auto done = TRY(pg_close_jobs_with_reason(conn, std::move(due), now, kExpired));
      for (const Job& job : done)
        TRY(pg_cascade_dependents_tx(conn, job.id, kDependencyCancelled, job.namespace_, now));
      return done;
    });
  });
}

}  // namespace tarvok

#pragma once
// The ways a job enters an SQL queue, written once for both SQL backends over a backend's side
// (sql_common/sql_side.hpp): one job, a batch, a unique job, a batch of unique jobs, a debounced
// job. Each checks the jobs it depends on and writes the jobs rows with their dependency rows in
// one write transaction (side.write); a job without dependencies is one INSERT in autocommit
// (side.write_alone), as atomic as a transaction and one round trip. Nothing wakes a scheduler
// here: the facade does that for the backends whose schedulers wait to be woken.
//
// How rows are written (one round trip, or prepared statements reused across a chunk) and how
// debounced enqueues of one key are kept apart are the backend's: D::insert_job,
// D::insert_batch, D::hold_debounce_key.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/new_job.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/records.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "storage/sql_common/sql_side.hpp"
#include "util/clock.hpp"

namespace tarvok::enqueue_ops {

// A unique enqueue that loses the key to a concurrent one this many times gives up.
inline constexpr int kUniqueAttempts = 3;

// A further step of the caller's, run inside the transaction of a batch enqueue after its jobs are
// written; its error rolls the whole batch back. Empty runs nothing.
template <SqlDb D>
using TxStep = std::function<Result<void>(typename D::Connection&)>;

inline CoreError dependency_rejected() {
  return core_error::DependencyNotFound{std::string(kDependencyRejected)};
}

// ---- Steps of the transactions ----------------------------------------------------------------
// Whether a new job of `namespace_name` may depend on `dependency_id`: a live job that is not Dead
// or Cancelled, or an archived Complete job, of the same namespace.
template <SqlEnqueueDb D>
Result<bool> dependency_accepted(typename D::Connection& conn, const std::string& dependency_id,
                                 const std::optional<std::string>& namespace_name) {
  if (auto live = TRY(D::load_job(conn, dependency_id))) {
    if (live->status == JobStatus::Dead || live->status == JobStatus::Cancelled) return false;
    return live->namespace_ == namespace_name;
  }
  auto archived =
      TRY(D::template one<Job>(conn, sql::select_archived_job_by_id(D::kDialect, dependency_id), [](auto& r) {
        return sql::read_job_columns(r, sql::JobColumns{.blobs = true, .live = false});
      }));
  return archived && archived->status == JobStatus::Complete && archived->namespace_ == namespace_name;
}

// Checks every dependency in order; the first rejection is the DependencyNotFound error.
template <SqlEnqueueDb D>
Result<void> check_dependencies(typename D::Connection& conn, std::span<const std::string> depends_on,
                                const std::optional<std::string>& namespace_name) {
  for (const std::string& dependency : depends_on) {
    if (!TRY(dependency_accepted<D>(conn, dependency, namespace_name))) return std::unexpected(dependency_rejected());
  }
  return {};
}

// The live (Pending or Running) job holding `unique_key` in the namespace, or none.
template <SqlEnqueueDb D>
Result<std::optional<Job>> job_by_unique_key(typename D::Connection& conn, const std::string& unique_key,
                                             const std::optional<std::string>& namespace_name) {
  return D::template one<Job>(conn, sql::select_job_by_unique_key(D::kDialect, unique_key, namespace_name),
                              [](auto& r) { return sql::read_job_row(r); });
}

// The oldest of the first eight pending jobs of the key that no attempt has claimed, or none. The
// backend's hold on the key comes first, so debounced enqueues of one key in any process run one
// after the other.
template <SqlEnqueueDb D>
Result<std::optional<Job>> open_debounced_job(typename D::Connection& conn,
                                              const std::optional<std::string>& namespace_name,
                                              const std::string& debounce_key) {
  TRY(D::hold_debounce_key(conn, namespace_name, debounce_key));
  auto candidates = TRY(D::jobs_no_blobs(conn, sql::select_debounce_target(D::kDialect, debounce_key, namespace_name)));
  if (candidates.empty()) return std::optional<Job>();
  std::vector<std::string> ids;
  for (const Job& job : candidates) ids.push_back(job.id);
  auto claimed_ids = TRY(D::texts(conn, sql::select_claimed_job_ids_in(D::kDialect, std::move(ids))));
  return next_unclaimed_candidate(std::move(candidates), std::set<std::string>(claimed_ids.begin(), claimed_ids.end()));
}

// Inside the caller's transaction: the job holding `job`'s unique key (existing), or `job` written
// with its dependency rows once its dependencies are accepted.
template <SqlEnqueueDb D>
Result<UniqueEnqueued> unique_in_transaction(typename D::Connection& conn, const Job& job,
                                             std::span<const std::string> depends_on) {
  if (job.unique_key) {
    if (auto existing = TRY(job_by_unique_key<D>(conn, *job.unique_key, job.namespace_))) {
      return UniqueEnqueued{std::move(*existing), true};
    }
  }
  TRY(check_dependencies<D>(conn, depends_on, job.namespace_));
  TRY(D::insert_job(conn, job, depends_on));
  return UniqueEnqueued{job, false};
}

// ---- The enqueues -----------------------------------------------------------------------------
template <SqlEnqueueSide S>
Result<Job> enqueue(const S& side, EnqueueRequest request) {
  std::vector<std::string> depends_on = request.depends_on;
  Job job = new_job_from_request(std::move(request));
  if (depends_on.empty()) {
    // The job's row is its whole write: one INSERT commits alone as atomically as a transaction
    // would (on SQLite it takes the write lock when it starts, as BEGIN IMMEDIATE does), and saves
    // PostgreSQL the round trips of BEGIN and COMMIT.
    TRY(side.write_alone([&](typename S::Connection& conn) { return S::insert_job(conn, job, {}); }));
    return job;
  }
  TRY(side.write([&](typename S::Connection& conn) -> Result<void> {
    TRY(check_dependencies<S>(conn, depends_on, job.namespace_));
    return S::insert_job(conn, job, depends_on);
  }));
  return job;
}

// All or nothing, in request order. A job may depend on any other job of the batch.
template <SqlEnqueueSide S>
Result<std::vector<Job>> enqueue_batch(const S& side, std::vector<EnqueueRequest> requests,
                                       const TxStep<S>& also = nullptr) {
  NewJobBatch batch = new_job_batch_from_requests(std::move(requests));
  TRY(side.write([&](typename S::Connection& conn) -> Result<void> {
    // A job may wait for a later job of the same batch.
    const bool accepted =
        TRY(batch_dependencies_accepted(batch, [&](const std::string& id, const std::optional<std::string>& ns) {
          return dependency_accepted<S>(conn, id, ns);
        }));
    if (!accepted) return std::unexpected(dependency_rejected());
    TRY(S::insert_batch(conn, batch));
    if (also) TRY(also(conn));
    return {};
  }));
  return std::move(batch.jobs);
}

// The live (Pending or Running) job holding the request's unique key in its namespace, or the new
// job. A write that meets the key taken since its read is retried, or answered with the holder.
template <SqlEnqueueSide S>
Result<UniqueEnqueued> enqueue_unique(const S& side, EnqueueRequest request) {
  std::vector<std::string> depends_on = request.depends_on;
  const Job job = new_job_from_request(std::move(request));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto outcome =
        side.write([&](typename S::Connection& conn) { return unique_in_transaction<S>(conn, job, depends_on); });
    if (outcome) return outcome;
    if (!outcome.error().is_unique_violation()) return std::unexpected(std::move(outcome).error());
    if (job.unique_key) {
      auto holder = TRY(side.read(
          [&](typename S::Connection& conn) { return job_by_unique_key<S>(conn, *job.unique_key, job.namespace_); }));
      if (holder) return UniqueEnqueued{std::move(*holder), true};
    }
  }
  return std::unexpected(core_error::StepUnavailable{"enqueue_unique: unique key contended across retries"});
}

// enqueue_unique for every request, all in one transaction, in request order.
template <SqlEnqueueSide S>
Result<std::vector<UniqueEnqueued>> enqueue_unique_batch(const S& side, std::vector<EnqueueRequest> requests,
                                                         const TxStep<S>& also = nullptr) {
  const auto pairs = new_jobs_from_requests(std::move(requests));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto outcome = side.write([&](typename S::Connection& conn) -> Result<std::vector<UniqueEnqueued>> {
      std::vector<UniqueEnqueued> out;
      out.reserve(pairs.size());
      for (const auto& [job, depends_on] : pairs) out.push_back(TRY(unique_in_transaction<S>(conn, job, depends_on)));
      if (also) TRY(also(conn));
      return out;
    });
    if (outcome || !outcome.error().is_unique_violation()) return outcome;
  }
  return std::unexpected(core_error::StepUnavailable{"enqueue_unique_batch: unique key contended across retries"});
}

// The new job, or the open job of the debounce key after its window slid (capped at its
// created_at + max_wait_ms).
template <SqlEnqueueSide S>
Result<Job> enqueue_debounced(const S& side, EnqueueRequest request, const DebounceOptions& options) {
  constexpr SqlDialect d = S::kDialect;
  const std::string key = TRY(validate_debounce_options(request, options));
  std::vector<std::string> depends_on = request.depends_on;
  Job job = new_job_from_request(std::move(request));
  job.created_at = now_ms();
  job.scheduled_at = saturating_add(job.created_at, options.window_ms);
  return side.write([&](typename S::Connection& conn) -> Result<Job> {
    if (auto open = TRY(open_debounced_job<S>(conn, job.namespace_, key))) {
      const std::int64_t at = std::min(saturating_add(open->created_at, options.max_wait_ms), job.scheduled_at);
      const auto slide = options.replace_payload
                             ? TRY(sql::update_jobs_reschedule_payload(d, open->id, at, job.payload))
                             : TRY(sql::update_jobs_scheduled_at(d, open->id, at));
      TRY(S::execute(conn, slide));
      auto reread = TRY(S::load_job(conn, open->id));
      if (!reread) return std::unexpected(core_error::JobNotFound{open->id});
      return std::move(*reread);
    }
    TRY(check_dependencies<S>(conn, depends_on, job.namespace_));
    if (options.max_pending) {
      const std::int64_t pending = TRY(S::count(conn, sql::count_jobs_by_queue_status(d, job.queue)));
      if (pending + 1 > *options.max_pending) {
        return std::unexpected(core_error::QueueFull{job.queue, pending, *options.max_pending});
      }
    }
    TRY(S::insert_job(conn, job, depends_on));
    return job;
  });
}

}  // namespace tarvok::enqueue_ops

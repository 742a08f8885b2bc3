#include "storage/postgres/enqueue.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "storage/postgres/advisory_keys.hpp"
#include "storage/postgres/rows.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Postgres;
constexpr int kUniqueAttempts = 3;

CoreError dependency_rejected() {
  return core_error::DependencyNotFound{std::string(kDependencyRejected)};
}

// Checks every dependency in order; the first rejection is the DependencyNotFound error.
Result<void> check_dependencies(PgConnection& conn, std::span<const std::string> depends_on,
                                const std::optional<std::string>& namespace_name) {
  for (const std::string& dependency : depends_on) {
    if (!TRY(pg_check_dependency(conn, dependency, namespace_name))) return std::unexpected(dependency_rejected());
  }
  return {};
}

// The job_dependencies rows of `job_id`, one per entry of `depends_on`, appended in order.
void append_dependency_rows(std::vector<sql::Rendered>& out, const std::string& job_id,
                            std::span<const std::string> depends_on) {
  for (const std::string& dependency : depends_on)
    out.push_back(sql::insert_job_dependencies(kDialect, new_uuid_v7(), job_id, dependency));
}

Result<UniqueEnqueued> enqueue_unique_tx(PgConnection& conn, const Job& job, std::span<const std::string> depends_on) {
  if (job.unique_key) {
    if (auto existing = TRY(pg_find_job_by_unique_key(conn, *job.unique_key, job.namespace_))) {
      return UniqueEnqueued{std::move(*existing), true};
    }
  }
  TRY(check_dependencies(conn, depends_on, job.namespace_));
  TRY(pg_insert_job(conn, job, depends_on));
  return UniqueEnqueued{job, false};
}

}  // namespace

Result<bool> pg_check_dependency(PgConnection& conn, const std::string& dependency_id,
                                 const std::optional<std::string>& namespace_name) {
  if (auto live = TRY(pg_load_job(conn, dependency_id))) {
    if (live->status == JobStatus::Dead || live->status == JobStatus::Cancelled) return false;
    return live->namespace_ == namespace_name;
  }
  auto archived =
      TRY(pg_query_one<Job>(conn, sql::select_archived_job_by_id(kDialect, dependency_id), [](sql::PgRowReader& r) {
        return sql::read_job_columns(r, sql::JobColumns{.blobs = true, .live = false});
      }));
  return archived && archived->status == JobStatus::Complete && archived->namespace_ == namespace_name;
}

Result<void> pg_insert_job(PgConnection& conn, const Job& job, std::span<const std::string> depends_on) {
  std::vector<sql::Rendered> writes{sql::insert_jobs(kDialect, job, topic_origin_from_notes(job.notes))};
  // Alone, the insert may run in autocommit; with its dependency rows it is in the caller's
  // transaction, and they all go in one round trip.
  if (depends_on.empty()) {
    TRY(sql::pg_execute(conn, writes.front()));
    return {};
  }
  append_dependency_rows(writes, job.id, depends_on);
  TRY(pg_query_in_order(conn, writes));
  return {};
}

Result<std::optional<Job>> pg_find_job_by_unique_key(PgConnection& conn, const std::string& unique_key,
                                                     const std::optional<std::string>& namespace_name) {
  return pg_query_one<Job>(conn, sql::select_job_by_unique_key(kDialect, unique_key, namespace_name),
                           [](sql::PgRowReader& r) { return sql::read_job_row(r); });
}

Result<std::optional<Job>> pg_find_debounced_job(PgConnection& conn, const std::optional<std::string>& namespace_name,
                                                 const std::string& debounce_key) {
  TRY(pg_lock_for_transaction(conn, debounce_lock_key(namespace_name, debounce_key)));
  auto candidates =
      TRY(pg_query_jobs_no_blobs(conn, sql::select_debounce_target(kDialect, debounce_key, namespace_name)));
  if (candidates.empty()) return std::optional<Job>();
  std::vector<std::string> ids;
  for (const Job& job : candidates) ids.push_back(job.id);
  auto claimed_ids = TRY(pg_query_texts(conn, sql::select_claimed_job_ids_in(kDialect, std::move(ids))));
  return next_unclaimed_candidate(std::move(candidates), std::set<std::string>(claimed_ids.begin(), claimed_ids.end()));
}

Result<Job> pg_enqueue(const PostgresStorage& storage, EnqueueRequest request) {
  std::vector<std::string> depends_on = request.depends_on;
  Job job = new_job_from_request(std::move(request));
  if (depends_on.empty()) {
    // One INSERT is a transaction by itself: one round trip instead of BEGIN, INSERT and COMMIT.
    TRY(with_pg_connection(storage, [&](PgConnection& conn) { return pg_insert_job(conn, job, depends_on); }));
    return job;
  }
  TRY(run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<void> {
    TRY(check_dependencies(conn, depends_on, job.namespace_));
    return pg_insert_job(conn, job, depends_on);
  }));
  return job;
}

Result<std::vector<Job>> pg_enqueue_batch(const PostgresStorage& storage, std::vector<EnqueueRequest> requests) {
  return pg_enqueue_batch_with(storage, std::move(requests), nullptr);
}

Result<std::vector<Job>> pg_enqueue_batch_with(const PostgresStorage& storage, std::vector<EnqueueRequest> requests,
                                               const PgTxStep& also) {
  NewJobBatch batch = new_job_batch_from_requests(std::move(requests));
  TRY(run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<void> {
    // A job may wait for a later job of the same batch.
    const bool accepted =
        TRY(batch_dependencies_accepted(batch, [&](const std::string& id, const std::optional<std::string>& ns) {
          return pg_check_dependency(conn, id, ns);
        }));
    if (!accepted) return std::unexpected(dependency_rejected());
    // Every chunk and dependency row in one round trip: none waits on an answer.
    std::vector<sql::Rendered> writes = sql::insert_jobs_in_chunks_pg(batch.jobs);
    for (std::size_t i = 0; i < batch.jobs.size(); ++i)
      append_dependency_rows(writes, batch.jobs[i].id, batch.depends_on[i]);
    TRY(pg_query_in_order(conn, writes));
    if (also) TRY(also(conn));
    return {};
  }));
  return std::move(batch.jobs);
}

Result<UniqueEnqueued> pg_enqueue_unique(const PostgresStorage& storage, EnqueueRequest request) {
  std::vector<std::string> depends_on = request.depends_on;
  const Job job = new_job_from_request(std::move(request));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto outcome =
        run_in_pg_transaction(storage, [&](PgConnection& conn) { return enqueue_unique_tx(conn, job, depends_on); });
    if (outcome) return outcome;
    if (!outcome.error().is_unique_violation()) return std::unexpected(std::move(outcome).error());
    if (job.unique_key) {
      auto holder = TRY(with_pg_connection(storage, [&](PgConnection& conn) {
        return pg_find_job_by_unique_key(conn, *job.unique_key, job.namespace_);
      }));
      if (holder) return UniqueEnqueued{std::move(*holder), true};
    }
  }
  return std::unexpected(core_error::StepUnavailable{"enqueue_unique: unique key contended across retries"});
}

Result<std::vector<UniqueEnqueued>> pg_enqueue_unique_batch(const PostgresStorage& storage,
                                                            std::vector<EnqueueRequest> requests) {
  return pg_enqueue_unique_batch_with(storage, std::move(requests), nullptr);
}

Result<std::vector<UniqueEnqueued>> pg_enqueue_unique_batch_with(const PostgresStorage& storage,
                                                                 std::vector<EnqueueRequest> requests,
                                                                 const PgTxStep& also) {
  const auto pairs = new_jobs_from_requests(std::move(requests));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto outcome = run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<std::vector<UniqueEnqueued>> {
      std::vector<UniqueEnqueued> out;
      out.reserve(pairs.size());
      for (const auto& [job, depends_on] : pairs) out.push_back(TRY(enqueue_unique_tx(conn, job, depends_on)));
      if (also) TRY(also(conn));
      return out;
    });
    if (outcome || !outcome.error().is_unique_violation()) return outcome;
  }
  return std::unexpected(core_error::StepUnavailable{"enqueue_unique_batch: unique key contended across retries"});
}

Result<Job> pg_enqueue_debounced(const PostgresStorage& storage, EnqueueRequest request,
                                 const DebounceOptions& options) {
  const std::string key = TRY(validate_debounce_options(request, options));
  std::vector<std::string> depends_on = request.depends_on;
  Job job = new_job_from_request(std::move(request));
  job.created_at = now_ms();
  job.scheduled_at = saturating_add(job.created_at, options.window_ms);
  return run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<Job> {
    if (auto open = TRY(pg_find_debounced_job(conn, job.namespace_, key))) {
      const std::int64_t at = std::min(saturating_add(open->created_at, options.max_wait_ms), job.scheduled_at);
      const auto slide = options.replace_payload
                             ? TRY(sql::update_jobs_reschedule_payload(kDialect, open->id, at, job.payload))
                             : TRY(sql::update_jobs_scheduled_at(kDialect, open->id, at));
      TRY(sql::pg_execute(conn, slide));
      auto reread = TRY(pg_load_job(conn, open->id));
      if (!reread) return std::unexpected(core_error::JobNotFound{open->id});
      return std::move(*reread);
    }
    TRY(check_dependencies(conn, depends_on, job.namespace_));
    if (options.max_pending) {
      const std::int64_t pending = TRY(pg_query_count(conn, sql::count_jobs_by_queue_status(kDialect, job.queue)));
      if (pending + 1 > *options.max_pending) {
        return std::unexpected(core_error::QueueFull{job.queue, pending, *options.max_pending});
      }
    }
    TRY(pg_insert_job(conn, job, depends_on));
    return job;
  });
}

}  // namespace tarvok

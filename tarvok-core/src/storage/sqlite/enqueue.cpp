#include "storage/sqlite/enqueue.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"
#include "util/overloaded.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Sqlite;
constexpr int kUniqueAttempts = 3;
constexpr std::size_t kBatchChunkRows = 50;

CoreError dependency_rejected() {
  return core_error::DependencyNotFound{std::string(kDependencyRejected)};
}

// Checks every dependency in order; the first rejection is the DependencyNotFound error.
Result<void> check_dependencies(SqliteConnection& conn, std::span<const std::string> depends_on,
                                const std::optional<std::string>& namespace_name) {
  for (const std::string& dependency : depends_on) {
    if (!TRY(sqlite_check_dependency(conn, dependency, namespace_name))) return std::unexpected(dependency_rejected());
  }
  return {};
}

// Binds the values of a jobs INSERT without SQLite copying the text and bytes: what they view must
// stay alive and unchanged until `statement` is dropped.
Result<void> bind_jobs_values_borrowed(SqliteStatement& statement, std::span<const sql::JobsInsertView> values) {
  TRY(sql::sqlite_check_value_count(statement, values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    TRY(std::visit(Overloaded{
                       [&](std::string_view v) { return statement.bind_text_borrowed(index, v); },
                       [&](std::span<const std::uint8_t> v) { return statement.bind_blob_borrowed(index, v); },
                       [&](std::int32_t v) { return statement.bind_int64(index, v); },
                       [&](std::int64_t v) { return statement.bind_int64(index, v); },
                       [&](bool v) { return statement.bind_int64(index, v ? 1 : 0); },
                   },
                   values[i]));
  }
  return {};
}

// Runs a jobs INSERT on its prepared kept text (never a copy of it) with `values` borrowed; the
// rows it wrote.
Result<std::size_t> run_jobs_insert(SqliteConnection& conn, SqliteStatement& statement,
                                    std::span<const sql::JobsInsertView> values) {
  TRY(bind_jobs_values_borrowed(statement, values));
  while (TRY(statement.step())) {
  }
  return static_cast<std::size_t>(conn.changes());
}

Result<UniqueEnqueued> enqueue_unique_tx(SqliteConnection& conn, const Job& job,
                                         std::span<const std::string> depends_on) {
  if (job.unique_key) {
    if (auto existing = TRY(sqlite_find_job_by_unique_key(conn, *job.unique_key, job.namespace_))) {
      return UniqueEnqueued{std::move(*existing), true};
    }
  }
  TRY(check_dependencies(conn, depends_on, job.namespace_));
  TRY(sqlite_insert_job(conn, job, depends_on));
  return UniqueEnqueued{job, false};
}

}  // namespace

Result<bool> sqlite_check_dependency(SqliteConnection& conn, const std::string& dependency_id,
                                     const std::optional<std::string>& namespace_name) {
  if (auto live = TRY(sqlite_load_job(conn, dependency_id))) {
    if (live->status == JobStatus::Dead || live->status == JobStatus::Cancelled) return false;
    return live->namespace_ == namespace_name;
  }
  auto archived = TRY(sqlite_query_one<Job>(
      conn, sql::select_archived_job_by_id(kDialect, dependency_id),
      [](sql::SqliteRowReader& r) { return sql::read_job_columns(r, sql::JobColumns{.blobs = true, .live = false}); }));
  return archived && archived->status == JobStatus::Complete && archived->namespace_ == namespace_name;
}

Result<void> sqlite_insert_job_dependencies(SqliteConnection& conn, const std::string& job_id,
                                            std::span<const std::string> depends_on) {
  for (const std::string& dependency : depends_on) {
    TRY(sql::sqlite_execute(conn, sql::insert_job_dependencies(kDialect, new_uuid_v7(), job_id, dependency)));
  }
  return {};
}

Result<void> sqlite_insert_job(SqliteConnection& conn, const Job& job, std::span<const std::string> depends_on) {
  const std::optional<TopicOrigin> origin = topic_origin_from_notes(job.notes);
  const sql::JobsInsert row = sql::jobs_insert_statement(kDialect, job, origin);
  {
    // Dropped before `origin`, whose values it borrows like the job's.
    SqliteStatement statement = TRY(conn.prepare(row.sql));
    TRY(run_jobs_insert(conn, statement, row.values));
  }
  return sqlite_insert_job_dependencies(conn, job.id, depends_on);
}

Result<std::optional<Job>> sqlite_find_job_by_unique_key(SqliteConnection& conn, const std::string& unique_key,
                                                         const std::optional<std::string>& namespace_name) {
  return sqlite_query_one<Job>(conn, sql::select_job_by_unique_key(kDialect, unique_key, namespace_name),
                               [](sql::SqliteRowReader& r) { return sql::read_job_row(r); });
}

Result<std::optional<Job>> sqlite_find_debounced_job(SqliteConnection& conn,
                                                     const std::optional<std::string>& namespace_name,
                                                     const std::string& debounce_key) {
  auto candidates =
      TRY(sqlite_query_jobs_no_blobs(conn, sql::select_debounce_target(kDialect, debounce_key, namespace_name)));
  if (candidates.empty()) return std::optional<Job>();
  std::vector<std::string> ids;
  for (const Job& job : candidates) ids.push_back(job.id);
  auto claimed_ids = TRY(sqlite_query_texts(conn, sql::select_claimed_job_ids_in(kDialect, std::move(ids))));
  return next_unclaimed_candidate(std::move(candidates), std::set<std::string>(claimed_ids.begin(), claimed_ids.end()));
}

Result<std::size_t> sqlite_insert_batch_jobs(SqliteConnection& conn, std::span<const Job> jobs) {
  // The statements borrow the rows' values, so the origins outlive them.
  std::vector<std::optional<TopicOrigin>> origins;
  origins.reserve(jobs.size());
  for (const Job& job : jobs) origins.push_back(topic_origin_from_notes(job.notes));
  if (const auto chunk = sql::insert_jobs_full_chunk(kDialect, jobs, origins)) {
    SqliteStatement statement = TRY(conn.prepare(chunk->sql));
    return run_jobs_insert(conn, statement, chunk->values);
  }
  std::size_t written = 0;
  // Consecutive rows of one shape run the same prepared statement, re-bound for each row.
  std::optional<SqliteStatement> statement;
  const std::string* prepared_for = nullptr;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const sql::JobsInsert row = sql::jobs_insert_statement(kDialect, jobs[i], origins[i]);
    if (prepared_for != &row.sql) {
      statement.reset();
      statement = TRY(conn.prepare(row.sql));
      prepared_for = &row.sql;
    } else {
      statement->reset();
    }
    written += TRY(run_jobs_insert(conn, *statement, row.values));
  }
  return written;
}

Result<Job> sqlite_enqueue(const SqliteStorage& storage, EnqueueRequest request) {
  std::vector<std::string> depends_on = request.depends_on;
  Job job = new_job_from_request(std::move(request));
  if (depends_on.empty()) {
    // The job's row is its whole write: one INSERT commits alone as atomically as a transaction
    // would, and takes the write lock when it starts, as BEGIN IMMEDIATE does.
    TRY(with_sqlite_writer(storage, [&](SqliteConnection& conn) { return sqlite_insert_job(conn, job, {}); }));
    return job;
  }
  TRY(run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<void> {
    TRY(check_dependencies(conn, depends_on, job.namespace_));
    return sqlite_insert_job(conn, job, depends_on);
  }));
  return job;
}

Result<std::vector<Job>> sqlite_enqueue_batch(const SqliteStorage& storage, std::vector<EnqueueRequest> requests) {
  return sqlite_enqueue_batch_with(storage, std::move(requests), nullptr);
}

Result<std::vector<Job>> sqlite_enqueue_batch_with(const SqliteStorage& storage, std::vector<EnqueueRequest> requests,
                                                   const SqliteTxStep& also) {
  NewJobBatch batch = new_job_batch_from_requests(std::move(requests));
  TRY(run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<void> {
    // A job may wait for a later job of the same batch.
    const bool accepted =
        TRY(batch_dependencies_accepted(batch, [&](const std::string& id, const std::optional<std::string>& ns) {
          return sqlite_check_dependency(conn, id, ns);
        }));
    if (!accepted) return std::unexpected(dependency_rejected());
    for (std::size_t at = 0; at < batch.jobs.size(); at += kBatchChunkRows) {
      const std::size_t n = std::min(kBatchChunkRows, batch.jobs.size() - at);
      TRY(sqlite_insert_batch_jobs(conn, std::span<const Job>(batch.jobs).subspan(at, n)));
    }
    for (std::size_t i = 0; i < batch.jobs.size(); ++i) {
      TRY(sqlite_insert_job_dependencies(conn, batch.jobs[i].id, batch.depends_on[i]));
    }
    if (also) TRY(also(conn));
    return {};
  }));
  return std::move(batch.jobs);
}

Result<UniqueEnqueued> sqlite_enqueue_unique(const SqliteStorage& storage, EnqueueRequest request) {
  std::vector<std::string> depends_on = request.depends_on;
  const Job job = new_job_from_request(std::move(request));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto outcome = run_in_immediate_transaction(
        storage, [&](SqliteConnection& conn) { return enqueue_unique_tx(conn, job, depends_on); });
    if (outcome) return outcome;
    if (!outcome.error().is_unique_violation()) return std::unexpected(std::move(outcome).error());
    if (job.unique_key) {
      auto holder = TRY(with_sqlite_connection(storage, [&](SqliteConnection& conn) {
        return sqlite_find_job_by_unique_key(conn, *job.unique_key, job.namespace_);
      }));
      if (holder) return UniqueEnqueued{std::move(*holder), true};
    }
  }
  return std::unexpected(core_error::StepUnavailable{"enqueue_unique: unique key contended across retries"});
}

Result<std::vector<UniqueEnqueued>> sqlite_enqueue_unique_batch(const SqliteStorage& storage,
                                                                std::vector<EnqueueRequest> requests) {
  return sqlite_enqueue_unique_batch_with(storage, std::move(requests), nullptr);
}

Result<std::vector<UniqueEnqueued>> sqlite_enqueue_unique_batch_with(const SqliteStorage& storage,
                                                                     std::vector<EnqueueRequest> requests,
                                                                     const SqliteTxStep& also) {
  const auto pairs = new_jobs_from_requests(std::move(requests));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto outcome =
        run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<std::vector<UniqueEnqueued>> {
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

Result<Job> sqlite_enqueue_debounced(const SqliteStorage& storage, EnqueueRequest request,
                                     const DebounceOptions& options) {
  const std::string key = TRY(validate_debounce_options(request, options));
  std::vector<std::string> depends_on = request.depends_on;
  Job job = new_job_from_request(std::move(request));
  job.created_at = now_ms();
  job.scheduled_at = saturating_add(job.created_at, options.window_ms);
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<Job> {
    if (auto open = TRY(sqlite_find_debounced_job(conn, job.namespace_, key))) {
      const std::int64_t at = std::min(saturating_add(open->created_at, options.max_wait_ms), job.scheduled_at);
      const auto slide = options.replace_payload
                             ? TRY(sql::update_jobs_reschedule_payload(kDialect, open->id, at, job.payload))
                             : TRY(sql::update_jobs_scheduled_at(kDialect, open->id, at));
      TRY(sql::sqlite_execute(conn, slide));
      auto reread = TRY(sqlite_load_job(conn, open->id));
      if (!reread) return std::unexpected(core_error::JobNotFound{open->id});
      return std::move(*reread);
    }
    TRY(check_dependencies(conn, depends_on, job.namespace_));
    if (options.max_pending) {
      const std::int64_t pending = TRY(sqlite_query_count(conn, sql::count_jobs_by_queue_status(kDialect, job.queue)));
      if (pending + 1 > *options.max_pending) {
        return std::unexpected(core_error::QueueFull{job.queue, pending, *options.max_pending});
      }
    }
    TRY(sqlite_insert_job(conn, job, depends_on));
    return job;
  });
}

}  // namespace tarvok

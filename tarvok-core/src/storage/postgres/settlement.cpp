#include "storage/postgres/settlement.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "job/task_records.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/postgres/coordination.hpp"
#include "storage/postgres/fence.hpp"
#include "storage/postgres/job_reads.hpp"
#include "storage/postgres/rows.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/circuit_breakers.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/dependencies.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/job_error_writes.hpp"
#include "storage/sql/statements/job_steps.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/archive_sweep.hpp"
#include "storage/sql_common/dead_letter_rows.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Postgres;
using sql::PgRowReader;

Result<void> execute(const PostgresStorage& storage, const sql::Rendered& statement) {
  return with_pg_connection(storage, [&](PgConnection& conn) -> Result<void> {
    TRY(sql::pg_execute(conn, statement));
    return {};
  });
}

// Loads the Running job, marks it Complete with the result and archives it.
Result<Job> complete_running(PgConnection& conn, const std::string& id, const std::optional<Bytes>& result,
                             const std::optional<std::string>& namespace_name, std::int64_t now) {
  auto job = TRY(pg_query_one<Job>(conn, sql::select_running_job(kDialect, id, namespace_name),
                                   [](PgRowReader& r) { return sql::read_job_row(r); }));
  if (!job) return std::unexpected(core_error::JobNotFound{id});
  job->status = JobStatus::Complete;
  job->completed_at = now;
  job->result = result;
  TRY(pg_archive_job(conn, *job));
  return std::move(*job);
}

// The successes of a batch, fenced, as one autocommit statement over arrays: the items (ids,
// results, metric ids, task names, wall times; $6 the settle time, $7 the namespace they must be
// in or NULL) and the identities to fence ($8 job ids, $9 owners, $10 attempts, $11 epochs, $12
// namespaces). The job rows of both are locked FOR UPDATE in id order and judged as
// pg_check_fence_rows and the Running check judge them; only when every one passes is each item
// archived as Complete from its locked row, its jobs, job_steps and execution_claims rows deleted
// and its success metric written. The answer is the locked rows as fence rows, then the verdict
// (one row with a NULL id when no job was found), so the caller names the job that failed.
std::string complete_batch_text() {
  std::string columns;
  std::string values;
  for (const sql::Column& c : sql::archived_jobs::all) {
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    const std::string name = pg_quote_identifier(c.name);
    columns += name;
    if (c.name == sql::archived_jobs::status.name) {
      values += std::to_string(job_status_code(JobStatus::Complete));
    } else if (c.name == sql::archived_jobs::completed_at.name) {
      values += "$6";
    } else if (c.name == sql::archived_jobs::result.name) {
      values += "done.result";
    } else {
      values += "jobs." + name;
    }
  }
  return "WITH done AS (SELECT * FROM unnest($1::text[], $2::bytea[], $3::text[], $4::text[], $5::int8[]) AS d(id, "
         "result, metric_id, task_name, wall_time_ns)), fenced AS (SELECT * FROM unnest($8::text[], $9::text[], "
         "$10::int4[], $11::int8[], $12::text[]) AS f(id, owner, attempt, epoch, namespace)), locked AS (SELECT "
         "jobs.*, claim.job_id IS NOT NULL AS claimed, claim.worker_id AS claim_worker, claim.epoch AS claim_epoch "
         "FROM jobs LEFT JOIN execution_claims AS claim ON claim.job_id = jobs.id WHERE jobs.id = ANY($1::text[] || "
         "$8::text[]) ORDER BY jobs.id FOR UPDATE OF jobs), verdict AS (SELECT (SELECT count(DISTINCT id) = count(*) "
         "FROM done) AND NOT EXISTS (SELECT 1 FROM done LEFT JOIN locked ON locked.id = done.id WHERE locked.id IS "
         "NULL OR locked.status <> 1 OR ($7::text IS NOT NULL AND locked.namespace IS DISTINCT FROM $7::text)) AND "
         "NOT EXISTS (SELECT 1 FROM fenced LEFT JOIN locked ON locked.id = fenced.id WHERE locked.id IS NULL OR "
         "locked.status <> 1 OR locked.retry_count <> fenced.attempt OR (fenced.namespace IS NOT NULL AND "
         "locked.namespace IS DISTINCT FROM fenced.namespace) OR (locked.claimed AND (COALESCE(locked.claim_worker, "
         "'') <> fenced.owner OR locked.claim_epoch <> fenced.epoch))) AS ok), archived AS (INSERT INTO "
         "archived_jobs (" +
         columns + ") SELECT " + values +
         " FROM done JOIN locked AS jobs ON jobs.id = done.id, verdict WHERE verdict.ok), removed AS (DELETE FROM "
         "jobs WHERE id IN (SELECT id FROM done) AND (SELECT ok FROM verdict)), steps AS (DELETE FROM job_steps WHERE "
         "job_id IN (SELECT id FROM done) AND (SELECT ok FROM verdict)), claims AS (DELETE FROM execution_claims WHERE "
         "job_id IN (SELECT id FROM done) AND (SELECT ok FROM verdict)), metrics AS (INSERT INTO task_metrics (id, "
         "task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at, namespace) SELECT done.metric_id, "
         "done.task_name, done.id, done.wall_time_ns, 0, true, $6, jobs.namespace FROM done JOIN locked AS jobs ON "
         "jobs.id = done.id, verdict WHERE verdict.ok) SELECT locked.id, locked.status, locked.retry_count, "
         "locked.namespace, locked.claimed, locked.claim_worker, locked.claim_epoch, verdict.ok FROM verdict LEFT "
         "JOIN locked ON true";
}

const std::string& complete_batch_sql() {
  static const std::string text = complete_batch_text();
  return text;
}

// Whether the failure of `attempt` still settles the job: it is Running in that attempt. The row
// stays locked to the end of the transaction, so a concurrent settle waits and then sees the move.
Result<bool> attempt_is_current(PgConnection& conn, const std::string& job_id, std::int32_t attempt) {
  auto state =
      TRY(pg_query_one<sql::JobAttemptState>(conn, sql::select_job_attempt_state_for_update_pg(job_id),
                                             [](PgRowReader& r) { return sql::read_job_attempt_state_row(r); }));
  return state && state->status == JobStatus::Running && state->retry_count == attempt;
}

}  // namespace

Result<void> pg_archive_jobs(PgConnection& conn, std::span<const Job> jobs) {
  std::vector<sql::Rendered> writes;
  writes.reserve(jobs.size() * 4);
  for (const Job& job : jobs) {
    writes.push_back(sql::insert_archived_jobs(kDialect, job));
    writes.push_back(sql::delete_jobs_by_id(kDialect, job.id));
    writes.push_back(sql::delete_job_steps_by_job(kDialect, job.id));
    writes.push_back(sql::delete_execution_claims_by_job(kDialect, job.id));
  }
  TRY(pg_query_in_order(conn, writes));
  return {};
}

Result<void> pg_archive_job(PgConnection& conn, const Job& job) {
  return pg_archive_jobs(conn, std::span<const Job>(&job, 1));
}

Result<std::int64_t> pg_archive_old_jobs_tx(PgConnection& conn, std::int64_t cutoff) {
  const auto statements = sql::archive_sweep_statements(kDialect, cutoff);
  TRY(sql::pg_execute(conn, statements.insert));
  return sql::pg_execute(conn, statements.remove);
}

Result<std::int64_t> pg_archive_old_jobs(const PostgresStorage& storage, std::int64_t cutoff) {
  return run_in_pg_transaction(storage, [&](PgConnection& conn) { return pg_archive_old_jobs_tx(conn, cutoff); });
}

Result<SettleBreakers> pg_complete_batch(const PostgresStorage& storage, const std::vector<BatchCompletion>& items,
                                         const std::optional<std::string>& namespace_name,
                                         std::span<const ClaimIdentity> identities) {
  if (items.empty()) return SettleBreakers{};
  const std::int64_t now = now_ms();
  std::vector<std::string> item_ids;
  std::vector<std::optional<std::string>> results, metric_ids, task_names, wall_times;
  item_ids.reserve(items.size());
  results.reserve(items.size());
  metric_ids.reserve(items.size());
  task_names.reserve(items.size());
  wall_times.reserve(items.size());
  for (const BatchCompletion& item : items) {
    item_ids.push_back(item.job_id);
    if (item.result) {
      results.emplace_back(std::string(item.result->begin(), item.result->end()));
    } else {
      results.emplace_back();
    }
    metric_ids.emplace_back(new_uuid_v7());
    task_names.emplace_back(item.task_name);
    wall_times.emplace_back(sql::pg_binary_value(sql::Bind{sql::BindType::Int8, item.wall_time_ns}));
  }
  std::vector<std::optional<std::string>> fenced_ids, owners, attempts, epochs, namespaces;
  for (const ClaimIdentity& identity : identities) {
    fenced_ids.emplace_back(identity.job_id);
    owners.emplace_back(identity.owner);
    attempts.emplace_back(sql::pg_binary_value(sql::Bind{sql::BindType::Int4, identity.attempt}));
    epochs.emplace_back(identity.epoch
                            ? std::optional(sql::pg_binary_value(sql::Bind{sql::BindType::Int8, *identity.epoch}))
                            : std::nullopt);
    namespaces.emplace_back(identity.namespace_);
  }
  const PgParam params[] = {
      {pg_oid::kTextArray, sql::pg_binary_value(sql::Bind{sql::BindType::TextList, item_ids}), 1},
      {pg_oid::kByteaArray, sql::pg_binary_array(pg_oid::kBytea, results), 1},
      {pg_oid::kTextArray, sql::pg_binary_array(pg_oid::kText, metric_ids), 1},
      {pg_oid::kTextArray, sql::pg_binary_array(pg_oid::kText, task_names), 1},
      {pg_oid::kInt8Array, sql::pg_binary_array(pg_oid::kInt8, wall_times), 1},
      {pg_oid::kInt8, sql::pg_binary_value(sql::Bind{sql::BindType::Int8, now}), 1},
      {pg_oid::kText, namespace_name, 1},
      {pg_oid::kTextArray, sql::pg_binary_array(pg_oid::kText, fenced_ids), 1},
      {pg_oid::kTextArray, sql::pg_binary_array(pg_oid::kText, owners), 1},
      {pg_oid::kInt4Array, sql::pg_binary_array(pg_oid::kInt4, attempts), 1},
      {pg_oid::kInt8Array, sql::pg_binary_array(pg_oid::kInt8, epochs), 1},
      {pg_oid::kTextArray, sql::pg_binary_array(pg_oid::kText, namespaces), 1},
  };
  // The breaker reads travel with the batch in one round trip and run once it has committed; a
  // refused batch ignores them.
  std::vector<std::string> breaker_tasks;
  for (const BatchCompletion& item : items) {
    if (std::find(breaker_tasks.begin(), breaker_tasks.end(), item.task_name) == breaker_tasks.end())
      breaker_tasks.push_back(item.task_name);
  }
  std::vector<sql::Rendered> breaker_reads;
  std::vector<std::vector<PgParam>> breaker_params;
  breaker_reads.reserve(breaker_tasks.size());
  breaker_params.reserve(breaker_tasks.size());
  std::vector<PgPipelined> statements{PgPipelined{complete_batch_sql(), params, PgPlan::Cached}};
  for (const std::string& task_name : breaker_tasks) {
    const sql::Rendered& read = breaker_reads.emplace_back(sql::select_circuit_breaker_by_task(kDialect, task_name));
    const std::vector<PgParam>& bound = breaker_params.emplace_back(sql::pg_params(read.binds));
    statements.push_back(PgPipelined{read.sql, bound, read.cacheable ? PgPlan::Cached : PgPlan::OneShot});
  }
  return with_pg_connection(storage, [&](PgConnection& conn) -> Result<SettleBreakers> {
    std::vector<Result<PgResult>> outcomes = TRY(conn.query_each(statements));
    PgResult answer = TRY(std::move(outcomes.front()));
    if (answer.rows() == 0) return std::unexpected(storage_error("batch completion returned no verdict"));
    if (TRY(sql::pg_decode_bool(answer.value(0, answer.columns() - 1)))) {
      SettleBreakers breakers;
      for (std::size_t i = 0; i < breaker_tasks.size(); ++i) {
        PgResult rows = TRY(std::move(outcomes[i + 1]));
        std::optional<CircuitBreakerState> state;
        if (rows.rows() > 0) {
          PgRowReader reader(rows, 0);
          state = TRY(sql::read_circuit_breaker_state(reader));
        }
        breakers.emplace(breaker_tasks[i], std::move(state));
      }
      return breakers;
    }
    // Nothing was written: the same judgement on the rows the statement locked names the job.
    const auto rows = TRY(pg_read_fence_rows(answer));
    for (const ClaimIdentity& identity : identities) TRY(pg_check_fence_rows(identity, rows));
    std::set<std::string_view> settled;
    for (const BatchCompletion& item : items) {
      auto it = rows.find(item.job_id);
      // An id given twice is missing the second time, as it is archived by then.
      const bool running = it != rows.end() && it->second.state.status == JobStatus::Running &&
                           (!namespace_name || it->second.state.namespace_ == namespace_name) &&
                           settled.insert(item.job_id).second;
      if (!running) return std::unexpected(core_error::JobNotFound{item.job_id});
    }
    return std::unexpected(storage_error("batch completion refused by its fence without a failing job"));
  });
}

Result<void> pg_complete_job(const PostgresStorage& storage, const std::string& job_id,
                             const std::optional<Bytes>& result, const std::optional<std::string>& namespace_name,
                             const std::optional<ClaimIdentity>& identity) {
  const std::int64_t now = now_ms();
  return run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<void> {
    if (identity) TRY(pg_claim_fence_state(conn, *identity, false));
    TRY(complete_running(conn, job_id, result, namespace_name, now));
    return {};
  });
}

Result<void> pg_settle_retry(const PostgresStorage& storage, const std::string& job_id, std::int64_t retry_at,
                             const std::optional<std::string>& namespace_name, std::int32_t attempt,
                             const std::optional<ClaimIdentity>& identity) {
  const sql::JobTransition to{
      .status = JobStatus::Pending, .scheduled_at = retry_at, .started_at = {}, .completed_at = {}, .error = {}};
  auto update = TRY(sql::update_jobs_transition_retry_guarded(kDialect, job_id, to, 1, namespace_name, attempt));
  // The claim's delete goes with the update in one round trip; should the update match nothing,
  // the transaction is rolled back and the delete with it.
  const sql::Rendered writes[] = {std::move(update), sql::delete_execution_claims_by_job(kDialect, job_id)};
  return run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<void> {
    if (identity) TRY(pg_claim_fence_state(conn, *identity, false));
    const std::vector<PgResult> results = TRY(pg_query_in_order(conn, writes));
    if (results.front().affected_rows() == 0) return std::unexpected(core_error::JobNotFound{job_id});
    return {};
  });
}

Result<std::vector<Job>> pg_settle_cancelled(const PostgresStorage& storage, const std::string& job_id,
                                             const std::optional<std::string>& namespace_name,
                                             const std::optional<ClaimIdentity>& identity) {
  const std::int64_t now = now_ms();
  return run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<std::vector<Job>> {
    if (identity) TRY(pg_claim_fence_state(conn, *identity, false));
    auto job = TRY(pg_load_job(conn, job_id));
    if (!job) return std::vector<Job>();
    if (namespace_name && job->namespace_ != namespace_name) return std::vector<Job>();
    job->status = JobStatus::Cancelled;
    job->completed_at = now;
    job->error = std::string(kCancelledByRequest);
    TRY(pg_archive_job(conn, *job));
    return pg_cascade_dependents_tx(conn, job->id, kDependencyCancelled, job->namespace_, now);
  });
}

Result<void> pg_move_job_to_dead_letter(PgConnection& conn, const Job& job, const std::string& reason,
                                        const std::optional<std::string>& replacement_metadata, bool shed,
                                        std::int64_t now) {
  const auto row = sql::dead_letter_insert_for_job(job, new_uuid_v7(), reason, replacement_metadata, shed, now);
  // The live row is read in the dead letter's round trip: the insert does not touch it.
  const sql::Rendered statements[] = {sql::insert_dead_letter(kDialect, row), sql::select_job_by_id(kDialect, job.id)};
  const std::vector<PgResult> results = TRY(pg_query_in_order(conn, statements));
  const PgResult& read = results.back();
  if (read.rows() == 0) return {};  // already gone from the live table: the dead letter alone stays
  PgRowReader reader(read, 0);
  Job live = TRY(sql::read_job_row(reader));
  live.status = JobStatus::Dead;
  live.error = reason;
  live.completed_at = now;
  return pg_archive_job(conn, live);
}

Result<DeadLetterOutcome> pg_dead_letter_job(const PostgresStorage& storage, const Job& job, const std::string& reason,
                                             const std::optional<std::string>& replacement_metadata, bool shed,
                                             std::optional<SettledAttempt> attempt) {
  const std::int64_t now = now_ms();
  return run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<DeadLetterOutcome> {
    // A late or reaped attempt whose job was retried, completed or dead-lettered meanwhile must not
    // record a second dead letter or close a job that has moved on.
    if (attempt && !TRY(attempt_is_current(conn, job.id, attempt->attempt))) return DeadLetterOutcome{true, {}};
    TRY(pg_move_job_to_dead_letter(conn, job, reason, replacement_metadata, shed, now));
    return DeadLetterOutcome{false,
                             TRY(pg_cascade_dependents_tx(conn, job.id, kDependencyFailed, job.namespace_, now))};
  });
}

Result<std::vector<Job>> pg_cascade_dependents_tx(PgConnection& conn, const std::string& root_id,
                                                  std::string_view reason,
                                                  const std::optional<std::string>& namespace_name, std::int64_t now) {
  // Breadth first over every edge, whatever the dependent's status, so pending jobs behind a
  // running or finished one are reached too; the visited set ends cycles.
  std::deque<std::string> queue{root_id};
  std::set<std::string> visited{root_id};
  std::vector<std::string> reached;
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    for (std::string& dependent : TRY(pg_query_texts(conn, sql::select_dependents_of_job(kDialect, id)))) {
      if (visited.insert(dependent).second) {
        reached.push_back(dependent);
        queue.push_back(std::move(dependent));
      }
    }
  }
  if (reached.empty()) return std::vector<Job>();
  // Locked first: a dependent a scheduler claims meanwhile is no longer Pending and stays open.
  auto pending = TRY(pg_query_jobs(
      conn, sql::select_jobs_in_ids_with_status_for_update_pg(std::move(reached), JobStatus::Pending, namespace_name)));
  return pg_close_jobs_with_reason(conn, std::move(pending), now, std::string(reason) + ": " + root_id);
}

Result<std::vector<Job>> pg_close_jobs_with_reason(PgConnection& conn, std::vector<Job> jobs, std::int64_t now,
                                                   std::string_view reason) {
  for (Job& job : jobs) {
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = std::string(reason);
  }
  TRY(pg_archive_jobs(conn, jobs));
  return jobs;
}

Result<void> pg_record_job_error(const PostgresStorage& storage, const std::string& job_id, std::int32_t attempt,
                                 const std::string& error, const std::optional<std::string>& namespace_name) {
  if (namespace_name && !TRY(pg_get_job(storage, job_id, namespace_name))) return {};
  const JobError record{
      .id = new_uuid_v7(), .job_id = job_id, .attempt = attempt, .error = error, .failed_at = now_ms()};
  return execute(storage, sql::insert_job_errors(kDialect, record));
}

Result<void> pg_reschedule_job(const PostgresStorage& storage, const std::string& job_id, std::int64_t scheduled_at,
                               const std::optional<std::string>& namespace_name, std::int32_t attempt) {
  const sql::JobTransition to{
      .status = JobStatus::Pending, .scheduled_at = scheduled_at, .started_at = {}, .completed_at = {}, .error = {}};
  auto update = TRY(sql::update_jobs_transition_filtered_guarded(kDialect, job_id, to, namespace_name, attempt));
  return with_pg_connection(storage, [&](PgConnection& conn) -> Result<void> {
    if (TRY(sql::pg_execute(conn, update)) == 0) return std::unexpected(core_error::JobNotFound{job_id});
    return {};
  });
}

Result<bool> pg_requeue_job(const PostgresStorage& storage, const std::string& job_id, std::int64_t now) {
  const sql::JobTransition to{
      .status = JobStatus::Pending, .scheduled_at = now, .started_at = {}, .completed_at = {}, .error = {}};
  auto update = TRY(sql::update_jobs_transition_cancel(kDialect, job_id, to, 0, JobStatus::Running));
  return run_in_pg_transaction(storage, [&](PgConnection& conn) -> Result<bool> {
    if (TRY(sql::pg_execute(conn, update)) == 0) return false;
    TRY(sql::pg_execute(conn, sql::delete_execution_claims_by_job(kDialect, job_id)));
    return true;
  });
}

Result<void> pg_record_shed_jobs(const PostgresStorage& storage, const std::vector<Job>& jobs,
                                 const std::string& metadata) {
  TRY(check_shed_reasons(jobs));
  const std::int64_t now = now_ms();
  return run_in_pg_transaction(storage,
                               [&](PgConnection& conn) { return pg_record_shed_jobs_tx(conn, jobs, metadata, now); });
}

Result<void> pg_record_shed_jobs_tx(PgConnection& conn, const std::vector<Job>& jobs, const std::string& metadata,
                                    std::int64_t now) {
  TRY(check_shed_reasons(jobs));
  for (const Job& job : jobs) {
    Job copy = job;
    copy.unique_key.reset();
    copy.debounce_key.reset();
    TRY(sql::pg_execute(conn, sql::insert_jobs(kDialect, copy, topic_origin_from_notes(copy.notes))));
    TRY(pg_move_job_to_dead_letter(conn, copy, *copy.error, metadata, true, now));
  }
  return {};
}

}  // namespace tarvok

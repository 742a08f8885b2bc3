/*
 * Moves finished jobs from the live tables to the archive and settles whole batches of successes.
 * A batch is flattened into parallel arrays, judged and written by one SQL statement, and followed
 * by the circuit-breaker reads in the same transaction. When the statement refuses, it has written
 * nothing, and the C++ code judges the returned rows again to find which error to report. The SQL
 * verdict and that second judgement must therefore apply the same rules. The PgDb methods at the
 * end send their writes and reads in order on the caller's connection.
 */
#include "storage/postgres/settlement.hpp"

#include <algorithm>
#include <set>

#include "job/task_records.hpp"
#include "storage/postgres/backend_constants.hpp"
#include "storage/postgres/coordination.hpp"
#include "storage/postgres/fence.hpp"
#include "storage/postgres/rows.hpp"
#include "storage/postgres/sql_db.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/circuit_breakers.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/job_steps.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/archive_sweep.hpp"
#include "storage/sql_common/settlement.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

using postgres_backend::kDialect;
using sql::PgRowReader;

// The successes of a batch, fenced, as one statement over arrays: the items (ids,
// results, metric ids, task names, wall times; $6 the settle time, $7 the namespace they must be
// in or NULL) and the identities to fence ($8 job ids, $9 owners, $10 attempts, $11 epochs, $12
// namespaces). The job rows of both are locked FOR UPDATE in id order and judged as
// pg_check_fence_rows and the Running check judge them; only when every one passes is each item
// archived as Complete from its locked row, its jobs, job_steps and execution_claims rows deleted
// and its success metric written. The answer is the locked rows as fence rows, then the verdict
// (one row with a NULL id when no job was found), so the caller names the job that failed.
std::string complete_batch_text() {
  // One loop fills both lists, so the nth target column always lines up with the nth selected
  // value.
  std::string columns;
  std::string values;
  for (const sql::Column& c : sql::archived_jobs::all) {
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    const std::string name = pg_quote_identifier(c.name);
    columns += name;
    // Only status, completed_at and result are replaced; any other archive column is copied from
    // the job, so a column added to archived_jobs needs one of the same name in jobs or a branch
    // here.
    if (c.name == sql::archived_jobs::status.name) {
      values += std::to_string(job_status_code(JobStatus::Complete));
    } else if (c.name == sql::archived_jobs::completed_at.name) {
      values += "$6";
    } else if (c.name == sql::archived_jobs::result.name) {
      values += "done.result";
    } else {
      // The prefix resolves to the locked rows, because the insert below reads them under the
      // alias jobs.
      values += "jobs." + name;
    }
  }
  // PostgreSQL runs the writing parts of a WITH on one snapshot, and runs them even if nothing
  // selects from them, so each write carries its own test of the verdict. Locking in id order
  // keeps two batches that share jobs from deadlocking; OF jobs is needed because the outer-joined
  // claim side cannot be locked. An item given twice fails at once: ids a, a count 1 distinct
  // against 2. A job without a claim row passes the owner and epoch tests, and a NULL fenced epoch
  // makes its comparison unknown, which does not refuse.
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

// The last argument makes the setting local to the transaction, so the pooled connection does not
// carry it to its next user.
constexpr std::string_view kGenericPlanSql = "SELECT set_config('plan_cache_mode', 'force_generic_plan', true)";

const std::string& complete_batch_sql() {
  // Built once on first use; the reference stays valid for the life of the program, so a statement
  // can point at the text.
  static const std::string text = complete_batch_text();
  return text;
}

}  // namespace

Result<void> pg_archive_jobs(PgConnection& conn, std::span<const Job> jobs) {
  std::vector<sql::Rendered> writes;
  // Four statements for each job: 3 jobs make 12 writes.
  writes.reserve(jobs.size() * 4);
  for (const Job& job : jobs) {
    // The copy comes before the deletes, and the four writes need the caller's transaction to
    // stand or fall together.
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
  // The copy has to run before the removal, which deletes the rows it reads. Its row count is
  // dropped, since only the removals are reported.
  TRY(sql::pg_execute(conn, statements.insert));
  return sql::pg_execute(conn, statements.remove);
}

Result<std::int64_t> pg_archive_old_jobs(const PostgresStorage& storage, std::int64_t cutoff) {
  return run_in_pg_transaction(storage, [&](PgConnection& conn) { return pg_archive_old_jobs_tx(conn, cutoff); });
}

Result<SettleBreakers> pg_complete_batch(const PostgresStorage& storage, const std::vector<BatchCompletion>& items,
                                         const std::optional<std::string>& namespace_name,
                                         std::span<const ClaimIdentity> identities) {
  // An empty batch takes no connection and leaves any identities unchecked.
  if (items.empty()) return SettleBreakers{};
  // One time serves the whole batch: every archived job and every metric row of it gets the same
  // value through $6.
  const std::int64_t now = now_ms();
  std::vector<std::string> item_ids;
  // Element i of each array belongs to item i, because unnest zips them back into rows; every loop
  // pass must append to all of them. The elements are optional so that an array can hold NULL.
  std::vector<std::optional<std::string>> results, metric_ids, task_names, wall_times;
  item_ids.reserve(items.size());
  results.reserve(items.size());
  metric_ids.reserve(items.size());
  task_names.reserve(items.size());
  wall_times.reserve(items.size());
  for (const BatchCompletion& item : items) {
    item_ids.push_back(item.job_id);
    // A missing result becomes NULL, while an empty one stays a value of zero bytes.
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
  // Without identities these arrays stay empty, so the fenced part of the statement has no rows
  // and only the Running and namespace tests decide.
  for (const ClaimIdentity& identity : identities) {
    fenced_ids.emplace_back(identity.job_id);
    owners.emplace_back(identity.owner);
    attempts.emplace_back(sql::pg_binary_value(sql::Bind{sql::BindType::Int4, identity.attempt}));
    // A claim without an epoch is sent as NULL and so matches whatever epoch the claim row holds;
    // its owner is still compared.
    epochs.emplace_back(identity.epoch
                            ? std::optional(sql::pg_binary_value(sql::Bind{sql::BindType::Int8, *identity.epoch}))
                            : std::nullopt);
    namespaces.emplace_back(identity.namespace_);
  }
  // The position is the parameter number: the first entry is $1 and the twelfth is $12, so an
  // entry moved here must be renumbered in the statement text. A missing namespace goes out as
  // NULL, which switches off the namespace test for items.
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
  // The batch runs on its generic plan: planned afresh for each call, as the server would for
  // arrays of new lengths, its many-armed text costs more to plan than to run. The breaker reads
  // follow it in the same transaction and round trip; a refused batch ignores them.
  std::vector<std::string> breaker_tasks;
  // Each task name is read once, in order of first appearance: tasks a, b, a give a, b, whose
  // answers arrive as outcomes 2 and 3.
  for (const BatchCompletion& item : items) {
    if (std::find(breaker_tasks.begin(), breaker_tasks.end(), item.task_name) == breaker_tasks.end())
      breaker_tasks.push_back(item.task_name);
  }
  std::vector<sql::Rendered> breaker_reads;
  std::vector<std::vector<PgParam>> breaker_params;
  // The full size is reserved up front because the loop below takes references to the elements as
  // it appends; a reallocation would leave anything still pointing at an earlier element dangling.
  breaker_reads.reserve(breaker_tasks.size());
  breaker_params.reserve(breaker_tasks.size());
  std::vector<PgPipelined> statements{PgPipelined{kGenericPlanSql, {}, PgPlan::Cached},
                                      PgPipelined{complete_batch_sql(), params, PgPlan::Cached}};
  for (const std::string& task_name : breaker_tasks) {
    const sql::Rendered& read = breaker_reads.emplace_back(sql::select_circuit_breaker_by_task(kDialect, task_name));
    const std::vector<PgParam>& bound = breaker_params.emplace_back(sql::pg_params(read.binds));
    statements.push_back(PgPipelined{read.sql, bound, read.cacheable ? PgPlan::Cached : PgPlan::OneShot});
  }
  return with_pg_connection(storage, [&](PgConnection& conn) -> Result<SettleBreakers> {
    // A refusal is an ordinary answer, not an SQL error, so the transaction ends normally with
    // nothing changed.
    std::vector<PgResult> outcomes = TRY(conn.query_as_one_transaction(statements));
    PgResult& answer = outcomes[1];
    // The verdict is one row and is outer-joined to the locked rows, so even a batch that found no
    // job answers with a row.
    if (answer.rows() == 0) return std::unexpected(storage_error("batch completion returned no verdict"));
    // The verdict is the last column and is the same in every row, so the first row is enough.
    if (TRY(sql::pg_decode_bool(answer.value(0, answer.columns() - 1)))) {
      SettleBreakers breakers;
      // A task without a breaker row still gets an entry, holding no state.
      for (std::size_t i = 0; i < breaker_tasks.size(); ++i) {
        const PgResult& rows = outcomes[i + 2];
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
    // Claims are judged before items, so a batch with both a lost claim and a missing job reports
    // the claim.
    for (const ClaimIdentity& identity : identities) TRY(pg_check_fence_rows(identity, rows));
    std::set<std::string_view> settled;
    for (const BatchCompletion& item : items) {
      // The insert into settled stands last, so an id is marked only once its job passed the other
      // tests. For items a, a the first pass inserts a and the second finds it there and reports
      // JobNotFound.
      auto it = rows.find(item.job_id);
      // An id given twice is missing the second time, as it is archived by then.
      const bool running = it != rows.end() && it->second.state.status == JobStatus::Running &&
                           (!namespace_name || it->second.state.namespace_ == namespace_name) &&
                           settled.insert(item.job_id).second;
      if (!running) return std::unexpected(core_error::JobNotFound{item.job_id});
    }
    // Reached only if the SQL refused what the checks above accept, so a rule changed on one side
    // must be changed on the other.
    return std::unexpected(storage_error("batch completion refused by its fence without a failing job"));
  });
}

Result<std::int64_t> PgDb::execute_guarded(PgConnection& conn, std::span<const sql::Rendered> writes) {
  const std::vector<PgResult> results = TRY(pg_query_in_order(conn, writes));
  // The first write's row count is the answer, so writes must not be empty. The others are sent
  // whatever the first one matched, and must carry their own conditions.
  return results.front().affected_rows();
}

Result<std::optional<Job>> PgDb::write_then_load_job(PgConnection& conn, sql::Rendered write, const std::string& id) {
  // The select follows the write on the same connection, so it sees the row as the write left it.
  const sql::Rendered statements[] = {std::move(write), sql::select_job_by_id(kDialect, id)};
  const std::vector<PgResult> results = TRY(pg_query_in_order(conn, statements));
  const PgResult& read = results.back();
  if (read.rows() == 0) return std::nullopt;
  PgRowReader reader(read, 0);
  return TRY(sql::read_job_row(reader));
}

Result<std::vector<Job>> PgDb::close_pending_of(PgConnection& conn, std::vector<std::string> ids,
                                                const std::optional<std::string>& namespace_name, std::int64_t now,
                                                std::string_view error) {
  // Ids whose job is not Pending or is outside the namespace drop out here. The rows stay locked
  // until the caller's transaction ends, so none can be started between this read and its closing.
  auto pending = TRY(pg_query_jobs(
      conn, sql::select_jobs_in_ids_with_status_for_update_pg(std::move(ids), JobStatus::Pending, namespace_name)));
  return settlement::close_jobs<PgDb>(conn, std::move(pending), now, error);
}

}  // namespace tarvok

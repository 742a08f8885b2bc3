#include "storage/sqlite/settlement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>

#include "job/task_records.hpp"
#include "json/writer.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/dependencies.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/job_error_writes.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/job_reads.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/settings.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Sqlite;
constexpr std::string_view kLogTarget = "tarvok_core::storage::sqlite";

Result<std::optional<Job>> load_running_job(SqliteConnection& conn, const std::string& id,
                                            const std::optional<std::string>& namespace_name) {
  return sqlite_query_one<Job>(conn, sql::select_running_job(kDialect, id, namespace_name),
                               [](sql::SqliteRowReader& r) { return sql::read_job_row(r); });
}

// Loads the Running job, marks it Complete with the result and archives it.
Result<Job> complete_running(SqliteConnection& conn, const std::string& id, const std::optional<Bytes>& result,
                             const std::optional<std::string>& namespace_name, std::int64_t now) {
  auto job = TRY(load_running_job(conn, id, namespace_name));
  if (!job) return std::unexpected(core_error::JobNotFound{id});
  job->status = JobStatus::Complete;
  job->completed_at = now;
  job->result = result;
  TRY(sqlite_archive_job(conn, *job));
  return std::move(*job);
}

// Whether the failure of `attempt` still settles the job: it is Running in that attempt.
Result<bool> attempt_is_current(SqliteConnection& conn, const std::string& job_id, std::int32_t attempt) {
  auto state = TRY(sqlite_query_one<sql::JobAttemptState>(
      conn, sql::select_job_attempt_state(kDialect, job_id),
      [](sql::SqliteRowReader& r) { return sql::read_job_attempt_state_row(r); }));
  return state && state->status == JobStatus::Running && state->retry_count == attempt;
}

// ---- The batch success, set-based: a fixed number of statements per batch ----------------------
// Lists travel as one JSON array bind; only the archive insert carries the result blobs, so its
// text depends on the number of rows and is rendered once per row count. Both inserts are INSERT OR
// ROLLBACK: any failure of the batch rolls its whole transaction back anyway, and a statement that
// may only fail that way keeps no journal of every page it changes for undoing just its own rows.

constexpr std::size_t kSettleChunk = 256;  // two binds a row, under SQLite's default limit of 999

// Each read's list drives the join (CROSS JOIN fixes the order), so no temporary table of its ids
// is built; `+status` keeps the planner on the primary key. The two EXISTS columns say whether the
// job has step rows and a claim row, so a settle with nothing to delete there deletes nothing.
constexpr std::string_view kRunningOfIdsSql =
    "SELECT jobs.id, jobs.namespace, EXISTS (SELECT 1 FROM job_steps WHERE job_steps.job_id = jobs.id), "
    "EXISTS (SELECT 1 FROM execution_claims WHERE execution_claims.job_id = jobs.id) "
    "FROM json_each(?1) AS listed CROSS JOIN jobs ON jobs.id = listed.value WHERE +jobs.status = 1";
constexpr std::string_view kRunningOfIdsInNamespaceSql =
    "SELECT jobs.id, jobs.namespace, EXISTS (SELECT 1 FROM job_steps WHERE job_steps.job_id = jobs.id), "
    "EXISTS (SELECT 1 FROM execution_claims WHERE execution_claims.job_id = jobs.id) "
    "FROM json_each(?1) AS listed CROSS JOIN jobs ON jobs.id = listed.value "
    "WHERE +jobs.status = 1 AND +jobs.namespace = ?2";
constexpr std::string_view kDeleteJobsOfIdsSql = "DELETE FROM jobs WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kDeleteStepsOfIdsSql =
    "DELETE FROM job_steps WHERE job_id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kDeleteClaimsOfIdsSql =
    "DELETE FROM execution_claims WHERE job_id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kDeleteJobOfIdSql = "DELETE FROM jobs WHERE id = ?1";
constexpr std::string_view kDeleteStepsOfIdSql = "DELETE FROM job_steps WHERE job_id = ?1";
constexpr std::string_view kDeleteClaimOfIdSql = "DELETE FROM execution_claims WHERE job_id = ?1";
constexpr std::string_view kInsertSuccessMetricsSql =
    "INSERT OR ROLLBACK INTO task_metrics (id, task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at, "
    "namespace) "
    "SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]'), "
    "json_extract(value, '$[3]'), 0, 1, ?2, json_extract(value, '$[4]') FROM json_each(?1)";

// Up to this many ids a delete steps its one-id statement once per id; past it, one statement
// over the list. SQLite builds an IN list into a temporary b-tree on every run, which costs more
// than the deletes themselves for a few jobs; measured, the list wins from about ten ids on.
constexpr std::size_t kStepwiseDeleteIds = 8;

// INSERT OR ROLLBACK INTO archived_jobs (...) SELECT the job's columns with status Complete, completed_at = the
// last bind and the row's result FROM (VALUES (?1, ?2), ...) joined to jobs. The values drive the
// join as they come (CROSS JOIN fixes the order), so they are not first copied to a temporary table.
std::string archive_completed_text(std::size_t rows) {
  std::string out = "INSERT OR ROLLBACK INTO archived_jobs (";
  std::string select;
  for (const sql::Column& c : sql::archived_jobs::all) {
    if (!select.empty()) {
      out += ", ";
      select += ", ";
    }
    out += c.name;
    if (c.name == sql::archived_jobs::status.name) {
      select += std::to_string(job_status_code(JobStatus::Complete));
    } else if (c.name == sql::archived_jobs::completed_at.name) {
      select += "?" + std::to_string(2 * rows + 1);
    } else if (c.name == sql::archived_jobs::result.name) {
      select += "r.column2";
    } else {
      select += "jobs.";
      select += c.name;
    }
  }
  // Numbered: the completion time's number comes first in the text.
  out += ") SELECT " + select + " FROM (VALUES ";
  for (std::size_t i = 0; i < rows; ++i) out += fmt::format("{}(?{}, ?{})", i == 0 ? "" : ", ", 2 * i + 1, 2 * i + 2);
  out += ") AS r CROSS JOIN jobs ON jobs.id = r.column1";
  return out;
}

const std::string& archive_completed_sql(std::size_t rows) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<const std::string>> texts(kSettleChunk + 1);
  std::lock_guard lock(mu);
  auto& text = texts.at(rows);
  if (!text) text = std::make_unique<const std::string>(archive_completed_text(rows));
  return *text;
}

// Deletes the rows of `ids`: `by_id` (bound to `?1`) stepped once per id, or `by_list` (bound to
// the ids as a JSON array) once for many.
Result<void> delete_for_ids(SqliteConnection& conn, std::string_view by_id, std::string_view by_list,
                            std::span<const std::string> ids) {
  if (ids.empty()) return {};
  if (ids.size() > kStepwiseDeleteIds) {
    const std::string list = sqlite_json_text_array(ids);
    SqliteStatement stmt = TRY(conn.prepare(by_list));
    TRY(stmt.bind_text_borrowed(1, list));
    TRY(stmt.step());
    return {};
  }
  SqliteStatement stmt = TRY(conn.prepare(by_id));
  for (const std::string& id : ids) {
    stmt.reset();
    TRY(stmt.bind_text_borrowed(1, id));
    TRY(stmt.step());
  }
  return {};
}

// What the batch settle needs of each Running job it closes, by id.
struct RunningRow {
  std::optional<std::string> namespace_;
  bool has_steps = false;
  bool has_claim = false;
};
using RunningRows = std::unordered_map<std::string, RunningRow>;

Result<RunningRows> read_running_rows(SqliteConnection& conn, const std::string& list,
                                      const std::optional<std::string>& namespace_name) {
  SqliteStatement stmt = TRY(conn.prepare(namespace_name ? kRunningOfIdsInNamespaceSql : kRunningOfIdsSql));
  TRY(stmt.bind_text_borrowed(1, list));
  if (namespace_name) TRY(stmt.bind_text_borrowed(2, *namespace_name));
  RunningRows found;
  while (TRY(stmt.step())) {
    RunningRow row{std::nullopt, stmt.column_int64(2) != 0, stmt.column_int64(3) != 0};
    if (!stmt.is_null(1)) row.namespace_ = std::string(stmt.column_text(1));
    found.emplace(std::string(stmt.column_text(0)), std::move(row));
  }
  return found;
}

// Each item's Running row, taken out of `running`; JobNotFound for the first item without one (an
// id given twice is missing the second time, as it is archived by then).
Result<std::vector<RunningRow>> take_running_rows(std::span<const BatchCompletion> items, RunningRows& running) {
  std::vector<RunningRow> out;
  out.reserve(items.size());
  for (const BatchCompletion& item : items) {
    auto it = running.find(item.job_id);
    if (it == running.end()) return std::unexpected(core_error::JobNotFound{item.job_id});
    out.push_back(std::move(it->second));
    running.erase(it);
  }
  return out;
}

// `running` holds the batch's Running rows when the fence read them already; otherwise the chunk
// reads its own.
Result<void> complete_chunk(SqliteConnection& conn, std::span<const BatchCompletion> items,
                            const std::optional<std::string>& namespace_name, std::int64_t now, RunningRows* running) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const BatchCompletion& item : items) ids.push_back(item.job_id);
  RunningRows read;
  if (running == nullptr) {
    read = TRY(read_running_rows(conn, sqlite_json_text_array(ids), namespace_name));
    running = &read;
  }
  const auto rows = TRY(take_running_rows(items, *running));
  {
    SqliteStatement stmt = TRY(conn.prepare(archive_completed_sql(items.size())));
    int at = 1;
    for (const BatchCompletion& item : items) {
      TRY(stmt.bind_text_borrowed(at++, item.job_id));
      if (item.result) {
        TRY(stmt.bind_blob_borrowed(at++, *item.result));
      } else {
        TRY(stmt.bind_null(at++));
      }
    }
    TRY(stmt.bind_int64(at, now));
    TRY(stmt.step());
  }
  TRY(delete_for_ids(conn, kDeleteJobOfIdSql, kDeleteJobsOfIdsSql, ids));
  std::vector<std::string> with_steps;
  std::vector<std::string> with_claims;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (rows[i].has_steps) with_steps.push_back(ids[i]);
    if (rows[i].has_claim) with_claims.push_back(ids[i]);
  }
  TRY(delete_for_ids(conn, kDeleteStepsOfIdSql, kDeleteStepsOfIdsSql, with_steps));
  TRY(delete_for_ids(conn, kDeleteClaimOfIdSql, kDeleteClaimsOfIdsSql, with_claims));
  std::string metrics = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) metrics += ',';
    metrics += '[';
    json::append_quoted(metrics, new_uuid_v7());
    metrics += ',';
    json::append_quoted(metrics, items[i].task_name);
    metrics += ',';
    json::append_quoted(metrics, items[i].job_id);
    metrics += ',' + std::to_string(items[i].wall_time_ns) + ',';
    if (rows[i].namespace_) {
      json::append_quoted(metrics, *rows[i].namespace_);
    } else {
      metrics += "null";
    }
    metrics += ']';
  }
  metrics += ']';
  SqliteStatement stmt = TRY(conn.prepare(kInsertSuccessMetricsSql));
  TRY(stmt.bind_text_borrowed(1, metrics));
  TRY(stmt.bind_int64(2, now));
  TRY(stmt.step());
  return {};
}

// Every identity of a batch checked in one read: the job's attempt state beside its claim row, and
// whether it has step rows. The list drives the join (CROSS JOIN fixes the order), so no temporary
// table of its ids is built.
constexpr std::string_view kAttemptStatesOfIdsSql =
    "SELECT jobs.id, jobs.status, jobs.retry_count, jobs.namespace, execution_claims.worker_id, "
    "execution_claims.epoch, EXISTS (SELECT 1 FROM job_steps WHERE job_steps.job_id = jobs.id) "
    "FROM json_each(?1) AS listed CROSS JOIN jobs ON jobs.id = listed.value "
    "LEFT JOIN execution_claims ON execution_claims.job_id = jobs.id";

// ClaimLost for the first identity the store no longer holds, by the single fence's rules. The
// rows read are Running jobs (in `namespace_name` when given): the settle needs no second read.
Result<RunningRows> check_batch_identities(SqliteConnection& conn, std::span<const ClaimIdentity> identities,
                                           const std::optional<std::string>& namespace_name) {
  struct Held {
    std::int64_t status = 0;
    std::int64_t retry_count = 0;
    std::optional<std::string> namespace_;
    std::optional<std::string> owner;
    std::optional<std::int64_t> epoch;
    bool has_steps = false;
  };
  std::vector<std::string> ids;
  ids.reserve(identities.size());
  for (const ClaimIdentity& identity : identities) ids.push_back(identity.job_id);
  const std::string list = sqlite_json_text_array(ids);
  SqliteStatement stmt = TRY(conn.prepare(kAttemptStatesOfIdsSql));
  TRY(stmt.bind_text_borrowed(1, list));
  std::unordered_map<std::string, Held> held;
  while (TRY(stmt.step())) {
    Held h{stmt.column_int64(1), stmt.column_int64(2), std::nullopt,
           std::nullopt,         std::nullopt,         stmt.column_int64(6) != 0};
    if (!stmt.is_null(3)) h.namespace_ = std::string(stmt.column_text(3));
    if (!stmt.is_null(4)) h.owner = std::string(stmt.column_text(4));
    if (!stmt.is_null(5)) h.epoch = stmt.column_int64(5);
    held.emplace(std::string(stmt.column_text(0)), std::move(h));
  }
  for (const ClaimIdentity& identity : identities) {
    auto it = held.find(identity.job_id);
    const bool holds =
        it != held.end() && it->second.status == job_status_code(JobStatus::Running) &&
        it->second.retry_count == identity.attempt &&
        (!identity.namespace_ || it->second.namespace_ == identity.namespace_) &&
        (!it->second.owner || (*it->second.owner == identity.owner &&
                               (!it->second.epoch || !identity.epoch || *it->second.epoch == *identity.epoch)));
    if (!holds) return std::unexpected(core_error::ClaimLost{identity.job_id});
  }
  RunningRows running;
  for (auto& [id, h] : held) {
    if (h.status == job_status_code(JobStatus::Running) && (!namespace_name || h.namespace_ == namespace_name))
      running.emplace(id, RunningRow{std::move(h.namespace_), h.has_steps, h.owner.has_value()});
  }
  return running;
}

}  // namespace

Result<SettleBreakers> sqlite_complete_batch(const SqliteStorage& storage, const std::vector<BatchCompletion>& items,
                                             const std::optional<std::string>& namespace_name,
                                             std::span<const ClaimIdentity> identities) {
  if (items.empty()) return SettleBreakers{};
  const std::int64_t now = now_ms();
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<SettleBreakers> {
    // With one identity per item, the fence's read of the batch is the read of its Running rows.
    std::optional<RunningRows> running;
    if (!identities.empty()) running = TRY(check_batch_identities(conn, identities, namespace_name));
    if (running && identities.size() != items.size()) running.reset();
    const std::span<const BatchCompletion> all(items);
    for (std::size_t at = 0; at < all.size(); at += kSettleChunk) {
      TRY(complete_chunk(conn, all.subspan(at, std::min(kSettleChunk, all.size() - at)), namespace_name, now,
                         running ? &*running : nullptr));
    }
    SettleBreakers breakers;
    for (const BatchCompletion& item : items) {
      if (breakers.contains(item.task_name)) continue;
      breakers.emplace(item.task_name, TRY(sqlite_read_circuit_breaker(conn, item.task_name)));
    }
    return breakers;
  });
}

Result<void> sqlite_complete_job(const SqliteStorage& storage, const std::string& job_id,
                                 const std::optional<Bytes>& result, const std::optional<std::string>& namespace_name,
                                 const std::optional<ClaimIdentity>& identity) {
  const std::int64_t now = now_ms();
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<void> {
    if (identity) TRY(sqlite_claim_fence_state(conn, *identity, false));
    TRY(complete_running(conn, job_id, result, namespace_name, now));
    return {};
  });
}

void sqlite_push_dispatch_dependents(const SqliteStorage& storage, std::span<const std::string> job_ids) {
  if (!storage.push_dispatch || !storage.push_dispatch->load()) return;
  auto found = with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<bool> {
    for (const auto& statement : sql::select_dependency_ids_on_jobs_sqlite_slices(job_ids)) {
      if (!TRY(sqlite_query_texts(conn, statement)).empty()) return true;
    }
    return false;
  });
  if (!found) {
    logf(LogLevel::Warn, kLogTarget, "push-dispatch: dependents lookup after completion failed: {}",
         found.error().display());
    return;
  }
  if (!*found) return;
  {
    std::lock_guard lock(storage.wake_state->mu);
    storage.wake_state->woken = true;
  }
  storage.wake_signal->notify_one();
}

Result<void> sqlite_settle_retry(const SqliteStorage& storage, const std::string& job_id, std::int64_t retry_at,
                                 const std::optional<std::string>& namespace_name, std::int32_t attempt,
                                 const std::optional<ClaimIdentity>& identity) {
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<void> {
    if (identity) TRY(sqlite_claim_fence_state(conn, *identity, false));
    const sql::JobTransition to{
        .status = JobStatus::Pending, .scheduled_at = retry_at, .started_at = {}, .completed_at = {}, .error = {}};
    auto update = TRY(sql::update_jobs_transition_retry_guarded(kDialect, job_id, to, 1, namespace_name, attempt));
    if (TRY(sql::sqlite_execute(conn, update)) == 0) return std::unexpected(core_error::JobNotFound{job_id});
    TRY(sql::sqlite_execute(conn, sql::delete_execution_claims_by_job(kDialect, job_id)));
    return {};
  });
}

Result<void> sqlite_settle_cancelled(const SqliteStorage& storage, const std::string& job_id,
                                     const std::optional<std::string>& namespace_name,
                                     const std::optional<ClaimIdentity>& identity) {
  const std::int64_t now = now_ms();
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<void> {
    if (identity) TRY(sqlite_claim_fence_state(conn, *identity, false));
    auto job = TRY(sqlite_load_job(conn, job_id));
    if (!job) return {};
    if (namespace_name && job->namespace_ != namespace_name) return {};
    job->status = JobStatus::Cancelled;
    job->completed_at = now;
    job->error = std::string(kCancelledByRequest);
    TRY(sqlite_archive_job(conn, *job));
    TRY(sqlite_cascade_dependents_tx(conn, job->id, kDependencyCancelled, job->namespace_, now));
    return {};
  });
}

Result<void> sqlite_move_job_to_dead_letter(SqliteConnection& conn, const Job& job, const std::string& reason,
                                            const std::optional<std::string>& replacement_metadata, bool shed,
                                            std::int64_t now) {
  const auto row = sql::dead_letter_insert_for_job(job, new_uuid_v7(), reason, replacement_metadata, shed, now);
  TRY(sql::sqlite_execute(conn, sql::insert_dead_letter(kDialect, row)));
  auto live = TRY(sqlite_load_job(conn, job.id));
  if (!live) return {};  // already gone from the live table: the dead letter alone stays
  live->status = JobStatus::Dead;
  live->error = reason;
  live->completed_at = now;
  return sqlite_archive_job(conn, *live);
}

Result<DeadLetterOutcome> sqlite_dead_letter_job(const SqliteStorage& storage, const Job& job,
                                                 const std::string& reason,
                                                 const std::optional<std::string>& replacement_metadata, bool shed,
                                                 std::optional<SettledAttempt> attempt) {
  const std::int64_t now = now_ms();
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<DeadLetterOutcome> {
    // A late or reaped attempt whose job was retried, completed or dead-lettered meanwhile must not
    // record a second dead letter or close a job that has moved on.
    if (attempt && !TRY(attempt_is_current(conn, job.id, attempt->attempt))) return DeadLetterOutcome{true, {}};
    TRY(sqlite_move_job_to_dead_letter(conn, job, reason, replacement_metadata, shed, now));
    return DeadLetterOutcome{false,
                             TRY(sqlite_cascade_dependents_tx(conn, job.id, kDependencyFailed, job.namespace_, now))};
  });
}

Result<std::vector<Job>> sqlite_cascade_dependents_tx(SqliteConnection& conn, const std::string& root_id,
                                                      std::string_view reason,
                                                      const std::optional<std::string>& namespace_name,
                                                      std::int64_t now) {
  // Breadth first over every edge, whatever the dependent's status, so pending jobs behind a
  // running or finished one are reached too; the visited set ends cycles.
  std::deque<std::string> queue{root_id};
  std::set<std::string> visited{root_id};
  std::vector<std::string> reached;
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    for (std::string& dependent : TRY(sqlite_query_texts(conn, sql::select_dependents_of_job(kDialect, id)))) {
      if (visited.insert(dependent).second) {
        reached.push_back(dependent);
        queue.push_back(std::move(dependent));
      }
    }
  }
  std::vector<Job> closed;
  if (reached.empty()) return closed;
  const std::string error = std::string(reason) + ": " + root_id;
  for (const auto& chunk : chunk_ids(reached)) {
    auto pending = TRY(sqlite_query_jobs(
        conn, sql::select_jobs_in_ids_with_status(kDialect, chunk, JobStatus::Pending, namespace_name, true)));
    auto done = TRY(sqlite_close_jobs_with_reason(conn, std::move(pending), now, error));
    std::move(done.begin(), done.end(), std::back_inserter(closed));
  }
  return closed;
}

Result<std::vector<Job>> sqlite_cascade_dependents(const SqliteStorage& storage, const std::string& root_id,
                                                   std::string_view reason,
                                                   const std::optional<std::string>& namespace_name) {
  const std::int64_t now = now_ms();
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) {
    return sqlite_cascade_dependents_tx(conn, root_id, reason, namespace_name, now);
  });
}

Result<std::vector<Job>> sqlite_close_jobs_with_reason(SqliteConnection& conn, std::vector<Job> jobs, std::int64_t now,
                                                       std::string_view reason) {
  for (Job& job : jobs) {
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = std::string(reason);
    TRY(sqlite_archive_job(conn, job));
  }
  return jobs;
}

Result<void> sqlite_record_job_error(const SqliteStorage& storage, const std::string& job_id, std::int32_t attempt,
                                     const std::string& error, const std::optional<std::string>& namespace_name) {
  if (namespace_name && !TRY(sqlite_get_job(storage, job_id, namespace_name))) return {};
  const JobError record{
      .id = new_uuid_v7(), .job_id = job_id, .attempt = attempt, .error = error, .failed_at = now_ms()};
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<void> {
    TRY(sql::sqlite_execute(conn, sql::insert_job_errors(kDialect, record)));
    return {};
  });
}

Result<void> sqlite_reschedule_job(const SqliteStorage& storage, const std::string& job_id, std::int64_t scheduled_at,
                                   const std::optional<std::string>& namespace_name, std::int32_t attempt) {
  const sql::JobTransition to{
      .status = JobStatus::Pending, .scheduled_at = scheduled_at, .started_at = {}, .completed_at = {}, .error = {}};
  auto update = TRY(sql::update_jobs_transition_filtered_guarded(kDialect, job_id, to, namespace_name, attempt));
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<void> {
    if (TRY(sql::sqlite_execute(conn, update)) == 0) return std::unexpected(core_error::JobNotFound{job_id});
    return {};
  });
}

Result<bool> sqlite_requeue_job(const SqliteStorage& storage, const std::string& job_id, std::int64_t now) {
  const sql::JobTransition to{
      .status = JobStatus::Pending, .scheduled_at = now, .started_at = {}, .completed_at = {}, .error = {}};
  auto update = TRY(sql::update_jobs_transition_cancel(kDialect, job_id, to, 0, JobStatus::Running));
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<bool> {
    if (TRY(sql::sqlite_execute(conn, update)) == 0) return false;
    TRY(sql::sqlite_execute(conn, sql::delete_execution_claims_by_job(kDialect, job_id)));
    return true;
  });
}

Result<std::int64_t> sqlite_expire_pending_jobs_reporting(const SqliteStorage& storage, std::int64_t now,
                                                          const ExpiredJobsCallback& report) {
  return expire_in_batches(sql::kJobCloseBatch, report, [&] {
    return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<std::vector<Job>> {
      auto due = TRY(sqlite_query_jobs(conn, sql::select_jobs_expired(kDialect, now)));
      auto done = TRY(sqlite_close_jobs_with_reason(conn, std::move(due), now, kExpired));
      for (const Job& job : done)
        TRY(sqlite_cascade_dependents_tx(conn, job.id, kDependencyCancelled, job.namespace_, now));
      return done;
    });
  });
}

Result<std::int64_t> sqlite_expire_pending_jobs(const SqliteStorage& storage, std::int64_t now) {
  return sqlite_expire_pending_jobs_reporting(storage, now, {});
}

}  // namespace tarvok

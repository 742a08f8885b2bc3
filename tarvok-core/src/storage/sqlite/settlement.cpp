#include "storage/sqlite/settlement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>

#include "job/task_records.hpp"
#include "json/writer.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/statements/dependencies.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sql_common/coordination.hpp"
#include "storage/sql_common/id_chunks.hpp"
#include "storage/sql_common/settlement.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/backend_constants.hpp"
#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/sql_db.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

using sqlite_backend::kDialect;
using sqlite_backend::kLogTarget;

// ---- The batch success, set-based: a fixed number of statements per batch ----------------------
// Lists travel as one JSON array bind; only the archive insert carries the result blobs, so its
// text depends on the number of rows and is rendered once per row count. Both inserts are INSERT OR
// ROLLBACK: any failure of the batch rolls its whole transaction back anyway, and a statement that
// may only fail that way keeps no journal of every page it changes for undoing just its own rows.

constexpr std::size_t kSettleChunk = 256;  // two binds a row, under SQLite's default limit of 999

// Each read's list drives the join (CROSS JOIN fixes the order), so no temporary table of its ids
// is built, and a row names its id by its place in the list (listed.key), so the settle keeps what
// it read in a vector by item instead of a map by id; `+status` keeps the planner on the primary key. The two EXISTS
// columns say whether the job has step rows and a claim row, so a settle with nothing to delete there deletes nothing.
constexpr std::string_view kRunningOfIdsSql =
    "SELECT listed.key, jobs.namespace, EXISTS (SELECT 1 FROM job_steps WHERE job_steps.job_id = jobs.id), "
    "EXISTS (SELECT 1 FROM execution_claims WHERE execution_claims.job_id = jobs.id) "
    "FROM json_each(?1) AS listed CROSS JOIN jobs ON jobs.id = listed.value WHERE +jobs.status = 1";
constexpr std::string_view kRunningOfIdsInNamespaceSql =
    "SELECT listed.key, jobs.namespace, EXISTS (SELECT 1 FROM job_steps WHERE job_steps.job_id = jobs.id), "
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
                            std::span<const std::string_view> ids) {
  if (ids.empty()) return {};
  if (ids.size() > kStepwiseDeleteIds) {
    const std::string list = sqlite_json_text_array(ids.size(), [&](std::size_t i) { return ids[i]; });
    SqliteStatement stmt = TRY(conn.prepare(by_list));
    TRY(stmt.bind_text_borrowed(1, list));
    TRY(stmt.step());
    return {};
  }
  SqliteStatement stmt = TRY(conn.prepare(by_id));
  for (const std::string_view id : ids) {
    stmt.reset();
    TRY(stmt.bind_text_borrowed(1, id));
    TRY(stmt.step());
  }
  return {};
}

// What the batch settle needs of each Running job it closes.
struct RunningRow {
  std::optional<std::string> namespace_;
  bool has_steps = false;
  bool has_claim = false;
};
// By the place of each item in the batch: its job's Running row (in the namespace), or none.
using RunningRows = std::vector<std::optional<RunningRow>>;

std::string id_list_of(std::span<const BatchCompletion> items) {
  return sqlite_json_text_array(items.size(), [&](std::size_t i) -> std::string_view { return items[i].job_id; });
}

// The place of a row in a list of `count` ids; none for a key that is no place in it.
std::optional<std::size_t> listed_place(const SqliteStatement& stmt, std::size_t count) {
  const std::int64_t key = stmt.column_int64(0);
  if (key < 0 || static_cast<std::uint64_t>(key) >= count) return std::nullopt;
  return static_cast<std::size_t>(key);
}

std::optional<std::string> optional_text(const SqliteStatement& stmt, int column) {
  if (stmt.is_null(column)) return std::nullopt;
  return std::string(stmt.column_text(column));
}

Result<RunningRows> read_running_rows(SqliteConnection& conn, std::span<const BatchCompletion> items,
                                      const std::optional<std::string>& namespace_name) {
  const std::string list = id_list_of(items);
  SqliteStatement stmt = TRY(conn.prepare(namespace_name ? kRunningOfIdsInNamespaceSql : kRunningOfIdsSql));
  TRY(stmt.bind_text_borrowed(1, list));
  if (namespace_name) TRY(stmt.bind_text_borrowed(2, *namespace_name));
  RunningRows found(items.size());
  while (TRY(stmt.step())) {
    const auto place = listed_place(stmt, items.size());
    if (!place) continue;
    found[*place] = RunningRow{optional_text(stmt, 1), stmt.column_int64(2) != 0, stmt.column_int64(3) != 0};
  }
  return found;
}

// For each item, whether its id came earlier in the batch.
std::vector<char> repeated_ids(std::span<const BatchCompletion> items) {
  std::vector<char> repeated(items.size(), 0);
  if (items.size() < 2) return repeated;
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // By id, then by place: in each run of one id, all but the first are repeats.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int by_id = items[a].job_id.compare(items[b].job_id);
    return by_id != 0 ? by_id < 0 : a < b;
  });
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (items[order[k]].job_id == items[order[k - 1]].job_id) repeated[order[k]] = 1;
  }
  return repeated;
}

// Each item's Running row; JobNotFound for the first item without one (an id given twice is
// missing the second time, as it is archived by then).
Result<std::vector<const RunningRow*>> take_running_rows(std::span<const BatchCompletion> items,
                                                         std::span<const std::optional<RunningRow>> running,
                                                         std::span<const char> repeated) {
  std::vector<const RunningRow*> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!running[i] || repeated[i]) return std::unexpected(core_error::JobNotFound{items[i].job_id});
    out.push_back(&*running[i]);
  }
  return out;
}

// `running` holds the chunk's Running rows when the fence read them already (one per item);
// otherwise the chunk reads its own. `repeated` marks the items whose id came earlier in the batch.
Result<void> complete_chunk(SqliteConnection& conn, std::span<const BatchCompletion> items,
                            const std::optional<std::string>& namespace_name, std::int64_t now,
                            std::span<const std::optional<RunningRow>> running, std::span<const char> repeated) {
  RunningRows read;
  if (running.empty()) {
    read = TRY(read_running_rows(conn, items, namespace_name));
    running = read;
  }
  const auto rows = TRY(take_running_rows(items, running, repeated));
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
  std::vector<std::string_view> ids;
  std::vector<std::string_view> with_steps;
  std::vector<std::string_view> with_claims;
  ids.reserve(items.size());
  with_claims.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ids.push_back(items[i].job_id);
    if (rows[i]->has_steps) with_steps.push_back(items[i].job_id);
    if (rows[i]->has_claim) with_claims.push_back(items[i].job_id);
  }
  TRY(delete_for_ids(conn, kDeleteJobOfIdSql, kDeleteJobsOfIdsSql, ids));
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
    if (rows[i]->namespace_) {
      json::append_quoted(metrics, *rows[i]->namespace_);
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
// table of its ids is built; a row names its identity by its place in the list.
constexpr std::string_view kAttemptStatesOfIdsSql =
    "SELECT listed.key, jobs.status, jobs.retry_count, jobs.namespace, execution_claims.worker_id, "
    "execution_claims.epoch, EXISTS (SELECT 1 FROM job_steps WHERE job_steps.job_id = jobs.id) "
    "FROM json_each(?1) AS listed CROSS JOIN jobs ON jobs.id = listed.value "
    "LEFT JOIN execution_claims ON execution_claims.job_id = jobs.id";

// ClaimLost for the first identity the store no longer holds, by the single fence's rules. Answers
// the Running rows (in `namespace_name` when given) by the place of each identity: the settle
// needs no second read.
Result<RunningRows> check_batch_identities(SqliteConnection& conn, std::span<const ClaimIdentity> identities,
                                           const std::optional<std::string>& namespace_name) {
  const std::string list = sqlite_json_text_array(
      identities.size(), [&](std::size_t i) -> std::string_view { return identities[i].job_id; });
  SqliteStatement stmt = TRY(conn.prepare(kAttemptStatesOfIdsSql));
  TRY(stmt.bind_text_borrowed(1, list));
  RunningRows running(identities.size());
  std::vector<bool> holds(identities.size(), false);
  const std::int64_t running_code = job_status_code(JobStatus::Running);
  while (TRY(stmt.step())) {
    const auto place = listed_place(stmt, identities.size());
    if (!place) continue;
    const ClaimIdentity& identity = identities[*place];
    const bool running_now = stmt.column_int64(1) == running_code;
    const bool has_namespace = !stmt.is_null(3);
    const std::string_view row_namespace = stmt.column_text(3);
    const bool has_owner = !stmt.is_null(4);
    holds[*place] = running_now && stmt.column_int64(2) == identity.attempt &&
                    (!identity.namespace_ || (has_namespace && row_namespace == *identity.namespace_)) &&
                    (!has_owner || (stmt.column_text(4) == identity.owner &&
                                    (stmt.is_null(5) || !identity.epoch || stmt.column_int64(5) == *identity.epoch)));
    if (running_now && (!namespace_name || (has_namespace && row_namespace == *namespace_name))) {
      running[*place] = RunningRow{has_namespace ? std::optional<std::string>(row_namespace) : std::nullopt,
                                   stmt.column_int64(6) != 0, has_owner};
    }
  }
  for (std::size_t i = 0; i < identities.size(); ++i) {
    if (!holds[i]) return std::unexpected(core_error::ClaimLost{identities[i].job_id});
  }
  return running;
}

// Whether each identity names its item's job, place by place: the fence's rows are then the items'.
bool identities_match_items(std::span<const ClaimIdentity> identities, std::span<const BatchCompletion> items) {
  if (identities.size() != items.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (identities[i].job_id != items[i].job_id) return false;
  }
  return true;
}

}  // namespace

Result<SettleBreakers> sqlite_complete_batch(const SqliteStorage& storage, const std::vector<BatchCompletion>& items,
                                             const std::optional<std::string>& namespace_name,
                                             std::span<const ClaimIdentity> identities) {
  if (items.empty()) return SettleBreakers{};
  const std::int64_t now = now_ms();
  const std::vector<char> repeated = repeated_ids(items);
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<SettleBreakers> {
    // With one identity per item, the fence's read of the batch is the read of its Running rows.
    RunningRows running;
    if (!identities.empty()) {
      running = TRY(check_batch_identities(conn, identities, namespace_name));
      if (!identities_match_items(identities, items)) running.clear();
    }
    const std::span<const BatchCompletion> all(items);
    for (std::size_t at = 0; at < all.size(); at += kSettleChunk) {
      const std::size_t count = std::min(kSettleChunk, all.size() - at);
      const std::span<const std::optional<RunningRow>> chunk_rows =
          running.empty() ? std::span<const std::optional<RunningRow>>() : std::span(running).subspan(at, count);
      TRY(complete_chunk(conn, all.subspan(at, count), namespace_name, now, chunk_rows,
                         std::span(repeated).subspan(at, count)));
    }
    SettleBreakers breakers;
    for (const BatchCompletion& item : items) {
      if (breakers.contains(item.task_name)) continue;
      breakers.emplace(item.task_name, TRY(coordination::read_circuit_breaker<SqliteDb>(conn, item.task_name)));
    }
    return breakers;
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

void sqlite_push_dispatch_dependents(const SqliteStorage& storage, std::span<const BatchCompletion> completed) {
  if (!storage.push_dispatch || !storage.push_dispatch->load()) return;
  std::vector<std::string> ids;
  ids.reserve(completed.size());
  for (const BatchCompletion& item : completed) ids.push_back(item.job_id);
  sqlite_push_dispatch_dependents(storage, ids);
}

Result<std::vector<Job>> SqliteDb::close_pending_of(SqliteConnection& conn, std::vector<std::string> ids,
                                                    const std::optional<std::string>& namespace_name, std::int64_t now,
                                                    std::string_view error) {
  std::vector<Job> closed;
  for (const auto& chunk : chunk_ids(ids)) {
    auto pending = TRY(sqlite_query_jobs(
        conn, sql::select_jobs_in_ids_with_status(kDialect, chunk, JobStatus::Pending, namespace_name, true)));
    auto done = TRY(settlement::close_jobs<SqliteDb>(conn, std::move(pending), now, error));
    std::move(done.begin(), done.end(), std::back_inserter(closed));
  }
  return closed;
}

}  // namespace tarvok

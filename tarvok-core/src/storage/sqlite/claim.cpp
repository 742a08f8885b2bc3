#include "storage/sqlite/claim.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "storage/sql/select_lists.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/runnable_candidates.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/claim_ops.hpp"
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sqlite/backend_constants.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

using sqlite_backend::kDialect;
using sqlite_backend::kLogTarget;
constexpr std::size_t kCandidatesMax = 400;

// The claim's statements are fixed texts, rendered once and prepared once per connection; lists of
// ids travel as one JSON array bind. A candidate comes back whole, with its rowid after the job's
// columns: the start then changes only its status and start time, which the claim sets on the rows
// it read, so the update needs no RETURNING (which buffers every returned row in a temporary table
// before giving the first).
std::string candidate_text(bool newest_first) {
  return "SELECT " + sql::render(sql::jobs_select_job_row(), kDialect).sql +
         ", jobs.rowid FROM jobs WHERE queue = ?1 AND status = 0 AND scheduled_at <= ?2 AND namespace IS ?3 "
         "AND " +
         sql::render(sql::where_jobs_dependencies_met(kDialect), kDialect).sql +
         " ORDER BY priority DESC, scheduled_at " + (newest_first ? "DESC, id DESC" : "ASC, id ASC") + " LIMIT ?4";
}

const std::string& candidates_sql(bool newest_first) {
  static const std::string oldest = candidate_text(false);
  static const std::string newest = candidate_text(true);
  return newest_first ? newest : oldest;
}

// `+status` keeps the planner on the primary key: it cannot size the id list, and on the status
// index it would walk every pending job of the table for each pass. One job (every pass without a
// batch size) is named by the rowid its candidate read gave, in the same transaction: a list costs a
// JSON parse and a temporary table each time, and its id a descent of the primary-key index.
constexpr std::string_view kStartListedJobsSql =
    "UPDATE jobs SET status = 1, started_at = ?1 WHERE id IN (SELECT value FROM json_each(?2)) AND +status = 0";
constexpr std::string_view kStartOneJobSql =
    "UPDATE jobs SET status = 1, started_at = ?1 WHERE rowid = ?2 AND +status = 0";

// A pending job as the candidate read gives it.
struct Candidate {
  Job job;
  std::int64_t rowid = 0;
};

// A job that already has a claim keeps it: no row is changed for it.
constexpr std::string_view kInsertClaimSql =
    "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (job_id) "
    "DO NOTHING";

Result<std::vector<Candidate>> read_candidates(SqliteConnection& conn, const std::string& queue, std::int64_t now,
                                               const std::optional<std::string>& namespace_name, bool lifo,
                                               std::int64_t limit) {
  SqliteStatement stmt = TRY(conn.prepare(candidates_sql(lifo)));
  TRY(stmt.bind_text(1, queue));
  TRY(stmt.bind_int64(2, now));
  if (namespace_name) {
    TRY(stmt.bind_text(3, *namespace_name));
  } else {
    TRY(stmt.bind_null(3));
  }
  TRY(stmt.bind_int64(4, limit));
  std::vector<Candidate> out;
  while (TRY(stmt.step())) {
    sql::SqliteRowReader reader(stmt);
    Job job = TRY(sql::read_job_row(reader));
    // The rowid is the last column, after the job's.
    out.push_back(Candidate{std::move(job), stmt.column_int64(stmt.column_count() - 1)});
  }
  return out;
}

// Moves the chosen jobs, read whole by the candidate read (`rowids` theirs, in order), to Running:
// the stored rows and `jobs` then agree in every column.
Result<void> start_jobs(SqliteConnection& conn, std::vector<Job>& jobs, const std::vector<std::int64_t>& rowids,
                        std::int64_t now) {
  if (jobs.empty()) return {};
  const bool one = jobs.size() == 1;
  SqliteStatement stmt = TRY(conn.prepare(one ? kStartOneJobSql : kStartListedJobsSql));
  TRY(stmt.bind_int64(1, now));
  if (one) {
    TRY(stmt.bind_int64(2, rowids.front()));
  } else {
    std::vector<std::string> ids;
    ids.reserve(jobs.size());
    for (const Job& job : jobs) ids.push_back(job.id);
    TRY(stmt.bind_text(2, sqlite_json_text_array(ids)));
  }
  TRY(stmt.step());
  // Inside the immediate transaction nothing else can have moved a candidate just read.
  if (conn.changes() != static_cast<std::int64_t>(jobs.size()))
    return std::unexpected(storage_error("Record not found"));
  for (Job& job : jobs) {
    job.status = JobStatus::Running;
    job.started_at = now;
  }
  return {};
}

// Execution claims for `jobs`, the epochs in the jobs' order. One kept statement stepped per job,
// whose change count says whether the row went in: a statement over a JSON list of the pass's jobs
// costs more than it saves (a parse of the list, and RETURNING buffers its rows in a temporary
// table), at every pass size up to a full channel.
Result<std::vector<std::optional<std::int64_t>>> insert_claims(SqliteConnection& conn, const std::vector<Job>& jobs,
                                                               const std::string& worker_id, std::int64_t now) {
  std::vector<std::optional<std::int64_t>> epochs(jobs.size());
  if (jobs.empty()) return epochs;
  const std::vector<std::int64_t> drawn = new_claim_epochs(jobs.size());
  SqliteStatement stmt = TRY(conn.prepare(kInsertClaimSql));
  // A reset keeps the bindings: the worker and the time are bound once for the pass.
  TRY(stmt.bind_text_borrowed(2, worker_id));
  TRY(stmt.bind_int64(3, now));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (i > 0) stmt.reset();
    TRY(stmt.bind_text_borrowed(1, jobs[i].id));
    TRY(stmt.bind_int64(4, drawn[i]));
    TRY(stmt.step());
    if (conn.changes() == 1) epochs[i] = drawn[i];
  }
  return epochs;
}

// How many candidates a queue is asked for while `wanted` jobs are still missing: no more than it
// wants, since only an expired candidate is not taken, and it makes the next read come.
std::int64_t candidate_limit(std::size_t wanted) {
  return static_cast<std::int64_t>(std::min(wanted, kCandidatesMax));
}

// One queue's share of a pass, inside a savepoint of the pass's transaction when an earlier queue's
// share must survive its failure (the first queue's failure rolls the whole pass back): its candidates
// (blocked jobs are left out by the candidate read itself, so they cannot fill the budget), the
// expired ones closed, one start update, one read of the chosen rows and, with an owner, one
// insert of their execution claims.
Result<ClaimPass> claim_queue(SqliteConnection& conn, const std::string& queue, std::int64_t now,
                              const std::optional<std::string>& namespace_name, std::size_t wanted, bool lifo,
                              const std::string* owner, bool guarded) {
  auto body = [&](SqliteConnection& tx) -> Result<ClaimPass> {
    ClaimPass out;
    std::vector<Job> chosen;
    std::vector<std::int64_t> chosen_rowids;
    const std::int64_t limit = candidate_limit(wanted);
    // Expired candidates are closed as they are met and leave the pending set, so a read that they
    // filled is followed by another until enough jobs are chosen or the queue has no more.
    while (chosen.size() < wanted) {
      auto candidates = TRY(read_candidates(tx, queue, now, namespace_name, lifo, limit));
      bool closed_any = false;
      for (Candidate& candidate : candidates) {
        if (chosen.size() >= wanted) break;
        const Job& job = candidate.job;
        // A later read meets the jobs chosen by an earlier one again: they start only below.
        if (std::any_of(chosen.begin(), chosen.end(), [&](const Job& taken) { return taken.id == job.id; })) continue;
        if (job.expires_at && *job.expires_at < now) {
          TRY(claims::expire_candidate<SqliteSide>(tx, job.id, now, out.expired));
          closed_any = true;
          continue;
        }
        chosen.push_back(std::move(candidate.job));
        chosen_rowids.push_back(candidate.rowid);
      }
      if (!closed_any || static_cast<std::int64_t>(candidates.size()) < limit) break;
    }
    TRY(start_jobs(tx, chosen, chosen_rowids, now));
    out.jobs = std::move(chosen);
    if (owner) out.epochs = TRY(insert_claims(tx, out.jobs, *owner, now_ms()));
    return out;
  };
  if (!guarded) return body(conn);
  return sqlite_savepoint(conn, body);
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

// One immediate transaction for the whole pass; a failing queue's savepoint is rolled back alone.
Result<ClaimPass> sqlite_claim_pass(const SqliteStorage& storage, const std::vector<std::string>& queues,
                                    std::int64_t now, const std::optional<std::string>& namespace_name,
                                    std::size_t limit, const LifoQueues& lifo_queues, const std::string* owner) {
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) {
    bool first = true;
    return claim_queue_by_queue(queues, limit, kLogTarget, [&](const std::string& queue, std::size_t wanted) {
      const bool guarded = !std::exchange(first, false);
      return claim_queue(conn, queue, now, namespace_name, wanted, lifo_for(lifo_queues, queue), owner, guarded);
    });
  });
}

Result<std::vector<std::optional<std::int64_t>>> sqlite_claim_executions_tx(SqliteConnection& conn,
                                                                            const std::vector<std::string>& ids,
                                                                            const std::string& worker_id,
                                                                            std::int64_t now) {
  std::vector<std::optional<std::int64_t>> epochs;
  epochs.reserve(ids.size());
  for (const std::string& job_id : ids) epochs.push_back(TRY(insert_claim(conn, job_id, worker_id, now)));
  return epochs;
}

Result<std::optional<std::int64_t>> sqlite_insert_execution_claim(const SqliteStorage& storage,
                                                                  const std::string& job_id,
                                                                  const std::string& worker_id) {
  const std::int64_t now = now_ms();
  return with_sqlite_writer(storage,
                            [&](SqliteConnection& conn) { return insert_claim(conn, job_id, worker_id, now); });
}

}  // namespace tarvok

#include "storage/postgres/claim.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "storage/postgres/backend_constants.hpp"
#include "storage/postgres/rows.hpp"
#include "storage/postgres/settlement.hpp"
#include "storage/postgres/sql_side.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"
#include "storage/sql/statement.hpp"
#include "storage/sql/statements/job_filters.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/runnable_candidates.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/claim_ops.hpp"
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sql_common/claim_upkeep.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

using postgres_backend::kDialect;
constexpr std::string_view kLogTarget = "tarvok_core::storage::postgres";

// The claim's statements are fixed texts, rendered once and prepared once per connection; lists
// travel as one array parameter each.
std::string due_candidates_where(bool in_namespace, std::string_view namespace_param) {
  return std::string("queue = $1 AND status = 0 AND scheduled_at <= $2 AND ") +
         (in_namespace ? "namespace = " + std::string(namespace_param) : std::string("namespace IS NULL")) + " AND " +
         sql::render(sql::where_jobs_dependencies_met(kDialect), kDialect).sql;
}

std::string claim_order(bool newest_first) {
  return newest_first ? "priority DESC, scheduled_at DESC, id DESC" : "priority DESC, scheduled_at ASC, id ASC";
}

std::string candidate_text(bool newest_first, bool in_namespace) {
  return "SELECT id, expires_at FROM jobs WHERE " + due_candidates_where(in_namespace, "$4") + " ORDER BY " +
         claim_order(newest_first) + " LIMIT $3 FOR UPDATE SKIP LOCKED";
}

const std::string& candidates_sql(bool newest_first, bool in_namespace) {
  static const std::string texts[2][2] = {{candidate_text(false, false), candidate_text(false, true)},
                                          {candidate_text(true, false), candidate_text(true, true)}};
  return texts[newest_first ? 1 : 0][in_namespace ? 1 : 0];
}

std::string job_row_columns() {
  return sql::render(sql::jobs_select_job_row(), kDialect).sql;
}

// The start of the chosen (locked) jobs, their whole rows back.
const std::string& start_sql() {
  static const std::string text =
      "UPDATE jobs SET status = 1, started_at = $1 WHERE id = ANY($2) AND status = 0 RETURNING " + job_row_columns();
  return text;
}

// The start and the execution claims in one statement: each job's row comes back with the epoch
// of the claim written for it, NULL where a claim already existed (ON CONFLICT DO NOTHING).
const std::string& start_and_claim_sql() {
  static const std::string text =
      "WITH chosen AS (SELECT * FROM unnest($2::text[], $3::int8[]) AS c(id, epoch)), started AS (UPDATE jobs SET "
      "status = 1, started_at = $1 FROM chosen WHERE jobs.id = chosen.id AND jobs.status = 0 RETURNING jobs.*, "
      "chosen.epoch AS claim_epoch), claimed AS (INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) "
      "SELECT id, $4, $5, claim_epoch FROM started ON CONFLICT (job_id) DO NOTHING RETURNING job_id, epoch) SELECT " +
      job_row_columns() + ", claimed.epoch FROM started AS jobs LEFT JOIN claimed ON claimed.job_id = jobs.id";
  return text;
}

// A queue's whole share in one statement: the due candidates locked FOR UPDATE SKIP
// LOCKED, started and, with an owner ($5, claimed at $6, epochs $4 one per candidate), given their
// execution claims, the rows back in claim order. Closing an expired candidate takes more than
// one statement, so when the locked candidates include one the statement changes nothing and
// answers clean = false (its single row has no job), and the queue is claimed in a transaction.
// Columns: clean, the job row, the claim's epoch (with an owner; NULL where a claim existed).
std::string one_statement_claim_text(bool newest_first, bool in_namespace, bool owned) {
  const std::string namespace_param = owned ? "$7" : "$4";
  std::string text = "WITH candidates AS (SELECT id, expires_at FROM jobs WHERE " +
                     due_candidates_where(in_namespace, namespace_param) + " ORDER BY " + claim_order(newest_first) +
                     " LIMIT $3 FOR UPDATE SKIP LOCKED), verdict AS (SELECT NOT EXISTS (SELECT 1 FROM candidates WHERE "
                     "expires_at < $2) AS clean), chosen AS (SELECT candidates.id";
  if (owned) text += ", ($4::int8[])[row_number() OVER ()] AS epoch";
  // The chosen rows are found by key alone: a join of jobs with `chosen` would be planned for a
  // tenth of the queue (a generic plan's guess for LIMIT $3) and could hash the whole table, and an
  // indexable status guard lets statistics taken while few jobs were Pending walk the status index
  // (status + 0 guards the same rows without an index).
  text +=
      " FROM candidates, verdict WHERE verdict.clean), started AS (UPDATE jobs SET status = 1, started_at = $2 "
      "WHERE jobs.id = ANY (ARRAY(SELECT id FROM chosen)) AND jobs.status + 0 = 0 RETURNING jobs.*";
  if (owned) {
    text +=
        "), claimed AS (INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) SELECT started.id, $5, "
        "$6, chosen.epoch FROM started JOIN chosen ON chosen.id = started.id ON CONFLICT (job_id) DO NOTHING "
        "RETURNING job_id, epoch";
  }
  text += ") SELECT verdict.clean, " + job_row_columns();
  text += owned ? ", claimed.epoch FROM verdict LEFT JOIN (started AS jobs LEFT JOIN claimed ON claimed.job_id = "
                  "jobs.id) ON true"
                : " FROM verdict LEFT JOIN started AS jobs ON true";
  const std::string order = newest_first ? "jobs.priority DESC, jobs.scheduled_at DESC, jobs.id DESC"
                                         : "jobs.priority DESC, jobs.scheduled_at ASC, jobs.id ASC";
  return text + " ORDER BY " + order;
}

}  // namespace

const std::string& pg_one_statement_claim_sql(bool newest_first, bool in_namespace, bool owned) {
  static const std::string texts[2][2][2] = {
      {{one_statement_claim_text(false, false, false), one_statement_claim_text(false, false, true)},
       {one_statement_claim_text(false, true, false), one_statement_claim_text(false, true, true)}},
      {{one_statement_claim_text(true, false, false), one_statement_claim_text(true, false, true)},
       {one_statement_claim_text(true, true, false), one_statement_claim_text(true, true, true)}}};
  return texts[newest_first ? 1 : 0][in_namespace ? 1 : 0][owned ? 1 : 0];
}

// What the one-statement claim commits with, set for its own transaction in the same round trip.
// Its commit does not wait for the log to reach the disk: a claim that a server crash forgets only
// puts its jobs back to Pending, to run again as after a worker's crash. Whatever a claimed job's
// run leaves in storage (a settle, a step, an attempt's error) commits durably, and such a commit
// flushes the log up to its own record, so the claim before it reaches the disk first: no job that
// was settled, or whose run stored anything, loses its claim. And the claim runs on its generic
// plan from the first call: its text is the same on every pass, only its values change. That plan
// is made from no values and from whatever statistics were last gathered (taken while few jobs
// were Pending, they make the status index look cheapest), so it is made with sorts off: the
// dequeue index, the only path in claim order, is then the candidates' path whatever the
// statistics say. JIT is off, as a disabled sort's cost would otherwise compile every execution.
std::string_view pg_claim_settings_sql() {
  return "SELECT set_config('synchronous_commit', 'off', true), set_config('plan_cache_mode', 'force_generic_plan', "
         "true), set_config('enable_sort', 'off', true), set_config('jit', 'off', true)";
}

namespace {

PgParam int8_param(std::int64_t v) {
  return PgParam{pg_oid::kInt8, sql::pg_binary_value(sql::Bind{sql::BindType::Int8, v}), 1};
}
PgParam text_param(std::string_view v) {
  return PgParam{pg_oid::kText, std::string(v), 1};
}
PgParam text_array_param(const std::vector<std::string>& items) {
  return PgParam{pg_oid::kTextArray, sql::pg_binary_value(sql::Bind{sql::BindType::TextList, items}), 1};
}

struct Candidate {
  std::string id;
  std::optional<std::int64_t> expires_at;
};

Result<std::vector<Candidate>> read_candidates(PgConnection& conn, const std::string& queue, std::int64_t now,
                                               const std::optional<std::string>& namespace_name, bool lifo,
                                               std::int64_t limit) {
  const PgParam params[] = {text_param(queue), int8_param(now), int8_param(limit),
                            text_param(namespace_name ? *namespace_name : std::string())};
  const std::span<const PgParam> sent(params, namespace_name ? 4 : 3);
  PgResult rows = TRY(conn.query(candidates_sql(lifo, namespace_name.has_value()), sent, PgPlan::Cached));
  std::vector<Candidate> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int r = 0; r < rows.rows(); ++r) {
    sql::PgRowReader reader(rows, r);
    std::string id = TRY(reader.text());
    const std::optional<std::int64_t> expires_at = TRY(reader.opt_int8());
    out.push_back(Candidate{.id = std::move(id), .expires_at = expires_at});
  }
  return out;
}

// Puts the rows back in the order the jobs were chosen; every chosen job must be there, as the
// candidates stay locked by this transaction and none can have moved since the read.
template <class Row>
Result<std::vector<Row>> in_chosen_order(const std::vector<std::string>& ids, std::vector<Row> rows,
                                         const std::string& (*id_of)(const Row&)) {
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  std::vector<std::optional<Row>> placed(ids.size());
  for (Row& row : rows) {
    if (auto it = position.find(id_of(row)); it != position.end()) placed[it->second] = std::move(row);
  }
  std::vector<Row> out;
  out.reserve(ids.size());
  for (auto& row : placed) {
    if (!row) return std::unexpected(storage_error("Record not found"));
    out.push_back(std::move(*row));
  }
  return out;
}

// Moves the chosen jobs to Running and, with an owner, writes their execution claims: one
// statement either way.
Result<void> start_jobs(PgConnection& conn, const std::vector<std::string>& ids, std::int64_t now,
                        const std::string* owner, ClaimPass& out) {
  if (ids.empty()) return {};
  if (!owner) {
    const PgParam params[] = {int8_param(now), text_array_param(ids)};
    PgResult rows = TRY(conn.query(start_sql(), params, PgPlan::Cached));
    std::vector<Job> jobs;
    jobs.reserve(static_cast<std::size_t>(rows.rows()));
    for (int r = 0; r < rows.rows(); ++r) {
      sql::PgRowReader reader(rows, r);
      jobs.push_back(TRY(sql::read_job_row(reader)));
    }
    auto ordered =
        TRY(in_chosen_order<Job>(ids, std::move(jobs), [](const Job& j) -> const std::string& { return j.id; }));
    std::move(ordered.begin(), ordered.end(), std::back_inserter(out.jobs));
    return {};
  }
  std::vector<std::optional<std::string>> epochs;
  epochs.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i)
    epochs.emplace_back(sql::pg_binary_value(sql::Bind{sql::BindType::Int8, new_claim_epoch()}));
  const PgParam params[] = {int8_param(now), text_array_param(ids),
                            PgParam{pg_oid::kInt8Array, sql::pg_binary_array(pg_oid::kInt8, epochs), 1},
                            text_param(*owner), int8_param(now_ms())};
  PgResult rows = TRY(conn.query(start_and_claim_sql(), params, PgPlan::Cached));
  using Started = std::pair<Job, std::optional<std::int64_t>>;
  std::vector<Started> started;
  started.reserve(static_cast<std::size_t>(rows.rows()));
  for (int r = 0; r < rows.rows(); ++r) {
    sql::PgRowReader reader(rows, r);
    Job job = TRY(sql::read_job_row(reader));
    started.emplace_back(std::move(job), TRY(reader.opt_int8()));
  }
  auto ordered = TRY(in_chosen_order<Started>(ids, std::move(started),
                                              [](const Started& s) -> const std::string& { return s.first.id; }));
  for (auto& [job, epoch] : ordered) {
    out.jobs.push_back(std::move(job));
    out.epochs.push_back(epoch);
  }
  return {};
}

// One queue's share of the pass's transaction: rounds of locked candidates until `wanted` are
// started or the queue has no more due jobs (a round that closed expired candidates asks again
// for the places they left). Blocked jobs are left out by the candidate read itself, so they
// cannot fill the budget.
Result<ClaimPass> claim_queue(PgConnection& tx, const std::string& queue, std::int64_t now,
                              const std::optional<std::string>& namespace_name, std::size_t wanted, bool lifo,
                              const std::string* owner) {
  ClaimPass out;
  while (out.jobs.size() < wanted) {
    const std::size_t ask = wanted - out.jobs.size();
    auto candidates = TRY(read_candidates(tx, queue, now, namespace_name, lifo, static_cast<std::int64_t>(ask)));
    std::vector<std::string> chosen;
    bool closed_any = false;
    for (Candidate& candidate : candidates) {
      if (candidate.expires_at && *candidate.expires_at < now) {
        TRY(claims::expire_candidate<PgSide>(tx, candidate.id, now, out.expired));
        closed_any = true;
        continue;
      }
      chosen.push_back(std::move(candidate.id));
    }
    TRY(start_jobs(tx, chosen, now, owner, out));
    if (!closed_any || candidates.size() < ask) break;
  }
  return out;
}

// The queue's share in one statement, sent with its settings in one round trip, or none when its
// candidates include expired ones (nothing was changed then).
Result<std::optional<ClaimPass>> claim_queue_at_once(PgConnection& conn, const std::string& queue, std::int64_t now,
                                                     const std::optional<std::string>& namespace_name,
                                                     std::size_t wanted, bool lifo, const std::string* owner) {
  std::vector<PgParam> params{text_param(queue), int8_param(now), int8_param(static_cast<std::int64_t>(wanted))};
  if (owner) {
    std::vector<std::optional<std::string>> epochs;
    epochs.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i)
      epochs.emplace_back(sql::pg_binary_value(sql::Bind{sql::BindType::Int8, new_claim_epoch()}));
    params.push_back(PgParam{pg_oid::kInt8Array, sql::pg_binary_array(pg_oid::kInt8, epochs), 1});
    params.push_back(text_param(*owner));
    params.push_back(int8_param(now_ms()));
  }
  if (namespace_name) params.push_back(text_param(*namespace_name));
  const PgPipelined statements[] = {
      {pg_claim_settings_sql(), {}, PgPlan::Cached},
      {pg_one_statement_claim_sql(lifo, namespace_name.has_value(), owner != nullptr), params, PgPlan::Cached}};
  std::vector<PgResult> answers = TRY(conn.query_as_one_transaction(statements));
  const PgResult& rows = answers.back();
  ClaimPass out;
  for (int r = 0; r < rows.rows(); ++r) {
    sql::PgRowReader reader(rows, r);
    if (!TRY(reader.boolean())) return std::nullopt;
    if (rows.is_null(r, reader.position())) continue;  // the row of a pass that started nothing
    out.jobs.push_back(TRY(sql::read_job_row(reader)));
    if (owner) out.epochs.push_back(TRY(reader.opt_int8()));
  }
  return out;
}

// A claim cannot update the job's row in place (its status is in most indexes of jobs), so it
// leaves the old version's entry in every index, among them at the head of idx_jobs_dequeue, where
// every claim's scan starts: until a vacuum takes them out, each claim steps over the entries of
// all the jobs claimed since, a page per hundred or so (the claims of a 20,000-job drain read 34
// pages at its start and 240 at its end). Autovacuum comes at most once a minute, in which a busy
// queue's claims leave hundreds of thousands; so once this process has claimed enough jobs since
// its last vacuum, its next pass vacuums jobs itself before it claims, so that no claimed job waits
// for the vacuum. SKIP_LOCKED: a vacuum already under way (another worker's, autovacuum's) does the
// same work; TRUNCATE false: cutting the empty end of the table takes a lock that every claim and
// enqueue would queue behind. A vacuum reads every index of jobs whole, so it costs more as the
// backlog grows (a quarter of a second with a million jobs pending): the claims between two of them
// are at least kPgVacuumJobsEvery and at least as many as keep the last one's time under
// kPgVacuumMicrosPerClaim per claimed job. A vacuum that fails (a role that may not vacuum only
// gets a warning) is logged and waits 16 times as long.
void vacuum_jobs_when_due(const PostgresStorage& storage, PgConnection& conn) {
  PgJobsVacuumPace& pace = *storage.jobs_vacuum;
  if (pace.claims_left.load(std::memory_order_relaxed) > 0) return;
  if (pace.running.exchange(true, std::memory_order_acquire)) return;
  const auto started = std::chrono::steady_clock::now();
  auto done = conn.execute("VACUUM (INDEX_CLEANUP ON, TRUNCATE false, SKIP_LOCKED) jobs");
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  std::int64_t next = std::max<std::int64_t>(kPgVacuumJobsEvery, took / kPgVacuumMicrosPerClaim);
  if (!done) {
    logf(LogLevel::Warn, kLogTarget, "vacuuming jobs before a claim failed: {}", done.error().display());
    next *= 16;
  }
  pace.claims_left.store(next, std::memory_order_relaxed);
  pace.running.store(false, std::memory_order_release);
}

void count_claimed_for_vacuum(const PostgresStorage& storage, std::size_t claimed) {
  storage.jobs_vacuum->claims_left.fetch_sub(static_cast<std::int64_t>(claimed), std::memory_order_relaxed);
}

}  // namespace

// Queue by queue in order, each queue's share committed on its own: in one statement, or in a
// durable transaction of its own when expired candidates are to be closed on the way. Passes of
// this process that overlap are claimed together (PgClaimJoin).
Result<ClaimPass> pg_claim_pass(const PostgresStorage& storage, const std::vector<std::string>& queues,
                                std::int64_t now, const std::optional<std::string>& namespace_name, std::size_t limit,
                                const LifoQueues& lifo_queues, const std::string* owner) {
  const PgClaimKind kind{.queues = queues,
                         .namespace_name = namespace_name,
                         .lifo_queues = lifo_queues,
                         .owner = owner ? std::optional<std::string>(*owner) : std::nullopt};
  return storage.claim_join->claim(kind, limit, now, [&](std::size_t joined_limit, std::int64_t joined_now) {
    return with_pg_connection(storage, [&](PgConnection& conn) -> Result<ClaimPass> {
      vacuum_jobs_when_due(storage, conn);
      ClaimPass pass = TRY(claim_queue_by_queue(
          queues, joined_limit, kLogTarget, [&](const std::string& queue, std::size_t wanted) -> Result<ClaimPass> {
            const bool lifo = lifo_for(lifo_queues, queue);
            if (auto once = TRY(claim_queue_at_once(conn, queue, joined_now, namespace_name, wanted, lifo, owner)))
              return std::move(*once);
            return pg_transaction(conn, [&](PgConnection& tx) {
              return claim_queue(tx, queue, joined_now, namespace_name, wanted, lifo, owner);
            });
          }));
      count_claimed_for_vacuum(storage, pass.jobs.size());
      return pass;
    });
  });
}

// The insert keeps its ON CONFLICT DO NOTHING: Storage::claim_executions answers per id on every
// backend (none for a job that already has a claim, as SQLite and Redis answer), and an older
// claim row left on a job put back to Pending must not fail the claims of the others in the list.
Result<std::vector<std::optional<std::int64_t>>> pg_claim_executions_tx(PgConnection& conn,
                                                                        const std::vector<std::string>& ids,
                                                                        const std::string& worker_id,
                                                                        std::int64_t now) {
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

// One claim is a list of one, in a transaction like any list.
Result<std::optional<std::int64_t>> pg_insert_execution_claim(const PostgresStorage& storage, const std::string& job_id,
                                                              const std::string& worker_id) {
  auto epochs = TRY(claims::claim_executions(PgSide{storage}, {job_id}, worker_id));
  return epochs.front();
}

}  // namespace tarvok

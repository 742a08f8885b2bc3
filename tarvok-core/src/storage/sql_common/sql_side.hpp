#pragma once
// What the operations written once for both SQL backends ask of a backend, at two levels.
//
// A `Db` type D (SqliteDb, PgDb: sqlite/sql_db.hpp, postgres/sql_db.hpp) is the connection level:
// static functions that run a rendered statement on the backend's connection, inside whatever
// transaction the caller opened.
//
//   D::Connection                      the backend's connection type
//   D::kDialect                        the dialect its statements render for
//   D::execute(conn, statement)        rows changed, Result<std::int64_t>
//   D::template one<T>(conn, statement, read)
//                                      the first row read with read(reader), none without rows
//   D::template rows<T>(conn, statement, read)
//                                      every row read positionally with read(reader)
//   D::count(conn, statement)          the single value of a COUNT(*)
//   D::texts(conn, statement)          the first text column of every row
//   D::jobs(conn, statement)           whole live jobs rows
//   D::jobs_no_blobs(conn, statement)  live jobs rows without payload and result
//   D::load_job(conn, id)              the whole live jobs row of `id`, none when there is none
//
// A `Side` type S (SqliteSide, PgSide: sqlite/sql_side.hpp, postgres/sql_side.hpp) is a Db that
// also holds the backend's storage, as a small value `side`, and opens the connections:
//
//   side.read(body)                    body(Connection&) on a checked-out connection, autocommit
//   side.write(body)                   body(Connection&) in one write transaction (SQLite takes the
//                                      write lock at BEGIN, so concurrent writers queue up)
//   side.write_alone(body)             body(Connection&) in autocommit, for writes: SQLite queues it
//                                      with the process's other writers
//   S::close_jobs(conn, jobs, now, reason)
//                                      each job archived as Cancelled with `reason`; the closed jobs
//   S::cascade_dependents(conn, root_id, reason, namespace, now)
//                                      the root's Pending dependents closed "<reason>: <root_id>"
//   side.claim_pass(queues, now, namespace, limit, lifo_queues, owner)
//                                      the backend's claim pass (limit > 0, queues not empty), with
//                                      the execution claims of `owner` when it is not null
//   S::claim_executions_tx(conn, ids, worker, now)
//                                      one claim per id in the caller's transaction: its epoch, none
//                                      where the job had a claim
//   S::claim_fence_state(conn, identity, recreate)
//                                      the execution fence: the job's namespace while `identity`
//                                      holds it, ClaimLost otherwise
//   S::archive_job(conn, job)          the job moved to archived_jobs as it stands
//   side.get_job(id, namespace)        the job, live or archived, when visible in the namespace
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "storage/sql/dialect.hpp"
#include "storage/sql/sql.hpp"
#include "storage/sql_common/claim_pass.hpp"

namespace tarvok {

template <class D>
concept SqlDb = requires(typename D::Connection& conn, const sql::Rendered& statement, const std::string& id) {
  { D::kDialect } -> std::convertible_to<SqlDialect>;
  { D::execute(conn, statement) } -> std::same_as<Result<std::int64_t>>;
  { D::count(conn, statement) } -> std::same_as<Result<std::int64_t>>;
  { D::texts(conn, statement) } -> std::same_as<Result<std::vector<std::string>>>;
  { D::jobs(conn, statement) } -> std::same_as<Result<std::vector<Job>>>;
  { D::jobs_no_blobs(conn, statement) } -> std::same_as<Result<std::vector<Job>>>;
  // The closing of expired claim candidates.
  { D::load_job(conn, id) } -> std::same_as<Result<std::optional<Job>>>;
};

template <class S>
concept SqlSide = SqlDb<S> && requires(const S& side) {
  {side.storage};
} && requires(const S& side, typename S::Connection& conn, const std::vector<std::string>& ids, const Job& job,
              const ClaimIdentity& identity, const std::optional<std::string>& namespace_name,
              const LifoQueues& lifo_queues, const std::string& id, const std::string& owner, std::int64_t now,
              std::size_t limit) {
  // The claims, the upkeep of execution claims and the step commits.
  { side.claim_pass(ids, now, namespace_name, limit, lifo_queues, &owner) } -> std::same_as<Result<ClaimPass>>;
  { S::claim_executions_tx(conn, ids, owner, now) } -> std::same_as<Result<std::vector<std::optional<std::int64_t>>>>;
  { S::claim_fence_state(conn, identity, true) } -> std::same_as<Result<std::optional<std::string>>>;
  { S::archive_job(conn, job) } -> std::same_as<Result<void>>;
  { side.get_job(id, namespace_name) } -> std::same_as<Result<std::optional<Job>>>;
};

}  // namespace tarvok

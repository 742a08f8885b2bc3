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
//   D::load_job(conn, id)              the whole live job with this id, none without it
//   D::archived_jobs(conn, statement, with_blobs)
//                                      archived rows, with or without payload and result
//   For settlement (sql_common/settlement.hpp):
//   D::archive_job(conn, job), D::archive_jobs(conn, jobs)
//                                      each job (final status, times and result or error set)
//                                      inserted into archived_jobs, its jobs, job_steps and
//                                      execution_claims rows deleted
//   D::claim_fence_state(conn, identity, recreate)
//                                      the job's namespace while the caller holds it, ClaimLost
//                                      otherwise
//   D::select_attempt_state_to_settle(job_id), D::select_expired_to_close(now)
//                                      the reads a settle decides on, with the backend's row locks
//   D::execute_guarded(conn, writes)   the rows the first of `writes` changed; should it change
//                                      none, the caller fails its transaction
//   D::write_then_load_job(conn, write, id)
//                                      `write`, then the live job `id` or none
//   D::close_pending_of(conn, ids, namespace, now, error)
//                                      the Pending jobs among `ids` closed as Cancelled with `error`
//
// A SqlEnqueueDb D, the Db of the enqueues (sql_common/enqueue.hpp), also has, each on the caller's
// connection inside its transaction when it opened one:
//   D::insert_job(conn, job, depends_on)
//                                      the jobs row, then its job_dependencies rows in order
//   D::insert_batch(conn, batch)       a NewJobBatch's jobs rows, then its job_dependencies rows in
//                                      request order
//   D::hold_debounce_key(conn, namespace, key)
//                                      what keeps debounced enqueues of one key apart until the
//                                      transaction ends (nothing where the write lock already does)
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
//
// For the topic store (sql_common/topic_store.hpp):
//   S::declare_topic_statement(name, retention_ms, now)
//                                      the upsert of a topic declaration; whether a re-declaration
//                                      without retention keeps the stored one is the backend's
//   S::kTopicIdChunk                   the most message ids one topic statement binds
//   side.lock_topic_append(conn, topic), side.lock_topic_lease(conn, topic, subscription_name)
//                                      inside a write transaction: keeps the topic's other
//                                      appenders (the subscription's other leasers) out until it ends
//   side.read_then_write(read, write)  read(Connection&) in autocommit, answering Result<bool>; when
//                                      true, write(Connection&) in one write transaction, else the
//                                      empty (value-initialised) result of write's type
//
// For settlement's namespace checks and the claims (sql_common/claim_ops.hpp):
//   side.get_job(id, namespace)        the live job, else the archived one, of the namespace; none
//   side.claim_pass(queues, now, namespace, limit, lifo_queues, owner)
//                                      the backend's claim pass (limit > 0, queues not empty), with
//                                      the execution claims of `owner` when it is not null
//   S::claim_executions_tx(conn, ids, worker, now)
//                                      one claim per id in the caller's transaction: its epoch, none
//                                      where the job had a claim
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "storage/sql/dialect.hpp"
#include "storage/sql/sql.hpp"
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sql_common/row_converters.hpp"

namespace tarvok {

template <class D>
concept SqlDb = requires(typename D::Connection& conn, const sql::Rendered& statement, const std::string& id) {
  { D::kDialect } -> std::convertible_to<SqlDialect>;
  { D::execute(conn, statement) } -> std::same_as<Result<std::int64_t>>;
  { D::count(conn, statement) } -> std::same_as<Result<std::int64_t>>;
  { D::texts(conn, statement) } -> std::same_as<Result<std::vector<std::string>>>;
  { D::jobs(conn, statement) } -> std::same_as<Result<std::vector<Job>>>;
  { D::jobs_no_blobs(conn, statement) } -> std::same_as<Result<std::vector<Job>>>;
  // The job reads (sql_common/job_reads.hpp).
  requires requires(bool with_blobs) {
    { D::load_job(conn, id) } -> std::same_as<Result<std::optional<Job>>>;
    { D::archived_jobs(conn, statement, with_blobs) } -> std::same_as<Result<std::vector<Job>>>;
  };
  // Settlement's.
  { D::select_attempt_state_to_settle(std::string_view()) } -> std::same_as<sql::Rendered>;
  { D::select_expired_to_close(std::int64_t()) } -> std::same_as<sql::Rendered>;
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

// A Db that also writes new jobs, for the enqueues (sql_common/enqueue.hpp).
template <class D>
concept SqlEnqueueDb = SqlDb<D> &&
    requires(typename D::Connection& conn, const std::string& text, const Job& job, std::span<const std::string> ids,
             const NewJobBatch& batch, const std::optional<std::string>& namespace_name) {
  { D::load_job(conn, text) } -> std::same_as<Result<std::optional<Job>>>;
  { D::insert_job(conn, job, ids) } -> std::same_as<Result<void>>;
  { D::insert_batch(conn, batch) } -> std::same_as<Result<void>>;
  { D::hold_debounce_key(conn, namespace_name, text) } -> std::same_as<Result<void>>;
};
// The side of the enqueues: a SqlSide whose Db is a SqlEnqueueDb.
template <class S>
concept SqlEnqueueSide = SqlSide<S> && SqlEnqueueDb<S>;

}  // namespace tarvok

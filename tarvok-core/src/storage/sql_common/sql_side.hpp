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
// A SqlEnqueueDb D, the Db of the enqueues (sql_common/enqueue.hpp), also has, each on the caller's
// connection inside its transaction when it opened one:
//   D::load_job(conn, id)              the live job, none when no live row has the id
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
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sql/dialect.hpp"
#include "storage/sql/sql.hpp"
#include "storage/sql_common/row_converters.hpp"

namespace tarvok {

template <class D>
concept SqlDb = requires(typename D::Connection& conn, const sql::Rendered& statement) {
  { D::kDialect } -> std::convertible_to<SqlDialect>;
  { D::execute(conn, statement) } -> std::same_as<Result<std::int64_t>>;
  { D::count(conn, statement) } -> std::same_as<Result<std::int64_t>>;
  { D::texts(conn, statement) } -> std::same_as<Result<std::vector<std::string>>>;
  { D::jobs(conn, statement) } -> std::same_as<Result<std::vector<Job>>>;
  { D::jobs_no_blobs(conn, statement) } -> std::same_as<Result<std::vector<Job>>>;
};

template <class S>
concept SqlSide = SqlDb<S> && requires(const S& side) {
  {side.storage};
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

#pragma once
// What the operations written once for both SQL backends (sql_common/retention_ops.hpp,
// sql_common/admin_ops.hpp) ask of a backend: a small value `side` of a type S that holds the
// backend's storage and answers
//
//   S::Connection                      the backend's connection type
//   S::kDialect                        the dialect its statements render for
//   side.read(body)                    body(Connection&) on a checked-out connection, autocommit
//   side.write(body)                   body(Connection&) in one write transaction (SQLite takes the
//                                      write lock at BEGIN, so concurrent writers queue up)
//   side.write_alone(body)             body(Connection&) in autocommit, for writes: SQLite queues it
//                                      with the process's other writers
//   S::execute(conn, statement)        rows changed, Result<std::int64_t>
//   S::count(conn, statement)          the single value of a COUNT(*)
//   S::texts(conn, statement)          the first text column of every row
//   S::template rows<T>(conn, statement, read)
//                                      every row read positionally with read(reader)
//   S::jobs(conn, statement)           whole live jobs rows
//   S::close_jobs(conn, jobs, now, reason)
//                                      each job archived as Cancelled with `reason`; the closed jobs
//   S::cascade_dependents(conn, root_id, reason, namespace, now)
//                                      the root's Pending dependents closed "<reason>: <root_id>"
//
// Each backend defines its side next to its own code (sqlite/sql_side.hpp, postgres/sql_side.hpp).
#include <concepts>
#include <cstdint>

#include "job/core_error.hpp"
#include "storage/sql/dialect.hpp"
#include "storage/sql/sql.hpp"

namespace tarvok {

template <class S>
concept SqlSide = requires(const S& side, typename S::Connection& conn, const sql::Rendered& statement) {
  { S::kDialect } -> std::convertible_to<SqlDialect>;
  { S::execute(conn, statement) } -> std::same_as<Result<std::int64_t>>;
  { S::count(conn, statement) } -> std::same_as<Result<std::int64_t>>;
};

}  // namespace tarvok

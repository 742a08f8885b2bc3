/*
 * Gives backend-neutral templates one set of names for running rendered statements on a SQLite
 * connection. Code such as coordination::read_circuit_breaker takes SqliteDb as a template
 * argument and calls through it, and the functions here forward to the SQLite helpers. They work
 * on the connection passed in, so several calls can share the caller's transaction.
 */
#pragma once
// SQLite's connection-level statement interface (SqlDb, sql_common/sql_side.hpp) that the
// operations written once for both SQL backends run on.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"

namespace tarvok {

struct SqliteDb {
  using Connection = SqliteConnection;
  static constexpr SqlDialect kDialect = SqlDialect::Sqlite;

  // Answers the number of rows changed, which callers compare with 0 to learn whether a
  // conditional write took effect.
  static Result<std::int64_t> execute(Connection& conn, const sql::Rendered& statement) {
    return sql::sqlite_execute(conn, statement);
  }
  // T appears only in the return type, so callers must name it; F is deduced from the reader
  // passed in.
  template <class T, class F>
  static Result<std::optional<T>> one(Connection& conn, const sql::Rendered& statement, F&& read) {
    return sqlite_query_one<T>(conn, statement, std::forward<F>(read));
  }
  template <class T, class F>
  static Result<std::vector<T>> rows(Connection& conn, const sql::Rendered& statement, F&& read) {
    return sql::sqlite_query_rows<T>(conn, statement, std::forward<F>(read));
  }
  static Result<std::int64_t> count(Connection& conn, const sql::Rendered& statement) {
    return sqlite_query_count(conn, statement);
  }
  static Result<std::vector<Job>> jobs(Connection& conn, const sql::Rendered& statement) {
    return sqlite_query_jobs(conn, statement);
  }
  static Result<std::vector<Job>> jobs_no_blobs(Connection& conn, const sql::Rendered& statement) {
    return sqlite_query_jobs_no_blobs(conn, statement);
  }
  static Result<std::vector<std::string>> texts(Connection& conn, const sql::Rendered& statement) {
    return sqlite_query_texts(conn, statement);
  }
  // The closing of expired claim candidates.
  static Result<std::optional<Job>> load_job(Connection& conn, const std::string& id) {
    return sqlite_load_job(conn, id);
  }
};

}  // namespace tarvok

/*
 * Gives shared SQL code one set of names for running statements, which it receives as a type
 * parameter, as in settlement::close_jobs<PgDb>. The functions shown are static and keep no state:
 * each forwards to a PostgreSQL helper on the connection it is given, so transactions and locks
 * remain the caller's concern.
 */
#pragma once
// PostgreSQL's connection-level statement interface (SqlDb, sql_common/sql_side.hpp) that the
// operations written once for both SQL backends run on.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/postgres/rows.hpp"
#include "storage/sql/pg_binding.hpp"

namespace tarvok {

struct PgDb {
  using Connection = PgConnection;
  static constexpr SqlDialect kDialect = SqlDialect::Postgres;

  static Result<std::int64_t> execute(Connection& conn, const sql::Rendered& statement) {
    return sql::pg_execute(conn, statement);
  }
  // T has to be named by the caller, since it appears only in the return type; F is deduced from
  // the reader.
  template <class T, class F>
  static Result<std::optional<T>> one(Connection& conn, const sql::Rendered& statement, F&& read) {
    return pg_query_one<T>(conn, statement, std::forward<F>(read));
  }
  template <class T, class F>
  static Result<std::vector<T>> rows(Connection& conn, const sql::Rendered& statement, F&& read) {
    return sql::pg_query_rows<T>(conn, statement, std::forward<F>(read));
  }
  // The statement must yield a 64-bit integer as its first value.
  static Result<std::int64_t> count(Connection& conn, const sql::Rendered& statement) {
    return pg_query_count(conn, statement);
  }
  static Result<std::vector<Job>> jobs(Connection& conn, const sql::Rendered& statement) {
    return pg_query_jobs(conn, statement);
  }
  // The statement must use the select list without blobs, as this reader differs from that of
  // jobs.
  static Result<std::vector<Job>> jobs_no_blobs(Connection& conn, const sql::Rendered& statement) {
    return pg_query_jobs_no_blobs(conn, statement);
  }
  static Result<std::vector<std::string>> texts(Connection& conn, const sql::Rendered& statement) {
    return pg_query_texts(conn, statement);
  }
  // The closing of expired claim candidates.
  static Result<std::optional<Job>> load_job(Connection& conn, const std::string& id) { return pg_load_job(conn, id); }
};

}  // namespace tarvok

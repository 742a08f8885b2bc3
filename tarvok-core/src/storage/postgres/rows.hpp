#pragma once
// Small shapes of reading rows on PostgreSQL that every operation of the backend repeats: at most
// one row, one count, every job of a select.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql/statements/job_row.hpp"

namespace tarvok {

// The first row of the statement read with `read`, or none.
template <class T, class F>
Result<std::optional<T>> pg_query_one(PgConnection& conn, const sql::Rendered& statement, F&& read) {
  PgResult result = TRY(sql::pg_query(conn, statement));
  if (result.rows() == 0) return std::optional<T>();
  sql::PgRowReader reader(result, 0);
  return std::optional<T>(TRY(read(reader)));
}

// The single 64-bit value of a COUNT(*) statement.
Result<std::int64_t> pg_query_count(PgConnection& conn, const sql::Rendered& statement);

// Whole jobs rows (jobs_select_job_row), no-blob jobs rows, and archived rows.
Result<std::vector<Job>> pg_query_jobs(PgConnection& conn, const sql::Rendered& statement);
Result<std::vector<Job>> pg_query_jobs_no_blobs(PgConnection& conn, const sql::Rendered& statement);
Result<std::vector<Job>> pg_query_archived_jobs(PgConnection& conn, const sql::Rendered& statement, bool with_blobs);
// The first text column of every row.
Result<std::vector<std::string>> pg_query_texts(PgConnection& conn, const sql::Rendered& statement);

// The whole live job with this id, or none.
Result<std::optional<Job>> pg_load_job(PgConnection& conn, const std::string& id);
// The whole archived job with this id, or none.
Result<std::optional<Job>> pg_load_archived_job(PgConnection& conn, const std::string& id);

}  // namespace tarvok

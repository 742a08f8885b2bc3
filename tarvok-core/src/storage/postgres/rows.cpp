/*
 * Pairs the generic PostgreSQL query helpers with the reader for one row shape, so callers hand
 * over a connection and a rendered statement and get back jobs, texts or a count. The reader takes
 * its values from the row without naming columns, so each statement must select what its reader
 * expects.
 */
#include "storage/postgres/rows.hpp"

#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"

namespace tarvok {

using sql::PgRowReader;

Result<std::int64_t> pg_query_count(PgConnection& conn, const sql::Rendered& statement) {
  // A result with no row counts as 0; only a failed query or a failed decode is an error.
  auto count = TRY(pg_query_one<std::int64_t>(conn, statement, [](PgRowReader& r) { return r.int8(); }));
  return count.value_or(0);
}

Result<std::vector<Job>> pg_query_jobs(PgConnection& conn, const sql::Rendered& statement) {
  return sql::pg_query_rows<Job>(conn, statement, [](PgRowReader& r) { return sql::read_job_row(r); });
}

Result<std::vector<Job>> pg_query_jobs_no_blobs(PgConnection& conn, const sql::Rendered& statement) {
  return sql::pg_query_rows<Job>(conn, statement, [](PgRowReader& r) { return sql::read_job_row_no_blobs(r); });
}

Result<std::vector<Job>> pg_query_archived_jobs(PgConnection& conn, const sql::Rendered& statement, bool with_blobs) {
  return sql::pg_query_rows<Job>(conn, statement, [with_blobs](PgRowReader& r) {
    // The caller rendered the statement, so with_blobs has to agree with the columns it selects.
    return sql::read_job_columns(r, sql::JobColumns{.blobs = with_blobs, .live = false});
  });
}

Result<std::vector<std::string>> pg_query_texts(PgConnection& conn, const sql::Rendered& statement) {
  return sql::pg_query_rows<std::string>(conn, statement, [](PgRowReader& r) { return r.text(); });
}

Result<std::optional<Job>> pg_load_job(PgConnection& conn, const std::string& id) {
  // An unknown id is a successful Result holding no job, so callers must test both layers.
  return pg_query_one<Job>(conn, sql::select_job_by_id(SqlDialect::Postgres, id),
                           [](PgRowReader& r) { return sql::read_job_row(r); });
}

Result<std::optional<Job>> pg_load_archived_job(PgConnection& conn, const std::string& id) {
  return pg_query_one<Job>(conn, sql::select_archived_job_by_id(SqlDialect::Postgres, id), [](PgRowReader& r) {
    return sql::read_job_columns(r, sql::JobColumns{.blobs = true, .live = false});
  });
}

}  // namespace tarvok

#pragma once
// The statement fixture with the reads the archive, dead-letter and step tests make most: a failure
// kept as a value, a column of ids, a single count; and a job with only its required fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "job/job.hpp"
#include "storage/sql/statements/statement_db.hpp"

namespace tarvok::sql {

class ArchiveDbTest : public StatementDbTest {
 protected:
  // Every row, or the database's error.
  template <class T, class F>
  Result<std::vector<T>> try_rows(const Rendered& r, F read) {
    if (d() == SqlDialect::Postgres) return pg_query_rows<T>(pg(), r, read);
    return sqlite_query_rows<T>(lite(), r, read);
  }
  std::vector<std::string> ids(const Rendered& r) {
    return rows<std::string>(r, [](auto& row) { return row.text(); });
  }
  // The database's plan of `r`, one line per step: EXPLAIN on PostgreSQL, EXPLAIN QUERY PLAN's
  // detail column on SQLite.
  std::string plan(const Rendered& r) {
    const bool on_pg = d() == SqlDialect::Postgres;
    Rendered explain = r;
    explain.sql = (on_pg ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + r.sql;
    explain.cacheable = false;
    const auto lines = rows<std::string>(explain, [on_pg](auto& row) -> Result<std::string> {
      if (!on_pg) {
        for (int skipped = 0; skipped < 3; ++skipped) TRY(row.int8());
      }
      return row.text();
    });
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }
  // The single 64-bit value of a count.
  std::int64_t count(const Rendered& r) {
    auto got = rows<std::int64_t>(r, [](auto& row) { return row.int8(); });
    EXPECT_EQ(got.size(), 1u) << r.sql;
    return got.empty() ? -1 : got.front();
  }
};

// A job with only its required fields, in a final status by default.
inline Job fixture_job(std::string id, std::int32_t status = 2) {
  Job job;
  job.id = std::move(id);
  job.queue = "default";
  job.task_name = "task";
  job.payload = {1, 2, 3};
  job.status = *job_status_from_code(status);
  job.created_at = 1000;
  job.scheduled_at = 1000;
  job.max_retries = 3;
  job.timeout_ms = 30000;
  return job;
}

}  // namespace tarvok::sql

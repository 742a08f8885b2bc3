#include "storage/sql/statements/runnable_candidates.hpp"

#include "storage/sql/assembled_select.hpp"
#include "storage/sql/select_lists.hpp"
#include "storage/sql/statements/job_filters.hpp"

namespace tarvok::sql {

Sql where_jobs_dependencies_met(SqlDialect dialect) {
  // On PostgreSQL each EXISTS is fenced with OFFSET 0, so it stays a probe of the candidate's own
  // rows by key: a generic plan (whose estimates come from no values) may otherwise hash the whole
  // of job_dependencies, jobs and archived_jobs on the first candidate with dependencies.
  const bool fenced = dialect == SqlDialect::Postgres;
  auto fence = [fenced](Sql& s) {
    if (fenced) s += " OFFSET 0";
  };
  Sql s = Sql::lit(
      "((NOT \"jobs\".\"has_deps\") OR NOT EXISTS (SELECT 1 FROM \"job_dependencies\" WHERE "
      "\"job_dependencies\".\"job_id\" = \"jobs\".\"id\" AND (EXISTS (SELECT 1 FROM \"jobs\" AS \"dependency\" WHERE "
      "\"dependency\".\"id\" = \"job_dependencies\".\"depends_on_job_id\" AND \"dependency\".\"status\" <> 2");
  fence(s);
  s += ") OR EXISTS (SELECT 1 FROM \"archived_jobs\" WHERE \"archived_jobs\".\"id\" = "
       "\"job_dependencies\".\"depends_on_job_id\" AND \"archived_jobs\".\"status\" <> 2";
  fence(s);
  s += "))";
  fence(s);
  s += "))";
  return s;
}

Rendered select_runnable_claim_candidates(SqlDialect dialect, std::string_view queue, std::int64_t now,
                                          const std::optional<std::string>& namespace_name, std::int64_t limit,
                                          bool newest_first) {
  Select s = assembled_select_jobs();
  s.where(and_jobs_namespace_filter(where_jobs_claimable(queue, JobStatus::Pending, now), namespace_name))
      .where(where_jobs_dependencies_met(dialect))
      .order_by(newest_first ? order_jobs_by_priority_newest_first() : order_jobs_by_dequeue_priority())
      .limit(limit)
      .for_update(true)
      .columns(jobs_select_no_blobs());
  return s.render(dialect);
}

}  // namespace tarvok::sql

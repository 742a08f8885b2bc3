/*
 * Renders the SELECTs over dependency edges and the condition that matches the edges of a set of
 * jobs; running them is left to the caller. The column in the filter sets the direction: job_id
 * finds what a job waits for, depends_on_job_id finds what waits for it.
 */
#include "storage/sql/statements/dependencies.hpp"

#include <algorithm>

#include "storage/sql/schema.hpp"

namespace tarvok::sql {

namespace jd = job_dependencies;

Sql job_dependencies_job_id_eq(std::string_view job_id) {
  return eq(jd::job_id, text(job_id));
}

Sql job_dependencies_depends_on_job_id_eq(std::string_view job_id) {
  return eq(jd::depends_on_job_id, text(job_id));
}

Sql where_dependency_links_of_jobs(const std::vector<std::string>& job_ids) {
  return or_(in_texts(jd::job_id, job_ids), in_texts(jd::depends_on_job_id, job_ids));
}

Rendered select_dependencies_of_job(SqlDialect dialect, std::string_view job_id) {
  return Select(jd::table)
      .columns(Sql(jd::depends_on_job_id))
      .where(job_dependencies_job_id_eq(job_id))
      .render(dialect);
}

Rendered select_dependents_of_job(SqlDialect dialect, std::string_view job_id) {
  return Select(jd::table)
      .columns(Sql(jd::job_id))
      .where(job_dependencies_depends_on_job_id_eq(job_id))
      .render(dialect);
}

Rendered select_dependency_ids_on_jobs_sqlite(std::vector<std::string> job_ids) {
  return Select(jd::table)
      .columns(Sql(jd::id))
      .where(in_texts(jd::depends_on_job_id, std::move(job_ids)))
      .limit(1)
      .render(SqlDialect::Sqlite);
}

std::vector<Rendered> select_dependency_ids_on_jobs_sqlite_slices(std::span<const std::string> job_ids) {
  std::vector<Rendered> slices;
  // With 1000 ids the slices start at 0, 450 and 900 and hold 450, 450 and 100 ids; the min keeps
  // the last subspan inside the list. Each statement covers only its own slice, so a row from one
  // of them already answers yes for the whole list.
  for (std::size_t at = 0; at < job_ids.size(); at += kDependencyLookupSlice) {
    auto slice = job_ids.subspan(at, std::min(kDependencyLookupSlice, job_ids.size() - at));
    slices.push_back(select_dependency_ids_on_jobs_sqlite(std::vector<std::string>(slice.begin(), slice.end())));
  }
  return slices;
}

}  // namespace tarvok::sql

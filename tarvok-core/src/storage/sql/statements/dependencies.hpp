#pragma once
// The reads of `job_dependencies` (one row per edge: job_id waits for depends_on_job_id) and the
// condition that selects the edges of purged jobs.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sql/statement.hpp"

namespace tarvok::sql {

Sql job_dependencies_job_id_eq(std::string_view job_id);
Sql job_dependencies_depends_on_job_id_eq(std::string_view job_id);
// (job_id IN ids) OR (depends_on_job_id IN ids): every edge in which a listed job takes part.
Sql where_dependency_links_of_jobs(const std::vector<std::string>& job_ids);

// The ids `job_id` waits for (one text per row, in no defined order).
Rendered select_dependencies_of_job(SqlDialect dialect, std::string_view job_id);
// The ids of the jobs that wait for `job_id`.
Rendered select_dependents_of_job(SqlDialect dialect, std::string_view job_id);

// Does any job wait for one of `job_ids`: one id or none (LIMIT 1).
Rendered select_dependency_ids_on_jobs_sqlite(std::vector<std::string> job_ids);
// The lookup for each slice of at most `kDependencyLookupSlice` ids, in list order; none for no ids.
inline constexpr std::size_t kDependencyLookupSlice = 450;
std::vector<Rendered> select_dependency_ids_on_jobs_sqlite_slices(std::span<const std::string> job_ids);

}  // namespace tarvok::sql

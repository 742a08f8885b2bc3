#pragma once
// The claim's candidate read that leaves out jobs still waiting for a dependency, so a long run of
// blocked jobs at the head of a queue cannot use up the candidate budget and starve the due jobs
// behind it. The gate is the claim's own: a job may run when every dependency still present in
// `jobs` or `archived_jobs` is Complete (a dependency gone from both no longer holds it back).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql/statement.hpp"

namespace tarvok::sql {

// (NOT jobs.has_deps OR NOT EXISTS (an edge of the job to a live or archived job not Complete))
Sql where_jobs_dependencies_met(SqlDialect dialect);

// select_claim_candidates with where_jobs_dependencies_met added.
Rendered select_runnable_claim_candidates(SqlDialect dialect, std::string_view queue, std::int64_t now,
                                          const std::optional<std::string>& namespace_name, std::int64_t limit,
                                          bool newest_first);

}  // namespace tarvok::sql

#pragma once
// The purge of old execution claims that spares the claim of a job still Running: an attempt that
// runs longer than the purge age keeps its fence.
#include <cstdint>

#include "storage/sql/statement.hpp"

namespace tarvok::sql {

// NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = execution_claims.job_id AND jobs.status = 1)
Sql where_execution_claims_job_not_running();

// delete_execution_claims_stale restricted by where_execution_claims_job_not_running.
Rendered delete_execution_claims_stale_not_running(SqlDialect dialect, std::int64_t cutoff, std::int64_t now);

}  // namespace tarvok::sql

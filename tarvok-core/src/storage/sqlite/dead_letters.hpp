#pragma once
// Quota-shed jobs recorded straight into the dead letters on SQLite (the administration of dead
// letters is sql_common/admin_ops.hpp's).
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// Inside the caller's transaction: settlement::record_shed_jobs_tx on SQLite.
Result<void> sqlite_record_shed_jobs_tx(SqliteConnection& conn, const std::vector<Job>& jobs,
                                        const std::string& metadata, std::int64_t now);

}  // namespace tarvok

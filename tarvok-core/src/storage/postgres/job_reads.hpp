#pragma once
// The one job read the backend's own operations make, for their namespace checks; every read the
// facade offers is written once for both SQL backends in sql_common/job_reads.hpp.
#include "storage/postgres/backend_only.hpp"

#include <optional>
#include <string>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/postgres/store.hpp"

namespace tarvok {

// job_reads::get_job on this storage: the live job, else the archived one; none when neither
// exists or it is not of `namespace_name`.
Result<std::optional<Job>> pg_get_job(const PostgresStorage& storage, const std::string& id,
                                      const std::optional<std::string>& namespace_name);

}  // namespace tarvok

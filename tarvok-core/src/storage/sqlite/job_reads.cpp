/*
 * Looks up one job by id through the shared read template, handing it the storage as a SqliteSide
 * and the optional namespace.
 */
#include "storage/sqlite/job_reads.hpp"

#include "storage/sql_common/job_reads.hpp"
#include "storage/sqlite/sql_side.hpp"

namespace tarvok {

Result<std::optional<Job>> sqlite_get_job(const SqliteStorage& storage, const std::string& id,
                                          const std::optional<std::string>& namespace_name) {
  return job_reads::get_job(SqliteSide{storage}, id, namespace_name);
}

}  // namespace tarvok

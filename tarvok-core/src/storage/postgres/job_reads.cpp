/*
 * Looks up one job by wrapping the storage in a PgSide and leaving the search to the shared
 * job_reads code.
 */
#include "storage/postgres/job_reads.hpp"

#include "storage/postgres/sql_side.hpp"
#include "storage/sql_common/job_reads.hpp"

namespace tarvok {

Result<std::optional<Job>> pg_get_job(const PostgresStorage& storage, const std::string& id,
                                      const std::optional<std::string>& namespace_name) {
  return job_reads::get_job(PgSide{storage}, id, namespace_name);
}

}  // namespace tarvok

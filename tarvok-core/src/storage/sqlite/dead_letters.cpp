/*
 * Runs the shared settlement template with SqliteDb on the caller's connection, so shed jobs are
 * recorded without opening a transaction here.
 */
#include "storage/sqlite/dead_letters.hpp"

#include "storage/sql_common/settlement.hpp"
#include "storage/sqlite/sql_db.hpp"

namespace tarvok {

Result<void> sqlite_record_shed_jobs_tx(SqliteConnection& conn, const std::vector<Job>& jobs,
                                        const std::string& metadata, std::int64_t now) {
  return settlement::record_shed_jobs_tx<SqliteDb>(conn, jobs, metadata, now);
}

}  // namespace tarvok

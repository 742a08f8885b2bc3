/*
 * Renders the purge DELETE by adding a correlated NOT EXISTS on jobs to the age filter, so a stale
 * claim whose job row is gone is purged as well.
 */
#include "storage/sql/statements/stale_claims.hpp"

#include "storage/sql/schema.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"

namespace tarvok::sql {

// Both columns carry their table name because the subquery refers to the row being deleted outside
// it.
Sql where_execution_claims_job_not_running() {
  return Sql::lit(
      "(NOT EXISTS (SELECT 1 FROM \"jobs\" WHERE \"jobs\".\"id\" = \"execution_claims\".\"job_id\" AND "
      "\"jobs\".\"status\" = 1))");
}

Rendered delete_execution_claims_stale_not_running(SqlDialect dialect, std::int64_t cutoff, std::int64_t now) {
  return Delete(execution_claims::table)
      .where(where_execution_claims_stale(cutoff, now))
      .where(where_execution_claims_job_not_running())
      .render(dialect);
}

}  // namespace tarvok::sql

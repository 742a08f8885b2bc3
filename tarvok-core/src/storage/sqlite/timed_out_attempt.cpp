/*
 * Claims a timed-out attempt with one conditional update on the writer: a changed row means this
 * caller won, and 0 rows means the job had moved on.
 */
#include "storage/sqlite/timed_out_attempt.hpp"

#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok {

Result<bool> sqlite_take_timed_out_attempt(const SqliteStorage& storage, const std::string& job_id,
                                           std::int32_t attempt, std::int64_t started_at, std::int64_t now) {
  // Built first, so a statement error returns without waiting for the writer.
  auto statement = TRY(sql::update_jobs_take_timed_out(SqlDialect::Sqlite, job_id, attempt, started_at, now));
  return with_sqlite_writer(
      storage, [&](SqliteConnection& conn) -> Result<bool> { return TRY(sql::sqlite_execute(conn, statement)) != 0; });
}

}  // namespace tarvok

#include "storage/sqlite/timed_out_attempt.hpp"

#include "storage/sql/schema.hpp"
#include "storage/sql/statement.hpp"
#include "storage/sql/statements/job_filters.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok {

Result<bool> sqlite_take_timed_out_attempt(const SqliteStorage& storage, const std::string& job_id,
                                           std::int32_t attempt, std::int64_t started_at, std::int64_t now) {
  sql::Update u(sql::jobs::table);
  u.set(sql::jobs::started_at, sql::int8(now))
      .where(sql::jobs_id_eq(job_id))
      .where(sql::jobs_status_eq(JobStatus::Running))
      .where(sql::eq(sql::jobs::retry_count, sql::int4(attempt)))
      .where(sql::eq(sql::jobs::started_at, sql::int8(started_at)))
      .where(sql::gt(sql::jobs::timeout_ms, sql::int8(std::int64_t{0})));
  auto statement = TRY(u.render(SqlDialect::Sqlite));
  return with_sqlite_connection(
      storage, [&](SqliteConnection& conn) -> Result<bool> { return TRY(sql::sqlite_execute(conn, statement)) != 0; });
}

}  // namespace tarvok

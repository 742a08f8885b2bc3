#include "storage/sqlite/dead_letters.hpp"

#include "storage/enqueue_helpers.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {
constexpr SqlDialect kDialect = SqlDialect::Sqlite;
}  // namespace

Result<void> sqlite_record_shed_jobs(const SqliteStorage& storage, const std::vector<Job>& jobs,
                                     const std::string& metadata) {
  TRY(check_shed_reasons(jobs));
  const std::int64_t now = now_ms();
  return run_in_immediate_transaction(
      storage, [&](SqliteConnection& conn) { return sqlite_record_shed_jobs_tx(conn, jobs, metadata, now); });
}

Result<void> sqlite_record_shed_jobs_tx(SqliteConnection& conn, const std::vector<Job>& jobs,
                                        const std::string& metadata, std::int64_t now) {
  TRY(check_shed_reasons(jobs));
  for (const Job& job : jobs) {
    Job copy = job;
    copy.unique_key.reset();
    copy.debounce_key.reset();
    TRY(sql::sqlite_execute(conn, sql::insert_jobs(kDialect, copy, topic_origin_from_notes(copy.notes))));
    TRY(sqlite_move_job_to_dead_letter(conn, copy, *copy.error, metadata, true, now));
  }
  return {};
}

}  // namespace tarvok

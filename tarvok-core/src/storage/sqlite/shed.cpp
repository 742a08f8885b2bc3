#include "storage/sqlite/shed.hpp"

#include <fmt/format.h>

#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

Result<void> check_reasons(const std::vector<Job>& jobs) {
  for (const Job& job : jobs) {
    if (!job.error) {
      return std::unexpected(
          core_error::StepUnavailable{fmt::format("shed job {} carries no dead-letter reason", job.id)});
    }
  }
  return {};
}

SqliteTxStep record_step(const std::vector<Job>& shed, const std::string& metadata, std::int64_t now) {
  return
      [&shed, &metadata, now](SqliteConnection& conn) { return sqlite_record_shed_jobs_tx(conn, shed, metadata, now); };
}

}  // namespace

Result<void> sqlite_record_shed_jobs_tx(SqliteConnection& conn, const std::vector<Job>& jobs,
                                        const std::string& metadata, std::int64_t now) {
  TRY(check_reasons(jobs));
  for (const Job& job : jobs) {
    Job copy = job;
    copy.unique_key = std::nullopt;
    copy.debounce_key = std::nullopt;
    TRY(sqlite_insert_job(conn, copy, {}));
    TRY(sqlite_move_job_to_dead_letter(conn, copy, *copy.error, metadata, true, now));
  }
  return {};
}

Result<void> sqlite_record_shed_jobs(const SqliteStorage& storage, const std::vector<Job>& jobs,
                                     const std::string& metadata) {
  TRY(check_reasons(jobs));
  const std::int64_t now = now_ms();
  return run_in_immediate_transaction(storage, record_step(jobs, metadata, now));
}

Result<std::vector<Job>> sqlite_enqueue_batch_with_shed(const SqliteStorage& storage,
                                                        std::vector<EnqueueRequest> admitted,
                                                        const std::vector<Job>& shed, const std::string& metadata) {
  TRY(check_reasons(shed));
  return sqlite_enqueue_batch_with(storage, std::move(admitted), record_step(shed, metadata, now_ms()));
}

Result<std::vector<UniqueEnqueued>> sqlite_enqueue_unique_batch_with_shed(const SqliteStorage& storage,
                                                                          std::vector<EnqueueRequest> admitted,
                                                                          const std::vector<Job>& shed,
                                                                          const std::string& metadata) {
  TRY(check_reasons(shed));
  return sqlite_enqueue_unique_batch_with(storage, std::move(admitted), record_step(shed, metadata, now_ms()));
}

}  // namespace tarvok

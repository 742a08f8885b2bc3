/*
 * Moves jobs from the live tables to the archive, either one job handed in by the caller or all
 * those an age cutoff selects. The functions that take a connection open no transaction
 * themselves, so that they can join the caller's.
 */
#include "storage/sqlite/archive.hpp"

#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/job_error_writes.hpp"
#include "storage/sql/statements/job_steps.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/archive_sweep.hpp"
#include "storage/sqlite/backend_constants.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok {

namespace {
using sqlite_backend::kDialect;
}  // namespace

// Needs a surrounding transaction, or a failure part-way could leave the job both archived and
// live. What is archived is the object passed in, not the stored row.
Result<void> sqlite_archive_job(SqliteConnection& conn, const Job& job) {
  TRY(sql::sqlite_execute(conn, sql::insert_archived_jobs(kDialect, job)));
  TRY(sql::sqlite_execute(conn, sql::delete_jobs_by_id(kDialect, job.id)));
  TRY(sql::sqlite_execute(conn, sql::delete_job_steps_by_job(kDialect, job.id)));
  TRY(sql::sqlite_execute(conn, sql::delete_execution_claims_by_job(kDialect, job.id)));
  return {};
}

Result<std::int64_t> sqlite_archive_old_jobs_tx(SqliteConnection& conn, std::int64_t cutoff) {
  const auto statements = sql::archive_sweep_statements(SqlDialect::Sqlite, cutoff);
  // The copy must come before the removal, which deletes the source rows. Its row count is the
  // result.
  const std::int64_t archived = TRY(sql::sqlite_execute(conn, statements.insert));
  TRY(sql::sqlite_execute(conn, statements.remove));
  return archived;
}

Result<std::int64_t> sqlite_archive_old_jobs(const SqliteStorage& storage, std::int64_t cutoff) {
  return run_in_sqlite_transaction(storage, SqliteTxKind::Deferred,
                                   [&](SqliteConnection& conn) { return sqlite_archive_old_jobs_tx(conn, cutoff); });
}

}  // namespace tarvok

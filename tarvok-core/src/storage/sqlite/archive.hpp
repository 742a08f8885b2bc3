#pragma once
// The archive moves every SQLite close shares: one finished job from the live table into
// archived_jobs, the delete of archived jobs with the rows that hang off them, and the sweep that
// archives finished jobs still left in the live table.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <span>
#include <string>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// Inside the caller's transaction: inserts `job` (already carrying its final status, times and
// result or error) into archived_jobs, then deletes its jobs, job_steps and execution_claims rows.
// An id already archived fails the insert. Dependency rows stay.
Result<void> sqlite_archive_job(SqliteConnection& conn, const Job& job);

// Archives every Complete, Dead or Cancelled job whose completed_at is before `cutoff`; the number
// inserted (a job already archived is removed from jobs without being counted).
Result<std::int64_t> sqlite_archive_old_jobs(const SqliteStorage& storage, std::int64_t cutoff);
Result<std::int64_t> sqlite_archive_old_jobs_tx(SqliteConnection& conn, std::int64_t cutoff);

}  // namespace tarvok

#pragma once
// How SQLite writes the rows of a new job or batch (prepared statements bound without copies,
// reused across a chunk), for the enqueues written once for both SQL backends
// (sql_common/enqueue.hpp), and the batch enqueues with a further step of the caller's inside
// their "BEGIN IMMEDIATE" transaction. Nothing here wakes a scheduler.
#include "storage/sqlite/backend_only.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/new_job.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// ---- Steps of the transactions ----------------------------------------------------------------
// The jobs row, then one job_dependencies row per entry of `depends_on`, in order.
Result<void> sqlite_insert_job(SqliteConnection& conn, const Job& job, std::span<const std::string> depends_on);
Result<void> sqlite_insert_job_dependencies(SqliteConnection& conn, const std::string& job_id,
                                            std::span<const std::string> depends_on);
// Writes up to 50 jobs rows of the caller's transaction: all of them, or the first error, after
// which the caller rolls the transaction back (SQLite may have done so already; earlier rows of the
// chunk may be written until then). Fifty rows that leave out the same values go in one multi-row
// INSERT, any other chunk row by row.
Result<std::size_t> sqlite_insert_batch_jobs(SqliteConnection& conn, std::span<const Job> jobs);
// Inside the caller's transaction: the batch's jobs rows in chunks of 50 (sqlite_insert_batch_jobs),
// then its job_dependencies rows in request order.
Result<void> sqlite_insert_batch(SqliteConnection& conn, const NewJobBatch& batch);

}  // namespace tarvok

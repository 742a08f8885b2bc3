#pragma once
// The ways a job enters an SQLite queue: one job, a batch, a unique job, a batch of unique jobs,
// a debounced job. Each checks the jobs it depends on and writes the jobs rows with their
// dependency rows in one "BEGIN IMMEDIATE" transaction; nothing wakes a scheduler here.
#include "storage/sqlite/backend_only.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/new_job.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

Result<Job> sqlite_enqueue(const SqliteStorage& storage, EnqueueRequest request);
// All or nothing, in request order. A job may depend on any other job of the batch.
Result<std::vector<Job>> sqlite_enqueue_batch(const SqliteStorage& storage, std::vector<EnqueueRequest> requests);
// The live (Pending or Running) job holding the request's unique key in its namespace, or the new
// job.
Result<UniqueEnqueued> sqlite_enqueue_unique(const SqliteStorage& storage, EnqueueRequest request);
Result<std::vector<UniqueEnqueued>> sqlite_enqueue_unique_batch(const SqliteStorage& storage,
                                                                std::vector<EnqueueRequest> requests);
// A further step of the caller's, run inside the transaction of a batch enqueue after its jobs are
// written; its error rolls the whole batch back.
using SqliteTxStep = std::function<Result<void>(SqliteConnection&)>;
Result<std::vector<Job>> sqlite_enqueue_batch_with(const SqliteStorage& storage, std::vector<EnqueueRequest> requests,
                                                   const SqliteTxStep& also);
Result<std::vector<UniqueEnqueued>> sqlite_enqueue_unique_batch_with(const SqliteStorage& storage,
                                                                     std::vector<EnqueueRequest> requests,
                                                                     const SqliteTxStep& also);
// The new job, or the open job of the debounce key after its window slid (capped at its
// created_at + max_wait_ms).
Result<Job> sqlite_enqueue_debounced(const SqliteStorage& storage, EnqueueRequest request,
                                     const DebounceOptions& options);

// ---- Steps of the transactions ----------------------------------------------------------------
// Whether a new job of `namespace_name` may depend on `dependency_id`: a live job that is not Dead
// or Cancelled, or an archived Complete job, of the same namespace.
Result<bool> sqlite_check_dependency(SqliteConnection& conn, const std::string& dependency_id,
                                     const std::optional<std::string>& namespace_name);
// The jobs row, then one job_dependencies row per entry of `depends_on`, in order.
Result<void> sqlite_insert_job(SqliteConnection& conn, const Job& job, std::span<const std::string> depends_on);
Result<void> sqlite_insert_job_dependencies(SqliteConnection& conn, const std::string& job_id,
                                            std::span<const std::string> depends_on);
Result<std::optional<Job>> sqlite_find_job_by_unique_key(SqliteConnection& conn, const std::string& unique_key,
                                                         const std::optional<std::string>& namespace_name);
// The oldest of the first eight pending jobs of the key that no attempt has claimed, or none.
Result<std::optional<Job>> sqlite_find_debounced_job(SqliteConnection& conn,
                                                     const std::optional<std::string>& namespace_name,
                                                     const std::string& debounce_key);
// Writes up to 50 jobs rows of the caller's transaction: all of them, or the first error, after
// which the caller rolls the transaction back (SQLite may have done so already; earlier rows of the
// chunk may be written until then). Fifty rows that leave out the same values go in one multi-row
// INSERT, any other chunk row by row.
Result<std::size_t> sqlite_insert_batch_jobs(SqliteConnection& conn, std::span<const Job> jobs);

}  // namespace tarvok

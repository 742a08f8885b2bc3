#pragma once
// The ways a job enters a PostgreSQL queue: one job, a batch, a unique job, a batch of unique jobs,
// a debounced job. Each checks the jobs it depends on and writes the jobs rows with their
// dependency rows in one transaction; nothing wakes a scheduler (PostgreSQL schedulers poll).
#include "storage/postgres/backend_only.hpp"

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
#include "storage/postgres/store.hpp"

namespace tarvok {

Result<Job> pg_enqueue(const PostgresStorage& storage, EnqueueRequest request);
// All or nothing, in request order. A job may depend on any other job of the batch.
Result<std::vector<Job>> pg_enqueue_batch(const PostgresStorage& storage, std::vector<EnqueueRequest> requests);
// The live (Pending or Running) job holding the request's unique key in its namespace, or the new
// job.
Result<UniqueEnqueued> pg_enqueue_unique(const PostgresStorage& storage, EnqueueRequest request);
Result<std::vector<UniqueEnqueued>> pg_enqueue_unique_batch(const PostgresStorage& storage,
                                                            std::vector<EnqueueRequest> requests);
// A further step of the caller's, run inside the transaction of a batch enqueue after its jobs are
// written; its error rolls the whole batch back.
using PgTxStep = std::function<Result<void>(PgConnection&)>;
Result<std::vector<Job>> pg_enqueue_batch_with(const PostgresStorage& storage, std::vector<EnqueueRequest> requests,
                                               const PgTxStep& also);
Result<std::vector<UniqueEnqueued>> pg_enqueue_unique_batch_with(const PostgresStorage& storage,
                                                                 std::vector<EnqueueRequest> requests,
                                                                 const PgTxStep& also);
// The new job, or the open job of the debounce key after its window slid (capped at its
// created_at + max_wait_ms).
Result<Job> pg_enqueue_debounced(const PostgresStorage& storage, EnqueueRequest request,
                                 const DebounceOptions& options);

// ---- Steps of the transactions ----------------------------------------------------------------
// Whether a new job of `namespace_name` may depend on `dependency_id`: a live job that is not Dead
// or Cancelled, or an archived Complete job, of the same namespace.
Result<bool> pg_check_dependency(PgConnection& conn, const std::string& dependency_id,
                                 const std::optional<std::string>& namespace_name);
// The jobs row, then one job_dependencies row per entry of `depends_on`, in order. With
// dependencies, inside the caller's transaction (they travel in one round trip).
Result<void> pg_insert_job(PgConnection& conn, const Job& job, std::span<const std::string> depends_on);
Result<std::optional<Job>> pg_find_job_by_unique_key(PgConnection& conn, const std::string& unique_key,
                                                     const std::optional<std::string>& namespace_name);
// The oldest of the first eight pending jobs of the key that no attempt has claimed, or none. Takes
// the transaction's advisory lock of the (namespace, key) first and locks the candidates, so
// debounced enqueues of one key in any process run one after the other.
Result<std::optional<Job>> pg_find_debounced_job(PgConnection& conn, const std::optional<std::string>& namespace_name,
                                                 const std::string& debounce_key);

}  // namespace tarvok

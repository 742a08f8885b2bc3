#pragma once
// Taking work out of an SQLite queue: the claim moves due Pending jobs of the worker's queues to
// Running in dispatch order (settling jobs that expired while they waited), then the execution
// claims name the owner of each attempt with a random epoch.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sql_common/claim_upkeep.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

Result<ClaimedJob> sqlite_claim_next_job(const SqliteStorage& storage, const std::vector<std::string>& queues,
                                         std::int64_t now, const std::optional<std::string>& namespace_name,
                                         const LifoQueues& lifo_queues);
// Up to `limit` jobs, queue by queue in order, all in one immediate transaction.
Result<ClaimedBatch> sqlite_claim_batch(const SqliteStorage& storage, const std::vector<std::string>& queues,
                                        std::int64_t now, const std::optional<std::string>& namespace_name,
                                        std::size_t limit, const LifoQueues& lifo_queues);
// sqlite_claim_batch with the execution claims of `owner` written in the same transaction: a job
// is never Running without the claim being decided, and a pass costs one write-lock acquisition.
Result<OwnedClaimBatch> sqlite_claim_owned_batch(const SqliteStorage& storage, const std::vector<std::string>& queues,
                                                 std::int64_t now, const std::optional<std::string>& namespace_name,
                                                 std::size_t limit, const LifoQueues& lifo_queues,
                                                 const std::string& owner);

// One entry per id, in order: the new epoch, or none when the job already had a claim.
Result<std::vector<std::optional<std::int64_t>>> sqlite_claim_executions(const SqliteStorage& storage,
                                                                         const std::vector<std::string>& job_ids,
                                                                         const std::string& worker_id);
Result<std::optional<std::int64_t>> sqlite_insert_execution_claim(const SqliteStorage& storage,
                                                                  const std::string& job_id,
                                                                  const std::string& worker_id);

// ---- Steps of the claim transactions -----------------------------------------------------------
// True when the job may run: every dependency still in jobs or archived_jobs is Complete.
Result<bool> sqlite_dependencies_met(SqliteConnection& conn, const std::string& job_id);
// Closes an expired candidate as Cancelled and archives it; its pending dependents are closed as
// "dependency cancelled: <id>" in the same transaction. The job, then the dependents closed.
Result<std::vector<Job>> sqlite_expire_claimed_job(SqliteConnection& conn, const std::string& job_id, std::int64_t now);

}  // namespace tarvok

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
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// The pass of claims::pass (sql_common/claim_ops.hpp), for a limit above 0 and at least one
// queue: up to `limit` jobs, queue by queue in order, all in one immediate transaction. With
// `owner`, the execution claims of `owner` are written in the same transaction: a job is never
// Running without the claim being decided, and a pass costs one write-lock acquisition.
Result<ClaimPass> sqlite_claim_pass(const SqliteStorage& storage, const std::vector<std::string>& queues,
                                    std::int64_t now, const std::optional<std::string>& namespace_name,
                                    std::size_t limit, const LifoQueues& lifo_queues, const std::string* owner);

// Inside the caller's transaction, one entry per id, in order: the new epoch, or none when the job
// already had a claim.
Result<std::vector<std::optional<std::int64_t>>> sqlite_claim_executions_tx(SqliteConnection& conn,
                                                                            const std::vector<std::string>& ids,
                                                                            const std::string& worker_id,
                                                                            std::int64_t now);
Result<std::optional<std::int64_t>> sqlite_insert_execution_claim(const SqliteStorage& storage,
                                                                  const std::string& job_id,
                                                                  const std::string& worker_id);

}  // namespace tarvok

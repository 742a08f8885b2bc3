#pragma once
// Completion on Redis: a Running job archived Complete with its result, its unique key released,
// and the schedulers of its pending dependents' queues woken. A dependent is never held back on
// Redis (the claim refuses it while a dependency is unfinished), so completion promotes nothing:
// it only PUBLISHes, once per (namespace, queue) of pending dependents, the earliest due time. The
// wake is best effort and never fails a completion. Also the two dependency lookups and the
// release of an execution claim.
#include "storage/redis/backend_only.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// Completes one Running job of the namespace (when given): JobNotFound(id), nothing written, for a
// job that is missing, archived, not Running or of another namespace; with `identity`, ClaimLost,
// nothing written, unless that claim still holds it. The check and the archive move are one watched
// commit. Once it committed the call returns ok: a failed unique-key release is logged at warning,
// wake failures are logged.
Result<void> redis_complete_job(const RedisBackend& backend, const std::string& job_id,
                                const std::optional<Bytes>& result, const std::optional<std::string>& ns,
                                const std::optional<ClaimIdentity>& identity = std::nullopt);

// Completes every item or none: the documents (and the claims of `identities`) are read under
// WATCH, a lost identity is ClaimLost and an item that is not a Running job of the namespace is
// JobNotFound, nothing written; then every archive move, dependents read and success metric
// (memory 0) go in one MULTI/EXEC, so a writer that touched one of them meanwhile makes it start
// over. The same MULTI/EXEC reads the breakers of the items' task names, which the call answers
// (a task whose breaker document does not decode is left out). The unique releases and wakes
// follow; their failures are logged, not returned. An empty list touches nothing.
Result<SettleBreakers> redis_complete_batch(const RedisBackend& backend, const std::vector<BatchCompletion>& items,
                                            const std::optional<std::string>& ns,
                                            std::span<const ClaimIdentity> identities = {});

// The ids waiting for the job / the ids it waits for, in the server's order, for a job live or
// archived; with a namespace, a job not found in it has none.
Result<std::vector<std::string>> redis_get_dependents(const RedisBackend& backend, const std::string& job_id,
                                                      const std::optional<std::string>& ns);
Result<std::vector<std::string>> redis_get_dependencies(const RedisBackend& backend, const std::string& job_id,
                                                        const std::optional<std::string>& ns);

// Deletes the job's execution claim (exec_claim:<id> and its exec_claims:by_time entry); with a
// namespace, nothing for a job not found in it.
Result<void> redis_clear_execution_claim(const RedisBackend& backend, const std::string& job_id,
                                         const std::optional<std::string>& ns);

}  // namespace tarvok

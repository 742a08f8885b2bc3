#pragma once
// Closing a Pending job on Redis together with the jobs that wait for it: without the cascade a
// dependent of a cancelled job would wait for ever, since the claim runs a job only once every
// dependency is Complete.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "redis_client/connection.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// Archives the job as Cancelled `reason` (completed_at `now`) only while it is Pending, and with it
// every Pending job that waits for it, transitively, each as Cancelled "dependency cancelled: <id of
// the job it waited for>": one MULTI/EXEC under a WATCH of every document and dependents set read,
// started over when one of them changed (a claim in between keeps its job running). The closed
// jobs, the job first; empty when it is gone or no longer Pending (nothing written).
// `before_exec`, when given, runs between the reads and the EXEC (a test seam).
Result<std::vector<Job>> redis_close_pending_job(const RedisBackend& backend, RedisConnection& conn,
                                                 std::string_view job_id, std::string_view reason, std::int64_t now,
                                                 const std::function<void()>& before_exec = {});

}  // namespace tarvok

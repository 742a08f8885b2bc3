#pragma once
// Cancellation on Redis: a Pending job is archived as Cancelled at once, together with every Pending
// job that waits on it (directly or through others); a Running job gets a request
// (jobs:cancel_requested and its document's cancel_requested flag) that its worker honours and
// settles with redis_finish_requested_cancel. Every change commits in one MULTI/EXEC under WATCH of
// the documents it read, so a job leaves Pending only while it is still Pending.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "redis_client/command.hpp"
#include "redis_client/connection.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// Inside a watched plan (redis_commit_watched): walks job:<id>:dependents breadth first from
// `root_id` over every edge, whatever the dependent's status (the seen set ends diamonds and
// cycles), WATCHing each set and each reached document before reading it, and appends to `tx` the
// archive of every Pending dependent (of `ns` when given) as Cancelled at `now` with the error
// "<reason>: <root_id>". The closed jobs in breadth-first order. A dependent document that does not
// decode is the decoder's error, before anything is sent.
Result<std::vector<Job>> redis_cascade_commands(const RedisBackend& backend, RedisConnection& conn, RedisPipeline& tx,
                                                const std::string& root_id, std::string_view reason,
                                                const std::optional<std::string>& ns, std::int64_t now);

// When the job was a Pending job (of `ns` when given) it is now archived as Cancelled, the one job
// of `cancelled`, with its Pending dependents closed "dependency cancelled: <id>" in the same
// transaction, in breadth-first order. Both lists empty, with nothing written, for a job that is
// missing, archived, of another namespace or not Pending (a claim that won the race leaves the job
// to its worker).
Result<CancelledJobs> redis_cancel_job(const RedisBackend& backend, const std::string& job_id,
                                       const std::optional<std::string>& ns);

// True when the job is Running (of `ns` when given) and its request is now recorded; false, with
// nothing written, otherwise.
Result<bool> redis_request_cancel(const RedisBackend& backend, const std::string& job_id,
                                  const std::optional<std::string>& ns);

// Whether the job's id is in jobs:cancel_requested; false for a job not found in `ns` when given.
Result<bool> redis_is_cancel_requested(const RedisBackend& backend, const std::string& job_id,
                                       const std::optional<std::string>& ns);

// Archives the live job (whatever its status) as Cancelled "cancelled by request", withdraws its
// request and closes its Pending dependents "dependency cancelled: <id>", in one transaction. Ok
// with nothing written for a job of another namespace; JobNotFound(id) for a job that is no longer
// live. With `identity`, only while that claim holds the job, checked in the same commit: ClaimLost
// otherwise (a missing job included). The dependents closed, in breadth-first order.
Result<std::vector<Job>> redis_finish_requested_cancel(const RedisBackend& backend, const std::string& job_id,
                                                       const std::optional<std::string>& ns,
                                                       const std::optional<ClaimIdentity>& identity = std::nullopt);

}  // namespace tarvok

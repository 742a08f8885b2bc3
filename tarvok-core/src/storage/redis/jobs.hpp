#pragma once
// Job documents on Redis and the moves between their indexes. A live job is job:<id> (its JSON)
// plus its id in jobs:status:<n>, queue:<q>:pending (while Pending, by pending_score),
// jobs:by_queue:<q>, jobs:by_task:<t>, jobs:by_ns:<seg>, jobs:all (by -created_at) and, with a
// debounce key, jobs:debounce:<seg>:<key>. A finished job is archived:<id> plus archived:status:<n>,
// archived:by_queue:<q>, archived:all and archived:by_ns:<seg> (by archive time), the created-order
// indexes of archive_index.hpp and, with a result TTL, archived:expiry. Every queue that held a job
// is in queues:names. The dependency sets job:<id>:depends_on and job:<id>:dependents outlive
// the archive move until the archived job is purged.
//
// The moves assume the caller owns the job at that moment (a claim, a guard script, an execution
// claim or a WATCH); they do not stop two writers moving one job at once.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "redis_client/command.hpp"
#include "redis_client/connection.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// Writes a job that goes (back) to Pending, in one MULTI/EXEC: its document, its status sets (when
// it was not Pending), its pending score, its debounce entry, with `clear_claim` its execution
// claim removed, and its subscription backlog. The caller has set status and scheduled_at.
Result<void> redis_save_job_transition(const RedisBackend& backend, RedisConnection& conn, const Job& job,
                                       JobStatus previous_status, bool clear_claim);

// The commands of redis_save_job_transition, appended reply-ignored to the caller's pipeline.
void job_transition_commands(const RedisBackend& backend, RedisPipeline& pipeline, const Job& job,
                             JobStatus previous_status, bool clear_claim);

// What a watched plan answers: the MULTI/EXEC transaction to commit, or nullopt to write nothing.
using WatchedPlan = std::function<Result<std::optional<RedisPipeline>>()>;

// An optimistic commit: `plan` WATCHes every key it reads before reading it and builds the
// transaction from what it read. A transaction that a watched key aborted runs `plan` again, up to
// 64 times, after which the StepUnavailable error "<what> kept changing under 64 commits" is
// returned and nothing is written. True once a transaction committed; false when the plan wrote
// nothing. An error of the plan or the exchange is returned; no WATCH stays on the connection.
Result<bool> redis_commit_watched(RedisConnection& conn, std::string_view what, const WatchedPlan& plan);
// The same, answering the replies of the committed transaction's own commands (nullopt when the
// plan wrote nothing).
Result<std::optional<std::vector<RedisReply>>> redis_commit_watched_replies(RedisConnection& conn,
                                                                            std::string_view what,
                                                                            const WatchedPlan& plan);

// WATCH of the keys, as one command.
Result<void> redis_watch(RedisConnection& conn, const std::vector<std::string>& keys);

// Appends the archive move of `job` (in its new, finished status; `job_json` its document) coming
// from `previous_status`: the live keys and the execution remnants removed, the archived form and
// its indexes written, the backlog updated. Every command is reply-ignored, so the caller reads
// only the replies of commands it appends itself.
void archive_job_commands(const RedisBackend& backend, RedisPipeline& pipeline, const Job& job,
                          JobStatus previous_status, const std::string& job_json);
// The same moves gathered into `writes`, so the archive moves of a batch share one command per key.
void archive_job_commands(const RedisBackend& backend, RedisCommandGroups& writes, const Job& job,
                          JobStatus previous_status, const std::string& job_json);

// archive_job_commands alone in one MULTI/EXEC.
Result<void> redis_archive_job(const RedisBackend& backend, RedisConnection& conn, const Job& job,
                               JobStatus previous_status);

// GET archived:<id> decoded; nullopt when absent.
Result<std::optional<Job>> redis_load_archived_job(const RedisBackend& backend, RedisConnection& conn,
                                                   std::string_view job_id);

// The job, live or else archived (a live document wins), with payload and result; nullopt when
// neither exists, or when `ns` is given and the job's namespace is absent or different.
Result<std::optional<Job>> redis_get_job(const RedisBackend& backend, std::string_view job_id,
                                         const std::optional<std::string>& ns);

// The live job; JobNotFound(id) when it is absent, or when `ns` is given and the job's namespace
// is absent or different.
Result<Job> redis_load_job_in_namespace(const RedisBackend& backend, RedisConnection& conn, std::string_view job_id,
                                        const std::optional<std::string>& ns);

// Deletes an archived job for good (with `purge_errors` its job errors too) in a plain pipeline,
// then releases its unique key while that still names it. Not atomic: a failure midway may leave
// archive index entries whose document is gone.
Result<void> redis_purge_archived_job(const RedisBackend& backend, RedisConnection& conn, const Job& job,
                                      bool purge_errors);

// Deletes jobs:unique:<seg>:<unique_key> only while it names `job_id` (one script).
Result<void> redis_delete_if_equals(const RedisBackend& backend, RedisConnection& conn,
                                    const std::optional<std::string>& ns, std::string_view unique_key,
                                    std::string_view job_id);

// Archives the live job only while it is Pending: WATCH job:<id>, re-read it, let `close` turn it
// into its finished form, archive it in MULTI/EXEC; an EXEC that the WATCH aborted starts over.
// The archived job, or nullopt when the job is gone or no longer Pending (nothing written).
// `before_exec`, when given, runs between the re-read and the EXEC (a test seam).
Result<std::optional<Job>> redis_archive_job_if_pending(const RedisBackend& backend, RedisConnection& conn,
                                                        std::string_view job_id, const std::function<void(Job&)>& close,
                                                        const std::function<void()>& before_exec = {});

}  // namespace tarvok

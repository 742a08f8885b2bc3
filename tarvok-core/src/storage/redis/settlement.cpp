/*
 * Changes a live job by a read, check and write cycle: the document is read under WATCH, a guard
 * decides whether the change still applies, and the new form is committed as one transaction. The
 * planning lambdas can run more than once, so each works only on the document it has just read. A
 * plan that returns no pipeline writes nothing, which the callers report as false or as
 * JobNotFound. Retry and reschedule share move_running_attempt; requeue, time-out and progress
 * have guards of their own.
 */
#include "storage/redis/settlement.hpp"

#include <limits>
#include <utility>

#include "storage/redis/exec_claims.hpp"
#include "storage/redis/jobs.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kProgressRange = "progress must be between 0 and 100";

// Back to Pending at `at` with the run fields cleared.
void reset_to_pending(Job& job, std::int64_t at) {
  job.status = JobStatus::Pending;
  // The caller's time decides when the job is due again; the fields cleared below belong to the
  // run that ended.
  job.scheduled_at = at;
  job.started_at.reset();
  job.completed_at.reset();
  job.error.reset();
}

bool running_in_attempt(const std::optional<Job>& live, const std::optional<std::string>& ns, std::int32_t attempt) {
  // The attempt number tells a late report from a current one: a report for attempt 2 is refused
  // once the job runs with retry_count 3. Without a namespace, a job of any namespace passes.
  return live && live->status == JobStatus::Running && live->retry_count == attempt && (!ns || live->namespace_ == ns);
}

// The guarded move back to Pending of a job Running in `attempt` (with `identity`, only while that
// claim holds it: ClaimLost otherwise); `change` finishes the new form.
Result<void> move_running_attempt(const RedisBackend& backend, const std::string& job_id,
                                  const std::optional<std::string>& ns, std::int32_t attempt, bool clear_claim,
                                  const std::optional<ClaimIdentity>& identity,
                                  const std::function<void(Job&)>& change) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const bool moved = TRY(redis_commit_watched(conn, "settled job", [&]() -> Result<std::optional<RedisPipeline>> {
    // The claim is read only when an identity has to be checked against it.
    WatchedJobs read = TRY(redis_watch_jobs(backend, conn, {job_id}, identity.has_value()));
    std::optional<Job>& live = read.jobs.front();
    // Comes before the attempt check, so a caller that lost its claim gets ClaimLost even where
    // the job has also moved on.
    if (identity) TRY(redis_check_identity(live, read.claims.front(), *identity));
    if (!running_in_attempt(live, ns, attempt)) return std::nullopt;
    Job job = std::move(*live);
    change(job);
    RedisPipeline tx = RedisPipeline::transaction();
    // The job already carries its new status, so the status it leaves is passed separately.
    job_transition_commands(backend, tx, job, JobStatus::Running, clear_claim);
    return std::optional<RedisPipeline>(std::move(tx));
  }));
  if (!moved) return std::unexpected(core_error::JobNotFound{job_id});
  return {};
}

}  // namespace

Result<void> redis_settle_retry(const RedisBackend& backend, const std::string& job_id, std::int64_t retry_at,
                                const std::optional<std::string>& ns, std::int32_t attempt,
                                const std::optional<ClaimIdentity>& identity) {
  return move_running_attempt(backend, job_id, ns, attempt, true, identity, [&](Job& job) {
    reset_to_pending(job, retry_at);
    // Stops at the maximum, because a signed overflow would be undefined behaviour. The increment
    // is applied to a fresh document in each plan, so a repeated plan still adds just one.
    if (job.retry_count < std::numeric_limits<std::int32_t>::max()) ++job.retry_count;
  });
}

Result<void> redis_reschedule_job(const RedisBackend& backend, const std::string& job_id, std::int64_t scheduled_at,
                                  const std::optional<std::string>& ns, std::int32_t attempt) {
  // No identity is passed, so only the attempt and namespace guard the move.
  return move_running_attempt(backend, job_id, ns, attempt, false, std::nullopt,
                              [&](Job& job) { reset_to_pending(job, scheduled_at); });
}

Result<bool> redis_requeue_job(const RedisBackend& backend, const std::string& job_id, std::int64_t now) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string key = redis_key(backend, {"job", job_id});
  return redis_commit_watched(conn, "requeued job", [&]() -> Result<std::optional<RedisPipeline>> {
    TRY(redis_watch(conn, {key}));
    auto live = TRY(redis_load_job_doc(backend, conn, job_id));
    // No attempt is compared: whichever attempt is running gets requeued.
    if (!live || live->status != JobStatus::Running) return std::nullopt;
    Job job = std::move(*live);
    reset_to_pending(job, now);
    // The cancel request is held in two places, this flag and the jobs:cancel_requested set. Both
    // are cleared in the same transaction, so that they cannot disagree.
    job.cancel_requested = false;
    RedisPipeline tx = RedisPipeline::transaction();
    job_transition_commands(backend, tx, job, JobStatus::Running, true);
    tx.add_ignored(RedisCommand{"SREM", redis_key(backend, {"jobs:cancel_requested"}), job_id});
    return std::optional<RedisPipeline>(std::move(tx));
  });
}

Result<bool> redis_take_timed_out_attempt(const RedisBackend& backend, const std::string& job_id, std::int32_t attempt,
                                          std::int64_t started_at, std::int64_t now) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string key = redis_key(backend, {"job", job_id});
  return redis_commit_watched(conn, "timed-out attempt", [&]() -> Result<std::optional<RedisPipeline>> {
    TRY(redis_watch(conn, {key}));
    auto live = TRY(redis_load_job_doc(backend, conn, job_id));
    // A job without a time-out never times out, whatever a caller read earlier.
    if (!live || live->status != JobStatus::Running || live->retry_count != attempt || live->started_at != started_at ||
        live->timeout_ms <= 0)
      return std::nullopt;
    // The new started_at makes the win exclusive. If two callers listed 1000 and the first writes
    // 5000, the second finds 5000 on its read, or on the repeated plan, and gets false. The job
    // stays Running in the same attempt with its claim kept.
    live->started_at = now;
    RedisPipeline tx = RedisPipeline::transaction();
    job_transition_commands(backend, tx, *live, JobStatus::Running, false);
    return std::optional<RedisPipeline>(std::move(tx));
  });
}

Result<void> redis_update_progress(const RedisBackend& backend, const std::string& job_id, std::int32_t progress,
                                   const std::optional<std::string>& ns) {
  if (progress < 0 || progress > 100) return std::unexpected(core_error::StepUnavailable{std::string(kProgressRange)});
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string key = redis_key(backend, {"job", job_id});
  const bool written = TRY(redis_commit_watched(conn, "job progress", [&]() -> Result<std::optional<RedisPipeline>> {
    TRY(redis_watch(conn, {key}));
    auto live = TRY(redis_load_job_doc(backend, conn, job_id));
    // Any live job is accepted, whatever its status.
    if (!live || (ns && live->namespace_ != ns)) return std::nullopt;
    live->progress = progress;
    RedisPipeline tx = RedisPipeline::transaction();
    // A plain SET is enough, as the status is unchanged and no move between indexes is needed. The
    // whole document is rewritten, which the WATCH makes possible without undoing another writer's
    // change.
    tx.add_ignored(RedisCommand{"SET", key, encode_job_json(*live)});
    return std::optional<RedisPipeline>(std::move(tx));
  }));
  if (!written) return std::unexpected(core_error::JobNotFound{job_id});
  return {};
}

}  // namespace tarvok

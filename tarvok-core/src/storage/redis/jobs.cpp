/*
 * Moves job documents between their live and archived forms and keeps the index sets in step. The
 * job_transition_commands and archive_job_commands builders only append commands; the functions
 * around them run these in MULTI/EXEC, so a document and its indexes change together. Where
 * another writer may interfere, the order is WATCH, read, build, EXEC, with a bounded number of
 * new attempts after an abort. Index keys are derived from the fields of the Job passed in, so it
 * must carry the queue, task, namespace and debounce key it was indexed under.
 */
#include "storage/redis/jobs.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "redis_client/script.hpp"
#include "storage/redis/archive_index.hpp"
#include "storage/redis/backend_constants.hpp"
#include "storage/redis/backlog.hpp"
#include "storage/redis/keys.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

using redis_backend::kLogTarget;
// A job re-written this often between our read and our EXEC is left for the next pass.
constexpr int kGuardedArchiveTries = 8;
// Each abort means another writer committed meanwhile, so this bound is only met under a storm.
constexpr int kWatchedCommitTries = 64;

// KEYS[1] the unique key; ARGV[1] the job id.
const RedisScript& delete_if_equals_script() {
  // GET and DEL run as one step on the server, so no other client can re-assign the key between
  // the comparison and the delete. A missing key reads as false in Lua, equals no id and answers
  // 0.
  static const RedisScript script(
      "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
      "redis.call('DEL', KEYS[1])\n"
      "return 1\n"
      "end\n"
      "return 0");
  return script;
}

std::string status_key(const RedisBackend& backend, std::string_view family, JobStatus status) {
  return redis_key(backend, {family, fmt::format("{}", job_status_code(status))});
}

// A WATCH must not stay on a connection that goes back to the pool.
void jobs_unwatch_quietly(RedisConnection& conn) {
  // A failed UNWATCH is only logged, because the caller already has its own outcome to return and
  // that one must not be masked.
  if (auto unwatched = conn.run_command(RedisCommand{"UNWATCH"}); !unwatched) {
    logf(LogLevel::Debug, kLogTarget, "redis UNWATCH after a failed transaction: {}", unwatched.error().display());
  }
}

}  // namespace

Result<void> redis_save_job_transition(const RedisBackend& backend, RedisConnection& conn, const Job& job,
                                       JobStatus previous_status, bool clear_claim) {
  RedisPipeline tx = RedisPipeline::transaction();
  job_transition_commands(backend, tx, job, previous_status, clear_claim);
  TRY(conn.run_pipeline(tx));
  return {};
}

void job_transition_commands(const RedisBackend& backend, RedisPipeline& tx, const Job& job, JobStatus previous_status,
                             bool clear_claim) {
  const std::string json = encode_job_json(job);
  tx.add_ignored(RedisCommand{"SET", redis_key(backend, {"job", job.id}), json});
  // A job that was Pending already sits in the right status set, so only its document, score and
  // the entries below are refreshed. The by-queue, by-task, by-namespace and jobs:all indexes are
  // not written here: the job has to be in them already.
  if (previous_status != JobStatus::Pending) {
    tx.add_ignored(RedisCommand{"SREM", status_key(backend, "jobs:status", previous_status), job.id});
    tx.add_ignored(RedisCommand{"SADD", status_key(backend, "jobs:status", JobStatus::Pending), job.id});
  }
  // ZADD on an existing member replaces its score, so a job rescheduled while Pending moves within
  // the queue instead of appearing twice.
  tx.add_ignored(RedisCommand{"ZADD", redis_key(backend, {"queue", job.queue, "pending"})}
                     .arg(pending_score(job.priority, job.scheduled_at))
                     .arg(job.id));
  if (job.debounce_key) {
    tx.add_ignored(RedisCommand{"ZADD", debounce_index_key(backend.key_prefix, job.namespace_, *job.debounce_key)}
                       .arg(job.created_at)
                       .arg(job.id));
  }
  // The claim and its entry in the time index go in the same transaction; dropping one alone would
  // leave an index entry without a claim, or a claim that the index doesn't list.
  if (clear_claim) {
    tx.add_ignored(RedisCommand{"DEL", redis_key(backend, {"exec_claim", job.id})});
    tx.add_ignored(RedisCommand{"ZREM", redis_key(backend, {"exec_claims:by_time"}), job.id});
  }
  subscription_backlog_commands(backend, tx, job, JobStatus::Pending);
}

Result<void> redis_watch(RedisConnection& conn, const std::vector<std::string>& keys) {
  // Redis rejects a WATCH without keys, so an empty list answers ok without a round trip.
  if (keys.empty()) return {};
  RedisCommand watch{"WATCH"};
  for (const std::string& key : keys) watch.arg(key);
  TRY(conn.run_command(watch));
  return {};
}

Result<bool> redis_commit_watched(RedisConnection& conn, std::string_view what, const WatchedPlan& plan) {
  // Tests for the presence of a reply list, not its length: a committed transaction whose replies
  // are all ignored still counts as true.
  return TRY(redis_commit_watched_replies(conn, what, plan)).has_value();
}

Result<std::optional<std::vector<RedisReply>>> redis_commit_watched_replies(RedisConnection& conn,
                                                                            std::string_view what,
                                                                            const WatchedPlan& plan) {
  // The pause grows by 50 microseconds per abort: 50 after the first, 100 after the second, 3200
  // after the 64th, about 104 ms in total before giving up. The calling thread sleeps and keeps
  // the connection meanwhile.
  for (int attempt = 0; attempt < kWatchedCommitTries; ++attempt) {
    // EXEC drops every WATCH even when it aborts, so the plan has to watch and read again on each
    // round. Re-sending the old transaction would write values computed from stale reads, with
    // nothing guarding them.
    auto planned = plan();
    if (!planned || !*planned) {
      // The plan may have set its WATCH before it failed or chose to write nothing, and no EXEC
      // follows to clear it.
      jobs_unwatch_quietly(conn);
      if (!planned) return std::unexpected(std::move(planned.error()));
      return std::nullopt;
    }
    auto committed = conn.run_pipeline(**planned);
    if (committed) return std::optional(std::move(*committed));  // EXEC ended the WATCH
    // Only an abort proves that nothing was written. After another error, such as a lost
    // connection, the transaction may have run, so repeating it could apply the writes twice.
    if (committed.error().kind != RedisErrorKind::Aborted) {
      jobs_unwatch_quietly(conn);
      return std::unexpected(CoreError(committed.error()));
    }
    // A growing pause lets a burst of competing writes pass before the next plan.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (attempt + 1)));
  }
  return std::unexpected(
      core_error::StepUnavailable{fmt::format("{} kept changing under {} commits", what, kWatchedCommitTries)});
}

void archive_job_commands(const RedisBackend& backend, RedisCommandGroups& writes, const Job& job,
                          JobStatus previous_status, const std::string& job_json) {
  // One timestamp serves as the score in archived:all and in the namespace index and as the base
  // of the expiry. The clock is read only when the job has no completed_at.
  const std::int64_t at = job.completed_at.value_or(now_ms());
  const std::string at_text = fmt::format("{}", at);
  const std::string& id = job.id;
  writes.add_keyless("DEL", {redis_key(backend, {"job", id}), redis_key(backend, {"job_steps", id}),
                             redis_key(backend, {"exec_claim", id})});
  // Needs the status the job had before the move; job.status is already the finished one, and
  // using it here would leave the id behind in the old live set.
  writes.add("SREM", status_key(backend, "jobs:status", previous_status), {id});
  writes.add("SREM", redis_key(backend, {"jobs:by_queue", job.queue}), {id});
  writes.add("SREM", redis_key(backend, {"jobs:by_task", job.task_name}), {id});
  writes.add("SREM", namespace_index_key(backend.key_prefix, job.namespace_), {id});
  writes.add("ZREM", redis_key(backend, {"jobs:all"}), {id});
  // The queue's pending set holds only Pending jobs, so a job coming from another status has
  // nothing to remove there.
  if (previous_status == JobStatus::Pending)
    writes.add("ZREM", redis_key(backend, {"queue", job.queue, "pending"}), {id});
  if (job.debounce_key) {
    writes.add("ZREM", debounce_index_key(backend.key_prefix, job.namespace_, *job.debounce_key), {id});
  }
  writes.add("ZREM", redis_key(backend, {"exec_claims:by_time"}), {id});
  // MSET with one pair acts as SET, but takes further key and value pairs, which lets several
  // archived documents travel in one command.
  writes.add_keyless("MSET", {redis_key(backend, {"archived", id}), job_json});
  writes.add("SADD", status_key(backend, "archived:status", job.status), {id});
  writes.add("SADD", redis_key(backend, {"archived:by_queue", job.queue}), {id});
  writes.add("ZADD", redis_key(backend, {"archived:all"}), {at_text, id});
  writes.add("ZADD", archived_namespace_key(backend.key_prefix, job.namespace_), {at_text, id});
  archive_index_commands(backend, writes, job);
  // A TTL that overflows past the end of time never expires.
  std::int64_t expires_at = 0;
  // A job without a result TTL gets no expiry entry. With `at` 1000 and a TTL of 500 the score is
  // 1500.
  if (job.result_ttl_ms && !__builtin_add_overflow(at, *job.result_ttl_ms, &expires_at)) {
    writes.add("ZADD", redis_key(backend, {"archived:expiry"}), {fmt::format("{}", expires_at), id});
  }
  // The backlog function writes to a pipeline, so its commands are collected in a scratch one and
  // then copied over to join the other writes of the batch.
  RedisPipeline backlog;
  subscription_backlog_commands(backend, backlog, job, job.status);
  for (const RedisPipeline::Entry& entry : backlog.entries()) writes.add_command(entry.command);
}

void archive_job_commands(const RedisBackend& backend, RedisPipeline& pipeline, const Job& job,
                          JobStatus previous_status, const std::string& job_json) {
  RedisCommandGroups writes;
  archive_job_commands(backend, writes, job, previous_status, job_json);
  // Flushing consumes the groups; they serve this one job only. Transaction or not is decided by
  // the pipeline the caller passes.
  std::move(writes).append_to(pipeline);
}

Result<void> redis_archive_job(const RedisBackend& backend, RedisConnection& conn, const Job& job,
                               JobStatus previous_status) {
  const std::string json = encode_job_json(job);
  RedisPipeline tx = RedisPipeline::transaction();
  archive_job_commands(backend, tx, job, previous_status, json);
  TRY(conn.run_pipeline(tx));
  return {};
}

Result<std::optional<Job>> redis_load_archived_job(const RedisBackend& backend, RedisConnection& conn,
                                                   std::string_view job_id) {
  auto doc = TRY(conn.run_command(RedisCommand{"GET", redis_key(backend, {"archived", job_id})}));
  // A nil reply is the normal "not archived" answer; any other reply without text is a protocol
  // error, so it isn't reported as a missing job.
  if (doc.is_nil()) return std::optional<Job>();
  if (doc.as_text() == nullptr) {
    return std::unexpected(core_error::Redis{"GET of an archived job document answered no text"});
  }
  return std::optional<Job>(TRY(decode_job(doc.text)));
}

Result<std::optional<Job>> redis_get_job(const RedisBackend& backend, std::string_view job_id,
                                         const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::optional<Job> job = TRY(redis_load_job_doc(backend, conn, job_id));
  // Live first, archive second: a job archived between the two reads is still found by the second.
  // In the opposite order both reads could miss it.
  if (!job) job = TRY(redis_load_archived_job(backend, conn, job_id));
  // Compares two optionals, so a job without a namespace differs from any given `ns` and stays
  // hidden.
  if (job && ns && job->namespace_ != ns) return std::optional<Job>();
  return job;
}

Result<Job> redis_load_job_in_namespace(const RedisBackend& backend, RedisConnection& conn, std::string_view job_id,
                                        const std::optional<std::string>& ns) {
  std::optional<Job> job = TRY(redis_load_job_doc(backend, conn, job_id));
  // The archive is not consulted, so a finished job is JobNotFound too. A wrong namespace answers
  // the same error as an absent job, which keeps the job's existence from the caller.
  if (!job || (ns && job->namespace_ != ns)) return std::unexpected(core_error::JobNotFound{std::string(job_id)});
  return std::move(*job);
}

Result<void> redis_purge_archived_job(const RedisBackend& backend, RedisConnection& conn, const Job& job,
                                      bool purge_errors) {
  const std::string& id = job.id;
  RedisPipeline pipeline;
  pipeline.add_ignored(RedisCommand{"DEL", redis_key(backend, {"archived", id})});
  // The set is chosen by job.status, so `job` has to be the archived document; a copy with its
  // earlier live status would leave the id in the archived set.
  pipeline.add_ignored(RedisCommand{"SREM", status_key(backend, "archived:status", job.status), id});
  pipeline.add_ignored(RedisCommand{"SREM", redis_key(backend, {"archived:by_queue", job.queue}), id});
  pipeline.add_ignored(RedisCommand{"ZREM", redis_key(backend, {"archived:all"}), id});
  pipeline.add_ignored(RedisCommand{"ZREM", archived_namespace_key(backend.key_prefix, job.namespace_), id});
  pipeline.add_ignored(RedisCommand{"ZREM", redis_key(backend, {"archived:expiry"}), id});
  archive_unindex_commands(backend, pipeline, job);
  pipeline.add_ignored(RedisCommand{"DEL", redis_key(backend, {"job", id, "depends_on"})});
  pipeline.add_ignored(RedisCommand{"DEL", redis_key(backend, {"job", id, "dependents"})});
  if (purge_errors) pipeline.add_ignored(RedisCommand{"DEL", redis_key(backend, {"job_errors", id})});
  TRY(conn.run_pipeline(pipeline));
  // Compared with the id before deletion, because a newer job may have taken the same unique key
  // since; that job's claim to it must survive this purge.
  if (job.unique_key) TRY(redis_delete_if_equals(backend, conn, job.namespace_, *job.unique_key, id));
  return {};
}

Result<void> redis_delete_if_equals(const RedisBackend& backend, RedisConnection& conn,
                                    const std::optional<std::string>& ns, std::string_view unique_key,
                                    std::string_view job_id) {
  TRY(conn.run_script(delete_if_equals_script(), {unique_index_key(backend.key_prefix, ns, unique_key)},
                      {std::string(job_id)}));
  return {};
}

Result<std::optional<Job>> redis_archive_job_if_pending(const RedisBackend& backend, RedisConnection& conn,
                                                        std::string_view job_id, const std::function<void(Job&)>& close,
                                                        const std::function<void()>& before_exec) {
  const std::string key = redis_key(backend, {"job", job_id});
  for (int attempt = 0; attempt < kGuardedArchiveTries; ++attempt) {
    // The WATCH has to precede the read. A change made between an earlier read and the WATCH would
    // go unnoticed, and EXEC would archive a job that had just been claimed.
    if (auto watched = conn.run_command(RedisCommand{"WATCH", key}); !watched) {
      return std::unexpected(CoreError(watched.error()));
    }
    auto loaded = redis_load_job_doc(backend, conn, job_id);
    if (!loaded || !*loaded || (*loaded)->status != JobStatus::Pending) {
      jobs_unwatch_quietly(conn);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      return std::optional<Job>();
    }
    Job job = std::move(**loaded);
    // Runs again on a freshly loaded job after each abort, so `close` must bear repeated calls. It
    // has to set a finished status, since that picks the archived status set.
    close(job);
    if (before_exec) before_exec();
    const std::string json = encode_job_json(job);
    RedisPipeline tx = RedisPipeline::transaction();
    archive_job_commands(backend, tx, job, JobStatus::Pending, json);
    auto committed = conn.run_pipeline(tx);
    if (committed) return std::optional<Job>(std::move(job));  // EXEC ended the WATCH
    // An abort falls through to the next round, which watches and reads anew; if the other writer
    // took the job out of Pending, that round ends with nullopt.
    if (committed.error().kind != RedisErrorKind::Aborted) return std::unexpected(CoreError(committed.error()));
  }
  // Giving up is not an error: the caller gets the same nullopt as for a job no longer Pending,
  // though this one may still be Pending.
  logf(LogLevel::Warn, kLogTarget, "job {} changed under {} guarded archives in a row; left for the next pass", job_id,
       kGuardedArchiveTries);
  return std::optional<Job>();
}

}  // namespace tarvok

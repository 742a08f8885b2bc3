/*
 * Cancels a Pending job and the Pending jobs waiting on it in one commit. A walk over the
 * dependents sets, breadth first, watches each key before reading it and builds the cancelled
 * documents in memory. One transaction then archives them all; if a watched key changed, EXEC
 * aborts and the walk starts again from the first job. All steps share one connection, because a
 * WATCH belongs to the connection that issued it.
 */
#include "storage/redis/closing.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "storage/records.hpp"
#include "storage/redis/backend_constants.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/replies.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

using redis_backend::kLogTarget;
// A job re-written this often between our reads and our EXEC is left for the next pass.
constexpr int kCloseTries = 8;

// Drops the watches when no EXEC will follow, since they would otherwise stay on the connection
// and could abort a later transaction.
void unwatch_quietly(RedisConnection& conn) {
  if (auto unwatched = conn.run_command(RedisCommand{"UNWATCH"}); !unwatched) {
    logf(LogLevel::Debug, kLogTarget, "redis UNWATCH after a guarded close: {}", unwatched.error().display());
  }
}

Job cancelled(Job job, std::string reason, std::int64_t now) {
  job.status = JobStatus::Cancelled;
  job.completed_at = now;
  job.error = std::move(reason);
  return job;
}

// WATCHes and reads the job and, transitively, its Pending dependents; the closed forms, the job
// first, or empty when the job is not Pending.
Result<std::vector<Job>> read_closing_set(const RedisBackend& backend, RedisConnection& conn, std::string_view job_id,
                                          std::string_view reason, std::int64_t now) {
  // WATCH comes before the read: a change falling between a read and a later WATCH would go
  // unnoticed.
  TRY(conn.run_command(RedisCommand{"WATCH", redis_key(backend, {"job", job_id})}));
  auto job = TRY(redis_load_job_doc(backend, conn, job_id));
  std::vector<Job> closing;
  if (!job || job->status != JobStatus::Pending) return closing;
  closing.push_back(cancelled(std::move(*job), std::string(reason), now));
  std::unordered_set<std::string> seen{std::string(job_id)};
  // The loop uses an index and copies the parent id because push_back may relocate the elements.
  // If B waits for A and D for B, the list grows A, B, D, and D's reason names B.
  for (std::size_t next = 0; next < closing.size(); ++next) {
    const std::string parent = closing[next].id;
    const std::string dependents_key = redis_key(backend, {"job", parent, "dependents"});
    TRY(conn.run_command(RedisCommand{"WATCH", dependents_key}));
    auto ids = TRY(redis_reply_texts(TRY(conn.run_command(RedisCommand{"SMEMBERS", dependents_key})), "SMEMBERS"));
    for (const std::string& id : ids) {
      // A job reached through two parents is closed once, under the parent met first; a cycle ends
      // here too.
      if (!seen.insert(id).second) continue;
      TRY(conn.run_command(RedisCommand{"WATCH", redis_key(backend, {"job", id})}));
      auto dependent = TRY(redis_load_job_doc(backend, conn, id));
      // Such a dependent is left alone and not followed further, but its key stays watched.
      if (!dependent || dependent->status != JobStatus::Pending) continue;
      closing.push_back(cancelled(std::move(*dependent), fmt::format("{}: {}", kDependencyCancelled, parent), now));
    }
  }
  return closing;
}

}  // namespace

Result<std::vector<Job>> redis_close_pending_job(const RedisBackend& backend, RedisConnection& conn,
                                                 std::string_view job_id, std::string_view reason, std::int64_t now,
                                                 const std::function<void()>& before_exec) {
  for (int attempt = 0; attempt < kCloseTries; ++attempt) {
    auto closing = read_closing_set(backend, conn, job_id, reason, now);
    if (!closing || closing->empty()) {
      unwatch_quietly(conn);
      return closing;
    }
    if (before_exec) before_exec();
    RedisPipeline tx = RedisPipeline::transaction();
    for (const Job& job : *closing) archive_job_commands(backend, tx, job, JobStatus::Pending, encode_job_json(job));
    auto committed = conn.run_pipeline(tx);
    if (committed) return closing;  // EXEC ended the WATCH
    // Only an aborted EXEC is retried; any other error goes to the caller.
    if (committed.error().kind != RedisErrorKind::Aborted) return std::unexpected(CoreError(committed.error()));
  }
  logf(LogLevel::Warn, kLogTarget,
       "job {} or a dependent changed under {} guarded closes in a row; left for the next pass", job_id, kCloseTries);
  return std::vector<Job>();
}

}  // namespace tarvok

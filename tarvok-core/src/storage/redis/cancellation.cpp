/*
 * Plans cancellations as watched transactions. Each plan watches its keys, reads them on the
 * connection, and gathers its writes in a separate pipeline that is sent once the plan is
 * complete. The cascade adds to the caller's pipeline, so a job and its dependents close in the
 * same commit. Cancelling acts on Pending jobs and requesting on Running ones, while finishing a
 * request takes the job in whatever state it is.
 */
#include "storage/redis/cancellation.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "storage/records.hpp"
#include "storage/redis/exec_claims.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

Result<std::vector<std::string>> member_texts(const RedisReply& reply, std::string_view command) {
  if (reply.kind != RedisReplyKind::Array) {
    return std::unexpected(core_error::Redis{fmt::format("{} answered an unexpected reply", command)});
  }
  std::vector<std::string> texts;
  texts.reserve(reply.elements.size());
  for (const RedisReply& element : reply.elements) {
    if (element.as_text() == nullptr) {
      return std::unexpected(core_error::Redis{fmt::format("{} answered an unexpected reply", command)});
    }
    texts.push_back(element.text);
  }
  return texts;
}

// Without a wanted namespace each job matches; with one, a job that has no namespace does not.
bool in_namespace(const Job& job, const std::optional<std::string>& ns) {
  return !ns || job.namespace_ == ns;
}

Job closed_as_cancelled(Job job, std::int64_t now, std::optional<std::string> error) {
  job.status = JobStatus::Cancelled;
  job.completed_at = now;
  // Without a new error the job keeps the one it already carried.
  if (error) job.error = std::move(error);
  return job;
}

}  // namespace

Result<std::vector<Job>> redis_cascade_commands(const RedisBackend& backend, RedisConnection& conn, RedisPipeline& tx,
                                                const std::string& root_id, std::string_view reason,
                                                const std::optional<std::string>& ns, std::int64_t now) {
  std::vector<std::string> walk{root_id};
  std::set<std::string, std::less<>> seen{root_id};
  // `walk` is both the queue and the result, and it grows inside the loop, hence the index instead
  // of iterators. If A has dependents B and C, and both have D, it becomes A, B, C, D: the second
  // insert of D into `seen` fails.
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const std::string key = redis_key(backend, {"job", walk[i], "dependents"});
    // The watch must come before the read; a dependent added between a read and a later watch
    // would go unnoticed and be left waiting.
    TRY(redis_watch(conn, {key}));
    auto members = TRY(conn.run_command(RedisCommand{"SMEMBERS", key}));
    for (std::string& id : TRY(member_texts(members, "SMEMBERS"))) {
      if (seen.insert(id).second) walk.push_back(std::move(id));
    }
  }
  std::vector<Job> closed;
  // Just the root means there are no dependents, and MGET without keys would be an error.
  if (walk.size() == 1) return closed;
  // The root is left out because the caller archives it with its own status and error.
  const std::vector<std::string> reached(walk.begin() + 1, walk.end());
  const std::vector<std::string> keys = job_key_list(backend.key_prefix, reached);
  TRY(redis_watch(conn, keys));
  RedisCommand mget{"MGET"};
  for (const std::string& key : keys) mget.arg(key);
  auto docs = TRY(conn.run_command(mget));
  // MGET answers one element per key, with nil for a missing one, so another count means the reply
  // cannot be trusted to cover the keys asked for.
  if (docs.kind != RedisReplyKind::Array || docs.elements.size() != keys.size()) {
    return std::unexpected(core_error::Redis{"MGET answered an unexpected reply"});
  }
  // Decode every document first, so one that does not decode fails before anything is planned.
  std::vector<Job> live;
  for (const RedisReply& doc : docs.elements) {
    if (doc.as_text() == nullptr) continue;  // archived already, or purged
    live.push_back(TRY(decode_job(doc.text)));
  }
  const std::string error = fmt::format("{}: {}", reason, root_id);
  for (Job& job : live) {
    // Skipping a job here does not cut off the jobs behind it: the walk has already followed its
    // edges, so a Pending job behind a Running one is still closed.
    if (job.status != JobStatus::Pending || !in_namespace(job, ns)) continue;
    Job done = closed_as_cancelled(std::move(job), now, error);
    archive_job_commands(backend, tx, done, JobStatus::Pending, encode_job_json(done));
    closed.push_back(std::move(done));
  }
  return closed;
}

Result<CancelledJobs> redis_cancel_job(const RedisBackend& backend, const std::string& job_id,
                                       const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string key = redis_key(backend, {"job", job_id});
  CancelledJobs closed;
  const bool committed = TRY(redis_commit_watched(conn, "cancelled job", [&]() -> Result<std::optional<RedisPipeline>> {
    // The result lives outside the plan, so it is reset here; if the plan runs again, jobs from an
    // abandoned attempt must not remain in it.
    closed = CancelledJobs{};
    const std::int64_t now = now_ms();
    TRY(redis_watch(conn, {key}));
    auto live = TRY(redis_load_job_doc(backend, conn, job_id));
    if (!live || live->status != JobStatus::Pending || !in_namespace(*live, ns)) return std::nullopt;
    Job job = closed_as_cancelled(std::move(*live), now, std::nullopt);
    RedisPipeline tx = RedisPipeline::transaction();
    archive_job_commands(backend, tx, job, JobStatus::Pending, encode_job_json(job));
    // The cascade can still read at this point because `tx` is only being filled; inside an open
    // MULTI the server would queue the reads instead of answering them.
    closed.dependents = TRY(redis_cascade_commands(backend, conn, tx, job_id, kDependencyCancelled, ns, now));
    closed.cancelled.push_back(std::move(job));
    return std::optional<RedisPipeline>(std::move(tx));
  }));
  // `closed` may describe a plan that did not commit, so it is not returned in that case.
  if (!committed) return CancelledJobs{};
  return closed;
}

Result<bool> redis_request_cancel(const RedisBackend& backend, const std::string& job_id,
                                  const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string key = redis_key(backend, {"job", job_id});
  return redis_commit_watched(conn, "cancel-requested job", [&]() -> Result<std::optional<RedisPipeline>> {
    TRY(redis_watch(conn, {key}));
    auto live = TRY(redis_load_job_doc(backend, conn, job_id));
    if (!live || live->status != JobStatus::Running || !in_namespace(*live, ns)) return std::nullopt;
    live->cancel_requested = true;
    RedisPipeline tx = RedisPipeline::transaction();
    // The whole document is written back, so the watch taken before the load matters: without it,
    // a change made in between would be overwritten.
    tx.add_ignored(RedisCommand{"SET", key, encode_job_json(*live)});
    tx.add_ignored(RedisCommand{"SADD", redis_key(backend, {"jobs:cancel_requested"}), job_id});
    return std::optional<RedisPipeline>(std::move(tx));
  });
}

Result<bool> redis_is_cancel_requested(const RedisBackend& backend, const std::string& job_id,
                                       const std::optional<std::string>& ns) {
  // The set holds bare ids, so the namespace has to be checked through the job itself; without a
  // wanted namespace that lookup is skipped.
  if (ns && !TRY(redis_get_job(backend, job_id, ns))) return false;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto member = TRY(conn.run_command(RedisCommand{"SISMEMBER", redis_key(backend, {"jobs:cancel_requested"}), job_id}));
  return member.as_integer().value_or(0) == 1;
}

Result<std::vector<Job>> redis_finish_requested_cancel(const RedisBackend& backend, const std::string& job_id,
                                                       const std::optional<std::string>& ns,
                                                       const std::optional<ClaimIdentity>& identity) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::vector<Job> dependents;
  TRY(redis_commit_watched(conn, "cancelled job", [&]() -> Result<std::optional<RedisPipeline>> {
    dependents.clear();
    const std::int64_t now = now_ms();
    WatchedJobs read = TRY(redis_watch_jobs(backend, conn, {job_id}, identity.has_value()));
    std::optional<Job>& live = read.jobs.front();
    // This check precedes the test for a missing job, so a caller with an identity gets ClaimLost,
    // not JobNotFound, when the job is gone.
    if (identity) TRY(redis_check_identity(live, read.claims.front(), *identity));
    // Nothing to settle is not a success: the caller meant to close a job that is not there.
    if (!live) return std::unexpected(core_error::JobNotFound{job_id});
    if (!in_namespace(*live, ns)) return std::nullopt;
    // Taken before the job is moved from and its status overwritten; the archive commands need the
    // status it is leaving.
    const JobStatus previous = live->status;
    const Job job = closed_as_cancelled(std::move(*live), now, std::string(kCancelledByRequest));
    RedisPipeline tx = RedisPipeline::transaction();
    archive_job_commands(backend, tx, job, previous, encode_job_json(job));
    tx.add_ignored(RedisCommand{"SREM", redis_key(backend, {"jobs:cancel_requested"}), job_id});
    // The cascade is limited to the job's own namespace rather than the caller's `ns`. For a job
    // without one, dependents of any namespace match.
    dependents = TRY(redis_cascade_commands(backend, conn, tx, job_id, kDependencyCancelled, job.namespace_, now));
    return std::optional<RedisPipeline>(std::move(tx));
  }));
  return dependents;
}

}  // namespace tarvok

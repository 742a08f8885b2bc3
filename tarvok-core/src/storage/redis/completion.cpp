/*
 * Settles Running jobs as Complete, singly or as a batch, and reads or clears the records around
 * them. Both completion calls go through complete_items, which checks claims and documents under
 * WATCH, builds one transaction and commits it. Up to that commit an error means nothing was
 * written; after it, failures are logged or leave a breaker out, because the jobs are already
 * settled. Unique keys are released and waiting queues woken last, on the same connection.
 */
#include "storage/redis/completion.hpp"

#include <map>
#include <set>
#include <span>
#include <utility>

#include "storage/redis/backend_constants.hpp"
#include "storage/redis/exec_claims.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/metrics.hpp"
#include "storage/redis/push.hpp"
#include "storage/redis/records.hpp"
#include "storage/redis/small_stores.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

using redis_backend::kLogTarget;
constexpr std::string_view kWakeTarget = "tarvok_core::storage::redis_backend::jobs::dependents_wake";

// Turns a set reply into ids. One element that is not text refuses the whole reply instead of
// giving a shortened list; an empty array, which Redis answers for a missing set, gives an empty
// list.
Result<std::vector<std::string>> completion_ids_of(const RedisReply& reply) {
  if (reply.kind != RedisReplyKind::Array) {
    return std::unexpected(core_error::Redis{"a set read answered an unexpected reply"});
  }
  std::vector<std::string> ids;
  ids.reserve(reply.elements.size());
  for (const RedisReply& element : reply.elements) {
    if (element.as_text() == nullptr)
      return std::unexpected(core_error::Redis{"a set read answered an unexpected reply"});
    ids.push_back(element.text);
  }
  return ids;
}

// The completed form of a job that must be Running.
Result<Job> completed(Job job, const std::optional<Bytes>& result, std::int64_t now) {
  if (job.status != JobStatus::Running) return std::unexpected(core_error::JobNotFound{job.id});
  job.status = JobStatus::Complete;
  job.completed_at = now;
  job.result = result;
  return job;
}

// The delete is conditional on the key still holding this job's id, so a key since taken by
// another job is kept. A failure is only logged, as the job is already Complete.
void release_unique_key(const RedisBackend& backend, RedisConnection& conn, const Job& job) {
  if (!job.unique_key) return;
  if (auto released = redis_delete_if_equals(backend, conn, job.namespace_, *job.unique_key, job.id); !released) {
    logf(LogLevel::Warn, kLogTarget, "releasing the unique key of completed job {} failed: {}", job.id,
         released.error().display());
  }
}

// One PUBLISH per (namespace, queue) of the pending dependents, with their earliest due time.
void wake_dependents(const RedisBackend& backend, RedisConnection& conn, const std::vector<std::string>& dependents) {
  // MGET without keys is an error in Redis, so an empty list stops here.
  if (dependents.empty()) return;
  RedisCommand mget{"MGET"};
  for (const std::string& key : job_key_list(backend.key_prefix, dependents)) mget.arg(key);
  auto docs = conn.run_command(mget);
  if (!docs) {
    logf(LogLevel::Warn, kWakeTarget, "push-dispatch: reading dependents to wake failed: {}", docs.error().display());
    return;
  }
  std::map<QueueChannel, std::int64_t> earliest;
  for (const RedisReply& doc : docs->elements) {
    if (doc.as_text() == nullptr) continue;  // archived or deleted meanwhile
    auto job = decode_job(doc.text);
    if (!job) {
      logf(LogLevel::Warn, kWakeTarget, "push-dispatch: undecodable dependent skipped for wake: {}",
           CoreError(std::move(job.error())).display());
      continue;
    }
    // Only the status is checked, not whether the dependent's other dependencies are Complete; a
    // wake may therefore announce a job that the claim still has to pass over.
    if (job->status != JobStatus::Pending) continue;
    // Dependents of one queue due at 900, 500 and 700 leave a single entry: 900 is inserted, 500
    // replaces it and 700 changes nothing, so one PUBLISH carries 500.
    auto [at, fresh] = earliest.try_emplace(QueueChannel{job->namespace_, job->queue}, job->scheduled_at);
    if (!fresh && job->scheduled_at < at->second) at->second = job->scheduled_at;
  }
  if (earliest.empty()) return;
  RedisPipeline wakes;
  for (const auto& [channel, at] : earliest) {
    wakes.add_ignored(
        RedisCommand{"PUBLISH", notify_channel_key(backend.key_prefix, channel.namespace_, channel.queue)}.arg(at));
  }
  if (auto sent = log_wake_publish_refused(backend, wakes, conn); !sent) {
    logf(LogLevel::Warn, kWakeTarget, "push-dispatch: dependent wake PUBLISH failed: {}", sent.error().display());
  }
}

// With a namespace, a job not found in it gives an empty list, the same answer as a job without
// entries. Without one, the set is read directly and the job's existence is not checked.
Result<std::vector<std::string>> dependency_set(const RedisBackend& backend, const std::string& job_id,
                                                const std::optional<std::string>& ns, std::string_view which) {
  if (ns && !TRY(redis_get_job(backend, job_id, ns))) return std::vector<std::string>();
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  return completion_ids_of(TRY(conn.run_command(RedisCommand{"SMEMBERS", redis_key(backend, {"job", job_id, which})})));
}

// Completes every item or none in one watched commit: the documents (and, with identities, the
// claims) are read under WATCH in one exchange; a lost identity is ClaimLost and an item that is
// not a Running job of the namespace JobNotFound, nothing written. Every archive move, dependents
// read and, for a batch, success metric and read of the items' breakers go in one MULTI/EXEC; the
// unique releases and wakes follow it.
Result<SettleBreakers> complete_items(const RedisBackend& backend, const std::vector<BatchCompletion>& items,
                                      const std::optional<std::string>& ns, std::span<const ClaimIdentity> identities,
                                      bool batch) {
  // An empty batch must stop here: SUNION needs at least one key, and items.front() is used below.
  if (items.empty()) return SettleBreakers{};
  std::vector<std::string> ids;
  ids.reserve(items.size() + identities.size());
  std::map<std::string, std::size_t, std::less<>> position;
  // Gives each distinct id one slot, in order of first mention. Items a, b with identities b, c
  // give ids a, b, c at positions 0, 1, 2, and the replies are later looked up by these positions.
  const auto read_id = [&](const std::string& id) {
    if (position.try_emplace(id, ids.size()).second) ids.push_back(id);
  };
  for (const BatchCompletion& item : items) read_id(item.job_id);
  for (const ClaimIdentity& identity : identities) read_id(identity.job_id);
  // The set's sorted order fixes both the breaker keys in the MGET and the pairing of its replies;
  // the views point into items, which outlives them.
  std::set<std::string_view> tasks;
  for (const BatchCompletion& item : items) tasks.insert(item.task_name);
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::vector<Job> jobs;
  auto replies =
      TRY(redis_commit_watched_replies(conn, "completed jobs", [&]() -> Result<std::optional<RedisPipeline>> {
        WatchedJobs read = TRY(redis_watch_jobs(backend, conn, ids, !identities.empty()));
        // Identities are checked before any document is moved out of read.jobs below, and a lost
        // claim is thus reported ahead of a job that is not Running.
        for (const ClaimIdentity& identity : identities) {
          const std::size_t at = position.find(identity.job_id)->second;
          TRY(redis_check_identity(read.jobs[at], read.claims[at], identity));
        }
        const std::int64_t now = now_ms();
        // Emptied on each run of this builder, so that a repeated run does not keep jobs from an
        // earlier attempt.
        jobs.clear();
        jobs.reserve(items.size());
        // The writes of the whole batch share one command per key, and one SUNION reads every
        // dependent, so the transaction's length does not grow with the batch.
        RedisCommandGroups writes;
        RedisCommand dependents_of{"SUNION"};
        // A job given twice is refused like a job that is not Running: it can settle only once.
        std::set<std::string_view> settled;
        for (const BatchCompletion& item : items) {
          std::optional<Job>& live = read.jobs[position.find(item.job_id)->second];
          // The insert into settled comes last in the condition, so it runs only for a live job of
          // the right namespace. It also keeps a second mention from reaching a document already
          // moved from.
          if (!live || (ns && live->namespace_ != ns) || !settled.insert(item.job_id).second) {
            return std::unexpected(core_error::JobNotFound{item.job_id});
          }
          // Each live document is read once here (a second mention was refused above): moved, not copied.
          jobs.push_back(TRY(completed(std::move(*live), item.result, now)));
          const Job& job = jobs.back();
          archive_job_commands(backend, writes, job, JobStatus::Running, encode_job_json(job));
          dependents_of.arg(redis_key(backend, {"job", job.id, "dependents"}));
          if (batch) {
            metric_commands(backend, writes, item.task_name, job.id, item.wall_time_ns, 0, true, job.namespace_);
          }
        }
        RedisPipeline tx = RedisPipeline::transaction();
        std::move(writes).append_to(tx);
        // The code after the commit takes the first reply as this SUNION and the second as the
        // MGET, so the two must stay in this order.
        tx.add(std::move(dependents_of));
        if (batch) {
          RedisCommand read_breakers{"MGET"};
          for (std::string_view task : tasks) read_breakers.arg(breaker_key(backend.key_prefix, task));
          tx.add(std::move(read_breakers));
        }
        return std::optional<RedisPipeline>(std::move(tx));
      }));
  if (!replies) return std::unexpected(core_error::JobNotFound{items.front().job_id});
  std::vector<std::string> dependents;
  // The jobs are already committed, so an unreadable reply costs only the wakes; returning an
  // error would report a settled batch as failed.
  if (auto found = completion_ids_of(replies->front()); found) {
    dependents = std::move(*found);
  } else {
    logf(LogLevel::Warn, kWakeTarget, "push-dispatch: reading dependents to wake failed: {}", found.error().display());
  }
  // The settle has committed: a breaker reply that does not read leaves that task out, and the
  // caller reads its breaker alone.
  SettleBreakers breakers;
  // The loop advances one reply per task without a bounds check, so the counts must match first.
  if (batch && replies->size() > 1 && (*replies)[1].kind == RedisReplyKind::Array &&
      (*replies)[1].elements.size() == tasks.size()) {
    auto reply = (*replies)[1].elements.begin();
    for (std::string_view task : tasks) {
      if (auto state = redis_breaker_of_reply(*reply++); state) breakers.emplace(task, std::move(*state));
    }
  }
  // Releasing after the commit means a refused completion leaves the unique keys in place.
  for (const Job& job : jobs) release_unique_key(backend, conn, job);
  wake_dependents(backend, conn, dependents);
  return breakers;
}

}  // namespace

Result<void> redis_complete_job(const RedisBackend& backend, const std::string& job_id,
                                const std::optional<Bytes>& result, const std::optional<std::string>& ns,
                                const std::optional<ClaimIdentity>& identity) {
  // The empty task name and zero wall time are placeholders: with batch false, neither metrics nor
  // breakers are touched.
  const std::vector<BatchCompletion> items{BatchCompletion{job_id, {}, result, 0}};
  TRY(complete_items(backend, items, ns, identity ? std::span(&*identity, 1) : std::span<const ClaimIdentity>(),
                     false));
  return {};
}

Result<SettleBreakers> redis_complete_batch(const RedisBackend& backend, const std::vector<BatchCompletion>& items,
                                            const std::optional<std::string>& ns,
                                            std::span<const ClaimIdentity> identities) {
  return complete_items(backend, items, ns, identities, true);
}

Result<std::vector<std::string>> redis_get_dependents(const RedisBackend& backend, const std::string& job_id,
                                                      const std::optional<std::string>& ns) {
  return dependency_set(backend, job_id, ns, "dependents");
}

Result<std::vector<std::string>> redis_get_dependencies(const RedisBackend& backend, const std::string& job_id,
                                                        const std::optional<std::string>& ns) {
  return dependency_set(backend, job_id, ns, "depends_on");
}

// Removes the claim and its entry in the time index together, so the index does not keep naming a
// claim that is gone. Both commands do nothing when the entry is absent, so a repeated call is
// harmless; a job not found in the given namespace is left untouched and still counts as success.
Result<void> redis_clear_execution_claim(const RedisBackend& backend, const std::string& job_id,
                                         const std::optional<std::string>& ns) {
  if (ns && !TRY(redis_get_job(backend, job_id, ns))) return {};
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  RedisPipeline pipeline;
  pipeline.add_ignored(RedisCommand{"DEL", redis_key(backend, {"exec_claim", job_id})});
  pipeline.add_ignored(RedisCommand{"ZREM", redis_key(backend, {"exec_claims:by_time"}), job_id});
  TRY(conn.run_pipeline(pipeline));
  return {};
}

}  // namespace tarvok

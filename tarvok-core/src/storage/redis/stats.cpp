/*
 * Answers job-count questions by intersecting Redis index sets and, where a namespace is given,
 * mostly by adding up job documents on top. Each public function takes one pooled connection and
 * passes it down to the helpers, which do not take their own. Pending and running counts start
 * from the jobs:* sets and finished ones from the archived:* sets. For namespace statistics the
 * archived counts are fetched first and the live documents are then added to the same QueueStats.
 * A failed command or unexpected reply leaves through TRY, so a caller gets an error instead of
 * partly filled counts.
 */
#include "storage/redis/stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "storage/redis/archive_index.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/listings.hpp"
#include "storage/redis/replies.hpp"
#include "storage/redis/retention.hpp"

namespace tarvok {

namespace {

// The key ends in the numeric status code, not the status name, so the codes are part of the
// stored layout: changing one would point every count at a different set.
std::string status_set(const RedisBackend& backend, std::string_view family, JobStatus status) {
  return redis_key(backend, {family, fmt::format("{}", job_status_code(status))});
}

// The "2" tells SINTERCARD how many keys follow and must change with them. A missing key acts as
// an empty set, so an unknown queue or task counts 0 and is no error.
Result<std::int64_t> count_in_both(RedisConnection& conn, const std::string& set_key, const std::string& status_key) {
  return redis_reply_count(TRY(conn.run_command(RedisCommand{"SINTERCARD", "2", set_key, status_key})), "SINTERCARD");
}

// The first set may be a queue, task or namespace index, as long as it is a plain set of live job
// ids. Only the sets are consulted, so the answer is as current as they are.
Result<std::int64_t> count_live_in_status(const RedisBackend& backend, RedisConnection& conn,
                                          const std::string& set_key, JobStatus status) {
  return count_in_both(conn, set_key, status_set(backend, "jobs:status", status));
}

// Expects an archived index as the first set, since its ids are matched against the archived
// status sets.
Result<std::int64_t> count_archived_in_status(const RedisBackend& backend, RedisConnection& conn,
                                              const std::string& set_key, JobStatus status) {
  return count_in_both(conn, set_key, status_set(backend, "archived:status", status));
}

// Returns a reference so that callers can increment or add in place, which keeps the mapping from
// status to field in one spot. Cancelled leaves the switch and shares the final return, which also
// gives a value outside the enum a defined result.
std::int64_t& counter(QueueStats& stats, JobStatus status) {
  switch (status) {
    case JobStatus::Pending:
      return stats.pending;
    case JobStatus::Running:
      return stats.running;
    case JobStatus::Complete:
      return stats.completed;
    case JobStatus::Failed:
      return stats.failed;
    case JobStatus::Dead:
      return stats.dead;
    case JobStatus::Cancelled:
      break;
  }
  return stats.cancelled;
}

// Pending and running come from the live sets. The four finished counts have two sources:
// ready-made indexed counts when there are any, otherwise one intersection for each status.
Result<QueueStats> queue_stats(const RedisBackend& backend, RedisConnection& conn, const std::string& queue) {
  const std::string live = redis_key(backend, {"jobs:by_queue", queue});
  const std::string archived = redis_key(backend, {"archived:by_queue", queue});
  QueueStats stats;
  stats.pending = TRY(count_live_in_status(backend, conn, live, JobStatus::Pending));
  stats.running = TRY(count_live_in_status(backend, conn, live, JobStatus::Running));
  // An empty optional is not a failure; it only means the indexed counts cannot be used and the
  // intersections below must answer. A real error has already returned through TRY.
  if (const auto indexed = TRY(redis_indexed_archived_queue_counts(backend, conn, queue))) {
    // The slots are read by position: complete, failed, dead, cancelled. The producer of the array
    // must keep this order, because nothing here could detect a swap.
    stats.completed = (*indexed)[0];
    stats.failed = (*indexed)[1];
    stats.dead = (*indexed)[2];
    stats.cancelled = (*indexed)[3];
    return stats;
  }
  stats.completed = TRY(count_archived_in_status(backend, conn, archived, JobStatus::Complete));
  stats.failed = TRY(count_archived_in_status(backend, conn, archived, JobStatus::Failed));
  stats.dead = TRY(count_archived_in_status(backend, conn, archived, JobStatus::Dead));
  stats.cancelled = TRY(count_archived_in_status(backend, conn, archived, JobStatus::Cancelled));
  return stats;
}

// The namespace's live jobs (of `queue` when given), in listed form: the ids of jobs:by_ns:<seg>
// (intersected with jobs:by_queue:<q>) and their documents, whose status and queue decide.
Result<std::vector<Job>> namespace_live_jobs(const RedisBackend& backend, RedisConnection& conn, const std::string& ns,
                                             const std::optional<std::string>& queue) {
  const std::string live = namespace_index_key(backend.key_prefix, ns);
  RedisCommand members = queue ? RedisCommand{"SINTER", live, redis_key(backend, {"jobs:by_queue", *queue})}
                               : RedisCommand{"SMEMBERS", live};
  // The command name passed along has to follow the same condition as the command itself, so that
  // it names the command that was really sent.
  auto ids = TRY(redis_reply_texts(TRY(conn.run_command(members)), queue ? "SINTER" : "SMEMBERS"));
  std::vector<Job> jobs = TRY(redis_load_listed_jobs(backend, conn, ids));
  // The ids and the documents come from separate commands, so a job can change in between. An id
  // listed under queue a whose document now says queue b is dropped here.
  std::erase_if(jobs, [&](const Job& job) { return job.namespace_ != ns || (queue && job.queue != *queue); });
  return jobs;
}

// Serves both as the order in which commands are queued and as the key for reading replies back,
// so its length is also the stride. A status missing from it would be left out of the archived
// namespace counts.
constexpr std::array<JobStatus, 6> kEveryStatus{JobStatus::Pending, JobStatus::Running, JobStatus::Complete,
                                                JobStatus::Failed,  JobStatus::Dead,    JobStatus::Cancelled};

// The namespace's archived counts of each queue in `queues`, every status, counted on the server:
// archived:by_ns:<seg> intersected with archived:by_queue:<q> and archived:status:<n>, each set
// written with the document in one archive move. Queues without an archived job of the namespace
// are left out; so is everything when the namespace has none.
Result<std::unordered_map<std::string, QueueStats>> namespace_archived_counts(const RedisBackend& backend,
                                                                              RedisConnection& conn,
                                                                              const std::string& ns,
                                                                              const std::vector<std::string>& queues) {
  std::unordered_map<std::string, QueueStats> by_queue;
  // Must run before the ZCARD below: on a keyspace whose index is not filled yet, that command
  // would answer 0 and the function would return an empty map despite archived jobs.
  TRY(redis_fill_archived_namespace_index(backend, conn));
  const std::string archived = archived_namespace_key(backend.key_prefix, ns);
  // Leaves early when there is nothing to ask, which avoids an empty pipeline and, for a namespace
  // without history, six commands for each queue.
  if (queues.empty() || TRY(redis_reply_count(TRY(conn.run_command(RedisCommand{"ZCARD", archived})), "ZCARD")) == 0) {
    return by_queue;
  }
  RedisPipeline counts;
  for (const std::string& queue : queues) {
    for (const JobStatus status : kEveryStatus) {
      // The namespace index is a sorted set while the queue and status indexes are plain sets.
      // ZINTERCARD accepts the mix; SINTERCARD would reject the sorted set with a type error.
      counts.add(RedisCommand{"ZINTERCARD", "3", archived, redis_key(backend, {"archived:by_queue", queue}),
                              status_set(backend, "archived:status", status)});
    }
  }
  auto replies = TRY(conn.run_pipeline(counts));
  // Replies form one flat list in the order the commands were added, six to a queue. The Failed
  // count (s = 3) of the third queue (q = 2) is therefore at 2 * 6 + 3 = 15.
  for (std::size_t q = 0; q < queues.size(); ++q) {
    QueueStats stats;
    std::int64_t total = 0;
    for (std::size_t s = 0; s < kEveryStatus.size(); ++s) {
      const std::int64_t n = TRY(redis_reply_count(replies[q * kEveryStatus.size() + s], "ZINTERCARD"));
      counter(stats, kEveryStatus[s]) += n;
      total += n;
    }
    // The sum decides whether the queue appears, so one with six zero counts adds no entry that
    // callers could take for history.
    if (total > 0) by_queue.emplace(queues[q], stats);
  }
  return by_queue;
}

// The namespace's archived counts of every status (not split by queue), as namespace_archived_counts.
Result<QueueStats> namespace_archived_totals(const RedisBackend& backend, RedisConnection& conn,
                                             const std::string& ns) {
  QueueStats stats;
  // Needed here for the same reason as in the per-queue variant: an unfilled index would make
  // every intersection 0.
  TRY(redis_fill_archived_namespace_index(backend, conn));
  const std::string archived = archived_namespace_key(backend.key_prefix, ns);
  RedisPipeline counts;
  for (const JobStatus status : kEveryStatus) {
    // Two keys instead of three, because no queue narrows the result. An empty namespace gives
    // zero counts, not a missing result.
    counts.add(RedisCommand{"ZINTERCARD", "2", archived, status_set(backend, "archived:status", status)});
  }
  auto replies = TRY(conn.run_pipeline(counts));
  for (std::size_t s = 0; s < kEveryStatus.size(); ++s) {
    counter(stats, kEveryStatus[s]) += TRY(redis_reply_count(replies[s], "ZINTERCARD"));
  }
  return stats;
}

// SCARD answers 0 for a key that does not exist, so a status no job has ever had needs no special
// case.
Result<std::int64_t> cardinality(RedisConnection& conn, const std::string& key) {
  return redis_reply_count(TRY(conn.run_command(RedisCommand{"SCARD", key})), "SCARD");
}

}  // namespace

Result<QueueStats> redis_stats(const RedisBackend& backend, const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  QueueStats stats;
  if (ns) {
    stats = TRY(namespace_archived_totals(backend, conn, *ns));
    // Each live job is counted under the status in its document, whatever that is, so a finished
    // status found here adds to the archived count already in stats.
    for (const Job& job : TRY(namespace_live_jobs(backend, conn, *ns, std::nullopt))) ++counter(stats, job.status);
    return stats;
  }
  // The live sets supply only pending and running and the archived sets only the finished
  // statuses. Each line is its own round trip, so the six numbers can belong to slightly different
  // moments.
  stats.pending = TRY(cardinality(conn, status_set(backend, "jobs:status", JobStatus::Pending)));
  stats.running = TRY(cardinality(conn, status_set(backend, "jobs:status", JobStatus::Running)));
  stats.completed = TRY(cardinality(conn, status_set(backend, "archived:status", JobStatus::Complete)));
  stats.failed = TRY(cardinality(conn, status_set(backend, "archived:status", JobStatus::Failed)));
  stats.dead = TRY(cardinality(conn, status_set(backend, "archived:status", JobStatus::Dead)));
  stats.cancelled = TRY(cardinality(conn, status_set(backend, "archived:status", JobStatus::Cancelled)));
  return stats;
}

Result<QueueStats> redis_stats_by_queue(const RedisBackend& backend, const std::string& queue,
                                        const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  if (!ns) return queue_stats(backend, conn, queue);
  auto archived = TRY(namespace_archived_counts(backend, conn, *ns, {queue}));
  // Only one queue was asked for, so the map holds at most one entry and begin() is that queue. An
  // empty map means no archived job, and counting starts from a default QueueStats.
  QueueStats stats = archived.empty() ? QueueStats{} : archived.begin()->second;
  for (const Job& job : TRY(namespace_live_jobs(backend, conn, *ns, queue))) ++counter(stats, job.status);
  return stats;
}

Result<std::unordered_map<std::string, QueueStats>> redis_stats_all_queues(const RedisBackend& backend,
                                                                           const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::unordered_map<std::string, QueueStats> by_queue;
  if (ns) {
    // The known names limit only the archived part, since the intersections need a queue name to
    // build their keys.
    by_queue = TRY(namespace_archived_counts(backend, conn, *ns, TRY(redis_known_queue_names(backend, conn))));
    for (const Job& job : TRY(namespace_live_jobs(backend, conn, *ns, std::nullopt))) {
      // operator[] creates the entry when a queue has live jobs but no archived ones, so such
      // queues are reported too, even if the list of known names lacks them.
      ++counter(by_queue[job.queue], job.status);
    }
    return by_queue;
  }
  // A known name is reported while one of its index sets exists, as a walk of the keyspace finds it.
  std::vector<std::string> names = TRY(redis_known_queue_names(backend, conn));
  std::sort(names.begin(), names.end());
  RedisPipeline present;
  for (const std::string& name : names) {
    // EXISTS with two keys answers how many of them exist: 0, 1 or 2. Redis removes a set when its
    // last member leaves, so 0 means the queue has neither live nor archived jobs.
    present.add(RedisCommand{"EXISTS", redis_key(backend, {"jobs:by_queue", name}),
                             redis_key(backend, {"archived:by_queue", name})});
  }
  std::vector<std::string> queues;
  if (!names.empty()) {
    auto replies = TRY(conn.run_pipeline(present));
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The name is moved out, so names must not be read after this loop; its size stays valid for
      // the loop condition.
      if (TRY(redis_reply_count(replies[i], "EXISTS")) > 0) queues.push_back(std::move(names[i]));
    }
  }
  // Counts are read after the existence check, so a queue emptied in between is still listed, with
  // zeros.
  for (const std::string& queue : queues) by_queue.emplace(queue, TRY(queue_stats(backend, conn, queue)));
  return by_queue;
}

Result<std::int64_t> redis_count_pending_by_queue(const RedisBackend& backend, const std::string& queue) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  return count_live_in_status(backend, conn, redis_key(backend, {"jobs:by_queue", queue}), JobStatus::Pending);
}

Result<std::int64_t> redis_count_in_namespace(const RedisBackend& backend, const std::optional<std::string>& ns,
                                              JobStatus status) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // The index key accepts an absent namespace, so ns is passed on undereferenced. Membership alone
  // decides here; no document is loaded to confirm it.
  return count_live_in_status(backend, conn, namespace_index_key(backend.key_prefix, ns), status);
}

Result<std::int64_t> redis_count_running_by_task(const RedisBackend& backend, const std::string& task_name,
                                                 const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string by_task = redis_key(backend, {"jobs:by_task", task_name});
  if (!ns) return count_live_in_status(backend, conn, by_task, JobStatus::Running);
  auto ids = TRY(redis_reply_texts(
      TRY(conn.run_command(RedisCommand{"SINTER", by_task, status_set(backend, "jobs:status", JobStatus::Running)})),
      "SINTER"));
  std::int64_t n = 0;
  // Task and running status were settled by the intersection, and only the namespace is taken from
  // the document. Ids that load no job add nothing.
  for (const Job& job : TRY(redis_load_listed_jobs(backend, conn, ids))) n += job.namespace_ == ns ? 1 : 0;
  return n;
}

Result<std::int64_t> redis_count_running_in_queue(const RedisBackend& backend, const std::string& queue,
                                                  const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  if (!ns) return count_live_in_status(backend, conn, redis_key(backend, {"jobs:by_queue", queue}), JobStatus::Running);
  // As the task's count: the running set narrows the candidates, the documents decide.
  auto ids =
      TRY(redis_reply_texts(TRY(conn.run_command(RedisCommand{"SINTER", namespace_index_key(backend.key_prefix, ns),
                                                              redis_key(backend, {"jobs:by_queue", queue}),
                                                              status_set(backend, "jobs:status", JobStatus::Running)})),
                            "SINTER"));
  std::int64_t n = 0;
  for (const Job& job : TRY(redis_load_listed_jobs(backend, conn, ids))) {
    // All three conditions are checked again on the loaded document, so a job that finished or
    // changed queue after the SINTER is not counted.
    n += job.namespace_ == ns && job.queue == queue && job.status == JobStatus::Running ? 1 : 0;
  }
  return n;
}

}  // namespace tarvok

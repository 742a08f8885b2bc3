/*
 * Picks jobs for bulk archiving, closing or deletion by walking Redis sets and sorted sets of ids,
 * then hands each job to the closing, archive or purge function that changes it. An index can
 * still name a job whose document is gone, so the deleting loops load the document first and drop
 * a stale id where it would come back. The expiry and per-namespace indexes are filled step by
 * step from archived:all before they are read, with the progress kept in Redis and shared by all
 * callers. The dry run applies the same bounds and TTL test as the purge, so a change to one has
 * to be made in the other.
 */
#include "storage/redis/retention.hpp"

#include "storage/redis/dead_letters.hpp"
#include "storage/redis/job_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <unordered_set>
#include <vector>

#include "storage/records.hpp"
#include "storage/redis/archive_index.hpp"
#include "storage/redis/closing.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/listings.hpp"
#include "storage/redis/metrics.hpp"
#include "storage/redis/replies.hpp"
#include "storage/redis/task_logs.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

// Serves as the COUNT hint of scans, the LIMIT of range reads and the test for the last page: the
// range loops stop at a page shorter than this, so the LIMIT and that test must stay the same
// number.
constexpr std::int64_t kRetentionBatch = 500;
// Bounds one trim call to 200 * 500 = 100,000 ids, so a huge excess cannot hold a caller for an
// unlimited time.
constexpr int kRetentionTrimBatches = 200;

// The status is part of the key as its numeric code, so changing the codes would orphan the sets
// already stored.
std::string retention_status_set(const RedisBackend& backend, std::string_view family, JobStatus status) {
  return redis_key(backend, {family, fmt::format("{}", job_status_code(status))});
}

// Reads the whole set in one reply. Callers then loop over a copy, so removing members from the
// set while looping does not disturb the walk.
Result<std::vector<std::string>> set_members(RedisConnection& conn, const std::string& key) {
  return redis_reply_texts(TRY(conn.run_command(RedisCommand{"SMEMBERS", key})), "SMEMBERS");
}

// One page of a (ZSCAN or SSCAN) reply: the next cursor and the elements.
struct ScanPage {
  // "0" both starts a scan and, when it comes back from the server, ends it.
  std::string cursor;
  // Plain members for SSCAN, but member and score in turn for ZSCAN.
  std::vector<std::string> elements;
};

Result<ScanPage> scan_page(RedisConnection& conn, std::string_view command, const std::string& key,
                           const std::string& cursor) {
  // COUNT is only a hint: a page may hold more or fewer elements than asked, or none at all while
  // the walk still goes on. The cursor alone tells the end, not the page size.
  auto reply = TRY(conn.run_command(RedisCommand{command, key, cursor, "COUNT"}.arg(kRetentionBatch)));
  if (reply.kind != RedisReplyKind::Array || reply.elements.size() != 2 || reply.elements[0].as_text() == nullptr) {
    return std::unexpected(core_error::Redis{fmt::format("{} did not answer a cursor and a page", command)});
  }
  std::vector<std::string> elements = TRY(redis_reply_texts(reply.elements[1], command));
  return ScanPage{std::move(reply.elements[0].text), std::move(elements)};
}

// The ids of `key` with scores strictly below `bound`, lowest first, from `offset`.
Result<std::vector<std::string>> ids_below(RedisConnection& conn, const std::string& key, std::int64_t bound,
                                           std::int64_t offset) {
  // The "(" makes the bound exclusive: with bound 1000 the command gets "(1000", so a score of 999
  // is returned and one of 1000 is not.
  return redis_reply_texts(
      TRY(conn.run_command(
          RedisCommand{"ZRANGEBYSCORE", key, "-inf", fmt::format("({}", bound), "LIMIT"}.arg(offset).arg(
              kRetentionBatch))),
      "ZRANGEBYSCORE");
}

// Whether an archived job's own result TTL lets it go at `now`: no TTL, or completed_at + TTL below
// now (a TTL without completed_at, or one past the end of time, never runs out).
bool result_ttl_ran_out(const Job& job, std::int64_t now) {
  // The comparison is strict, like the one in ids_below. With completed_at 1000 and a TTL of 500
  // the job expires at 1500: it is kept at now = 1500 and let go at 1501.
  if (!job.result_ttl_ms) return true;
  std::int64_t expires_at = 0;
  return job.completed_at && !__builtin_add_overflow(*job.completed_at, *job.result_ttl_ms, &expires_at) &&
         expires_at < now;
}

// One archive index the maintenance fills from archived:all; `entry` adds the ZADD of one job,
// if it has one.
struct IndexFill {
  // Its mere existence means the fill is through; the value is not looked at.
  std::string marker_key;
  // Holds the ZSCAN cursor between calls, so any process can carry on where the last batch
  // stopped.
  std::string cursor_key;
  // May add nothing for a job that does not belong in the index.
  std::function<void(RedisPipeline&, const Job&)> entry;
};

// Advances the fill by one ZSCAN batch of archived:all, unless it is done; the cursor moves only
// once the batch's entries are written. Whether the fill is through.
Result<bool> fill_index_one_batch(const RedisBackend& backend, RedisConnection& conn, const IndexFill& fill) {
  if (!TRY(conn.run_command(RedisCommand{"GET", fill.marker_key})).is_nil()) return true;
  auto stored = TRY(conn.run_command(RedisCommand{"GET", fill.cursor_key}));
  // No stored cursor means that no batch was finished yet, so the walk starts from the beginning.
  const std::string cursor = stored.as_text() ? stored.text : "0";
  ScanPage page = TRY(scan_page(conn, "ZSCAN", redis_key(backend, {"archived:all"}), cursor));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < page.elements.size(); i += 2) ids.push_back(page.elements[i]);  // member, score ...
  RedisPipeline entries;
  // The listed form keeps every field an entry is made of.
  for (const Job& job : TRY(redis_load_listed_archived_jobs(backend, conn, ids))) fill.entry(entries, job);
  // The entries go in before the cursor moves. If this fails, the next call reads the same batch
  // again, and repeating a ZADD with the same score changes nothing.
  if (!entries.empty()) TRY(conn.run_pipeline(entries));
  // The marker is set before the cursor is deleted. A failure between the two leaves an unused
  // cursor behind a finished fill; the other order would lose the progress and start the whole
  // scan again.
  if (page.cursor == "0") {
    TRY(conn.run_command(RedisCommand{"SET", fill.marker_key, "1"}));
    TRY(conn.run_command(RedisCommand{"DEL", fill.cursor_key}));
    return true;
  }
  TRY(conn.run_command(RedisCommand{"SET", fill.cursor_key, page.cursor}));
  return false;
}

IndexFill expiry_fill(const RedisBackend& backend) {
  // The entry function holds its own copy of the index key, so it does not depend on the backend
  // reference staying valid.
  return {redis_key(backend, {"archived:expiry:backfilled"}), redis_key(backend, {"archived:expiry:cursor"}),
          [expiry = redis_key(backend, {"archived:expiry"})](RedisPipeline& pipeline, const Job& job) {
            std::int64_t expires_at = 0;
            // A job without a computable expiry gets no entry, so the expiry pass of the purge
            // does not find it. Without a TTL it can still go by the window; with a TTL that
            // overflows it is kept there too.
            if (!job.completed_at || !job.result_ttl_ms ||
                __builtin_add_overflow(*job.completed_at, *job.result_ttl_ms, &expires_at)) {
              return;
            }
            pipeline.add_ignored(RedisCommand{"ZADD", expiry}.arg(expires_at).arg(job.id));
          }};
}

IndexFill namespace_fill(const RedisBackend& backend) {
  return {archived_namespace_fill_marker(backend), redis_key(backend, {"archived:by_ns:cursor"}),
          [prefix = backend.key_prefix](RedisPipeline& pipeline, const Job& job) {
            // The score falls back to created_at, so that every job read gets an entry and counts
            // towards the row cap. Lowest score first is then the oldest job first, the order in
            // which the trim deletes.
            pipeline.add_ignored(RedisCommand{"ZADD", archived_namespace_key(prefix, job.namespace_)}
                                     .arg(job.completed_at.value_or(job.created_at))
                                     .arg(job.id));
          }};
}

// Closes the Pending members of `index` as Cancelled `reason`, each guarded against a claim.
Result<CancelledJobs> close_pending_members(const RedisBackend& backend, const std::string& index,
                                            std::string_view reason) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // Taken once, so that all jobs closed by this call get the same time.
  const std::int64_t now = now_ms();
  CancelledJobs closed;
  for (const std::string& id : TRY(set_members(conn, index))) {
    std::vector<Job> jobs = TRY(redis_close_pending_job(backend, conn, id, reason, now));
    // Nothing comes back for a member that is no longer Pending, for instance one claimed since
    // the set was read or already closed as a dependent of an earlier member. It is then not
    // reported a second time.
    if (jobs.empty()) continue;
    // The member itself comes first, its dependents after it.
    closed.cancelled.push_back(std::move(jobs.front()));
    std::move(jobs.begin() + 1, jobs.end(), std::back_inserter(closed.dependents));
  }
  return closed;
}

// The dry run's dead-letter and job-error counts, as the stores that purge them count them.
Result<std::int64_t> count_dead_with_ttl(const RedisBackend& backend, const std::optional<std::int64_t>& cutoff,
                                         std::int64_t now) {
  return static_cast<std::int64_t>(TRY(redis_count_dead_with_ttl(backend, cutoff, now)));
}
Result<std::int64_t> count_job_errors_before(const RedisBackend& backend, std::int64_t cutoff) {
  return static_cast<std::int64_t>(TRY(redis_count_job_errors_before(backend, cutoff)));
}

}  // namespace

Result<std::int64_t> redis_archive_old_jobs(const RedisBackend& backend, std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::int64_t archived = 0;
  for (const JobStatus status : {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled}) {
    for (const std::string& id : TRY(set_members(conn, retention_status_set(backend, "jobs:status", status)))) {
      // The set was read earlier, so the document may be gone by now. Jobs without completed_at
      // stay live, as their age cannot be judged.
      auto job = TRY(redis_load_job_doc(backend, conn, id));
      if (!job || !job->completed_at || *job->completed_at >= cutoff) continue;
      TRY(redis_archive_job(backend, conn, *job, job->status));
      ++archived;
    }
  }
  return archived;
}

Result<std::uint64_t> redis_purge_completed(const RedisBackend& backend, std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string complete = retention_status_set(backend, "archived:status", JobStatus::Complete);
  std::uint64_t deleted = 0;
  std::string cursor = "0";
  // Members are deleted while SSCAN walks the set. SSCAN still returns each member that stays in
  // the set throughout, and may return one twice; a repeated id no longer loads after its purge,
  // so it is counted once.
  do {
    ScanPage page = TRY(scan_page(conn, "SSCAN", complete, cursor));
    cursor = page.cursor;
    for (const std::string& id : page.elements) {
      auto job = TRY(redis_load_archived_job(backend, conn, id));
      if (!job || !job->completed_at || *job->completed_at >= cutoff) continue;
      // The true takes the job's errors along; the TTL purge and the row cap pass false.
      TRY(redis_purge_archived_job(backend, conn, *job, true));
      ++deleted;
    }
  } while (cursor != "0");
  return deleted;
}

// Differs from redis_purge_queue only in the index walked and the reason recorded; both go through
// close_pending_members.
Result<CancelledJobs> redis_revoke_task(const RedisBackend& backend, const std::string& task_name) {
  return close_pending_members(backend, redis_key(backend, {"jobs:by_task", task_name}), kRevoked);
}

Result<CancelledJobs> redis_purge_queue(const RedisBackend& backend, const std::string& queue) {
  return close_pending_members(backend, redis_key(backend, {"jobs:by_queue", queue}), kPurged);
}

Result<std::uint64_t> redis_purge_completed_with_ttl(const RedisBackend& backend,
                                                     const std::optional<std::int64_t>& window_cutoff,
                                                     std::int64_t now) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // Only one batch per call, to keep the purge short. Expired jobs the fill has not reached yet
  // are found by a later call.
  TRY(fill_index_one_batch(backend, conn, expiry_fill(backend)));
  const std::string expiry = redis_key(backend, {"archived:expiry"});
  std::uint64_t deleted = 0;
  // Every handled id leaves the index, so each batch starts at offset 0.
  while (true) {
    const auto ids = TRY(ids_below(conn, expiry, now, 0));
    for (const std::string& id : ids) {
      auto job = TRY(redis_load_archived_job(backend, conn, id));
      if (!job) {
        // A stale id has to be removed here. Left in place, it would be read again at offset 0,
        // and 500 of them would fill every page and keep the loop from ending.
        TRY(conn.run_command(RedisCommand{"ZREM", expiry, id}));
        continue;
      }
      TRY(redis_purge_archived_job(backend, conn, *job, false));
      ++deleted;
    }
    // A short page was the last one below the bound, so no further read is needed.
    if (static_cast<std::int64_t>(ids.size()) < kRetentionBatch) break;
  }
  // Without a window only jobs whose own TTL ran out are deleted; jobs without a TTL stay.
  if (!window_cutoff) return deleted;
  const std::string all = redis_key(backend, {"archived:all"});
  std::int64_t skipped = 0;  // jobs whose own TTL still runs stay in the index ahead of the rest
  while (true) {
    // The offset steps over kept jobs only, because purged and stale ids have left the index. If
    // 120 of the first 500 are kept and 380 go, the next read starts at 120; starting at 500 would
    // pass over 380 jobs unread.
    const auto ids = TRY(ids_below(conn, all, *window_cutoff, skipped));
    for (const std::string& id : ids) {
      auto job = TRY(redis_load_archived_job(backend, conn, id));
      if (!job) {
        TRY(conn.run_command(RedisCommand{"ZREM", all, id}));
      } else if (result_ttl_ran_out(*job, now)) {
        TRY(redis_purge_archived_job(backend, conn, *job, false));
        ++deleted;
      } else {
        ++skipped;
      }
    }
    if (static_cast<std::int64_t>(ids.size()) < kRetentionBatch) break;
  }
  return deleted;
}

Result<void> redis_fill_archived_namespace_index(const RedisBackend& backend, RedisConnection& conn) {
  const IndexFill fill = namespace_fill(backend);
  // Each round stores its cursor, so a failure here loses at most one batch and the next caller,
  // this one or the row cap, resumes from it.
  while (!TRY(fill_index_one_batch(backend, conn, fill))) {
  }
  return {};
}

Result<std::uint64_t> redis_trim_archived_over(const RedisBackend& backend, const std::optional<std::string>& ns,
                                               std::int64_t max_rows) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  TRY(fill_index_one_batch(backend, conn, namespace_fill(backend)));
  const std::string key = archived_namespace_key(backend.key_prefix, ns);
  const std::int64_t rows = TRY(redis_reply_count(TRY(conn.run_command(RedisCommand{"ZCARD", key})), "ZCARD"));
  // A negative cap counts as 0, which makes every indexed job of the namespace excess. The row
  // count is read once, so jobs archived during the call wait for a later one.
  std::int64_t excess = rows - std::max<std::int64_t>(max_rows, 0);
  std::uint64_t deleted = 0;
  for (int batch = 0; batch < kRetentionTrimBatches && excess >= 1; ++batch) {
    // With 2,200 rows and a cap of 1,000 the excess is 1,200, taken as batches of 500, 500 and
    // 200. ZRANGE includes its end index, hence n - 1 below: 0 to 499 for a full batch.
    const std::int64_t n = std::min(excess, kRetentionBatch);
    auto ids = TRY(redis_reply_texts(TRY(conn.run_command(RedisCommand{"ZRANGE", key, "0"}.arg(n - 1))), "ZRANGE"));
    // The index ran empty before the excess was used up, as when another caller trims the same
    // namespace.
    if (ids.empty()) break;
    for (const std::string& id : ids) {
      auto job = TRY(redis_load_archived_job(backend, conn, id));
      if (!job) {
        TRY(conn.run_command(RedisCommand{"ZREM", key, id}));
        continue;
      }
      TRY(redis_purge_archived_job(backend, conn, *job, false));
      ++deleted;
    }
    // Stale ids are subtracted as well, since ZCARD counted them as rows; otherwise live jobs
    // within the cap would be deleted in their place.
    excess -= static_cast<std::int64_t>(ids.size());
  }
  return deleted;
}

Result<std::int64_t> redis_count_archived_due(const RedisBackend& backend,
                                              const std::optional<std::int64_t>& window_cutoff, std::int64_t now) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  std::unordered_set<std::string> due;
  const std::string expiry = redis_key(backend, {"archived:expiry"});
  // Nothing is removed here, so the offset has to advance by a full batch, unlike in the purge.
  for (std::int64_t offset = 0;; offset += kRetentionBatch) {
    auto ids = TRY(ids_below(conn, expiry, now, offset));
    // The set absorbs an id that shows up on two pages because the index shifted between the
    // reads.
    due.insert(ids.begin(), ids.end());
    if (static_cast<std::int64_t>(ids.size()) < kRetentionBatch) break;
  }
  auto count = static_cast<std::int64_t>(due.size());
  if (!window_cutoff) return count;
  const std::string all = redis_key(backend, {"archived:all"});
  for (std::int64_t offset = 0;; offset += kRetentionBatch) {
    auto ids = TRY(ids_below(conn, all, *window_cutoff, offset));
    for (const std::string& id : ids) {
      // A job can be below both bounds, one in each index; it was counted in the first pass
      // already.
      if (due.contains(id)) continue;
      auto job = TRY(redis_load_archived_job(backend, conn, id));
      if (job && result_ttl_ran_out(*job, now)) ++count;
    }
    if (static_cast<std::int64_t>(ids.size()) < kRetentionBatch) break;
  }
  return count;
}

Result<RetentionCounts> redis_dry_run_retention(const RedisBackend& backend, const RetentionCutoffs& cutoffs) {
  RetentionCounts counts;
  // The archived and dead-letter counts run even without a cut-off, since a job's own TTL can make
  // it due. The counts below stay at their initial value when their cut-off is absent.
  counts.archived_jobs = TRY(redis_count_archived_due(backend, cutoffs.archived_jobs, cutoffs.now));
  counts.dead_letter = TRY(count_dead_with_ttl(backend, cutoffs.dead_letter, cutoffs.now));
  if (cutoffs.task_logs) counts.task_logs = TRY(redis_count_task_logs_before(backend, *cutoffs.task_logs));
  if (cutoffs.task_metrics) {
    counts.task_metrics = static_cast<std::int64_t>(TRY(redis_count_metrics_before(backend, *cutoffs.task_metrics)));
  }
  if (cutoffs.job_errors) counts.job_errors = TRY(count_job_errors_before(backend, *cutoffs.job_errors));
  return counts;
}

}  // namespace tarvok

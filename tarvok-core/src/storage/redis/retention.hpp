#pragma once
// Bulk closing and deleting of jobs on Redis: archive-old, purge-completed, revoke, purge-queue,
// the retention purge of archived jobs, the per-namespace row cap and the retention dry run. They
// work in batches of 500 and take no lock: several schedulers may run them at once, may fill one
// index batch twice and try to delete one archived job twice (the second finds nothing). What was
// closed or deleted before a failure stays so.
//
// The retention purge reads archived:expiry and the row cap archived:by_ns:<seg>; each is first
// filled from archived:all by a resumable ZSCAN that advances one batch per call (its cursor in
// <index>:cursor) and, once through, sets <index>:backfilled to "1" and is never run again.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "job/core_error.hpp"
#include "redis_client/connection.hpp"
#include "storage/admin_records.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// Archives the live Complete, Dead and Cancelled jobs (not Failed) whose completed_at is below
// `cutoff`, status unchanged; the number archived.
Result<std::int64_t> redis_archive_old_jobs(const RedisBackend& backend, std::int64_t cutoff);

// Deletes the archived Complete jobs whose completed_at is below `cutoff`, with their job errors.
Result<std::uint64_t> redis_purge_completed(const RedisBackend& backend, std::int64_t cutoff);

// Close every Pending job of the task (of the queue), of every namespace, as Cancelled "revoked"
// ("purged"), each only while it is still Pending at its commit and with its Pending dependents;
// Running jobs are left alone. Each member closed is among `cancelled`, the dependents closed with
// it (a member among them when another's cascade reached it first) among `dependents`.
Result<CancelledJobs> redis_revoke_task(const RedisBackend& backend, const std::string& task_name);
Result<CancelledJobs> redis_purge_queue(const RedisBackend& backend, const std::string& queue);

// Deletes the archived jobs whose result TTL ran out before `now` and, with a window, those
// archived before `window_cutoff` whose TTL (if any) ran out too; ids whose document is gone leave
// the indexes uncounted. The number deleted.
Result<std::uint64_t> redis_purge_completed_with_ttl(const RedisBackend& backend,
                                                     const std::optional<std::int64_t>& window_cutoff,
                                                     std::int64_t now);

// Deletes the namespace's (absent = the default one) oldest archived jobs beyond max(max_rows, 0),
// at most 200 batches of 500 per call (a later call goes on). The number deleted.
Result<std::uint64_t> redis_trim_archived_over(const RedisBackend& backend, const std::optional<std::string>& ns,
                                               std::int64_t max_rows);

// Runs the fill of archived:by_ns:<seg> (the one the row cap advances a batch per call) to its end,
// for the readers that count a namespace's archived jobs by that index.
Result<void> redis_fill_archived_namespace_index(const RedisBackend& backend, RedisConnection& conn);

// What redis_purge_completed_with_ttl would delete at `now`, read only (no index fill first).
Result<std::int64_t> redis_count_archived_due(const RedisBackend& backend,
                                              const std::optional<std::int64_t>& window_cutoff, std::int64_t now);

// The five counts of a retention dry run, in order; archived jobs and dead letters always, the
// others only for a given cut-off.
Result<RetentionCounts> redis_dry_run_retention(const RedisBackend& backend, const RetentionCutoffs& cutoffs);

}  // namespace tarvok

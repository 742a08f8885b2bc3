// The storage operations of administration: job control, lookups and listings, statistics and
// bulk queue changes, dead letters, logs and metrics, periodic tasks, settings, topics, workers
// and locks, the retention preview, the reaper's sweeps and the worker heartbeat.
#include <utility>

#include "storage/postgres/claim.hpp"
#include "storage/postgres/coordination.hpp"
#include "storage/postgres/fence.hpp"
#include "storage/postgres/settlement.hpp"
#include "storage/postgres/sql_side.hpp"
#include "storage/redis/audit.hpp"
#include "storage/redis/cancellation.hpp"
#include "storage/redis/completion.hpp"
#include "storage/redis/dead_letters.hpp"
#include "storage/redis/job_errors.hpp"
#include "storage/redis/listings.hpp"
#include "storage/redis/locks.hpp"
#include "storage/redis/metrics.hpp"
#include "storage/redis/periodic.hpp"
#include "storage/redis/retention.hpp"
#include "storage/redis/settlement.hpp"
#include "storage/redis/small_stores.hpp"
#include "storage/redis/stats.hpp"
#include "storage/redis/subscriptions.hpp"
#include "storage/redis/task_logs.hpp"
#include "storage/redis/topics.hpp"
#include "storage/redis/workers.hpp"
#include "storage/sql_common/admin_ops.hpp"
#include "storage/sql_common/coordination.hpp"
#include "storage/sql_common/job_control.hpp"
#include "storage/sql_common/job_reads.hpp"
#include "storage/sql_common/retention_ops.hpp"
#include "storage/sql_common/settlement.hpp"
#include "storage/sql_common/topic_store.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/claim.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/locks.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/sqlite/workers.hpp"
#include "storage/storage.hpp"
#include "storage/storage_dispatch.hpp"
#include "util/clock.hpp"

namespace tarvok {

using storage_detail::dispatch;
using storage_detail::retried_once_on_unique_violation;

// ---- Opening and schema ----------------------------------------------------------------------

Result<Storage> Storage::open_sqlite(const std::string& path, std::size_t pool_size, bool auto_migrate) {
  // The open step receives auto_migrate, so no separate migration call follows here; a caller that
  // passes false can ask is_migrated afterwards. TRY hands a failed open back as this function's
  // own error, so a Storage is built only around a backend that opened.
  return Storage(TRY(sqlite_open(path, pool_size, auto_migrate)));
}

// There is no pool size and no auto_migrate choice here, which agrees with is_migrated answering
// true for this backend. Both parameters are strings, so a call with the URL and the key prefix
// swapped still compiles.
Result<Storage> Storage::open_redis(const std::string& url, const std::string& key_prefix) {
  return Storage(TRY(open_redis_backend(url, key_prefix)));
}

// The schema comes before auto_migrate, while open_sqlite has auto_migrate as its third parameter.
// Keep that in mind when switching a call between the two: a string literal left in third place
// for open_sqlite converts to bool and quietly turns migration on.
Result<Storage> Storage::open_postgres(const std::string& url, std::size_t pool_size, const std::string& schema,
                                       bool auto_migrate) {
  // The pool scrubs the URL's credentials from the connection errors it reports.
  return Storage(TRY(pg_open(url, pool_size, schema, auto_migrate)));
}

// A failed check is an error in the Result, which is different from a successful answer of false.
// Callers need to test for the error first, or an unreachable database looks like one that merely
// needs migrating.
Result<bool> Storage::is_migrated() const {
  // dispatch receives one handler per backend, in the order SQLite, Redis, Postgres, and the
  // handler for the type held in backend_ supplies the result. The Redis handler answers true
  // without contacting the server; it spells out Result<bool> because a bare return of true would
  // deduce bool and no longer match the other two handlers.
  return dispatch(
      backend_, [](const SqliteStorage& s) { return sqlite_is_migrated(s); },
      [](const RedisBackend&) -> Result<bool> { return true; },
      [](const PostgresStorage& s) { return pg_is_migrated(s); });
}

// ---- Job control -----------------------------------------------------------------------------

Result<CancelledJobs> Storage::cancel_job(const std::string& job_id,
                                          const std::optional<std::string>& namespace_name) const {
  // The two SQL backends share one implementation: SqliteSide and PgSide wrap the store for the
  // length of the call, and the shared function works through that wrapper. A change to
  // job_control::cancel_job therefore affects both databases, while the Redis behaviour has to be
  // changed separately in redis_cancel_job. An absent namespace and an empty string are different
  // values, and both are forwarded unchanged.
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return job_control::cancel_job(SqliteSide{s}, job_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_cancel_job(r, job_id, namespace_name); },
      [&](const PostgresStorage& s) { return job_control::cancel_job(PgSide{s}, job_id, namespace_name); });
}

// Unlike cancel_job, which returns a CancelledJobs value, this yields only a bool. The request is
// a flag to be read back through is_cancel_requested, so the two must keep agreeing on how each
// backend stores it.
Result<bool> Storage::request_cancel(const std::string& job_id,
                                     const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return job_control::request_cancel(SqliteSide{s}, job_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_request_cancel(r, job_id, namespace_name); },
      [&](const PostgresStorage& s) { return job_control::request_cancel(PgSide{s}, job_id, namespace_name); });
}

// This is the reading half of request_cancel. An error in the Result is not the answer false: code
// that polls this and treats a failed read as "not requested" would carry on with a job somebody
// asked to stop.
Result<bool> Storage::is_cancel_requested(const std::string& job_id,
                                          const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return job_control::is_cancel_requested(SqliteSide{s}, job_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_is_cancel_requested(r, job_id, namespace_name); },
      [&](const PostgresStorage& s) { return job_control::is_cancel_requested(PgSide{s}, job_id, namespace_name); });
}

// Progress is a 32-bit integer, so a caller that computes it from 64-bit counts should divide
// before narrowing. For 3,000,000,000 of 6,000,000,000 items the percentage 50 fits, but the raw
// count does not.
Result<void> Storage::update_progress(const std::string& job_id, std::int32_t progress,
                                      const std::optional<std::string>& namespace_name) const {
  // Success carries no value, so a caller learns only whether the call failed, not whether a row
  // was changed.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return job_control::update_progress(SqliteSide{s}, job_id, progress, namespace_name);
      },
      [&](const RedisBackend& r) { return redis_update_progress(r, job_id, progress, namespace_name); },
      [&](const PostgresStorage& s) {
        return job_control::update_progress(PgSide{s}, job_id, progress, namespace_name);
      });
}

// The time comes from the caller instead of being read here, so all three backends work from the
// same value and a caller can use one reading for a whole batch. There is no namespace parameter,
// so the job id alone selects the job.
Result<bool> Storage::requeue_job(const std::string& job_id, std::int64_t now) const {
  // The SQL path goes through the settlement functions and not through job_control, so a change to
  // how jobs are settled there can reach requeueing as well.
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return settlement::requeue_job(SqliteSide{s}, job_id, now); },
      [&](const RedisBackend& r) { return redis_requeue_job(r, job_id, now); },
      [&](const PostgresStorage& s) { return settlement::requeue_job(PgSide{s}, job_id, now); });
}

// ---- Lookups ---------------------------------------------------------------------------------

Result<std::vector<std::string>> Storage::get_dependencies(const std::string& job_id,
                                                           const std::optional<std::string>& namespace_name) const {
  // This follows the dependency edges from a job to the jobs it waits for; get_dependents follows
  // the same edges the other way. With B depending on A, asking about B here gives A, and asking
  // get_dependents about A gives B. A backend that stores the two directions separately has to
  // update both together.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return job_reads::get_dependencies(SqliteSide{s}, job_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_get_dependencies(r, job_id, namespace_name); },
      [&](const PostgresStorage& s) { return job_reads::get_dependencies(PgSide{s}, job_id, namespace_name); });
}

// The result type is the same as that of get_dependencies, so calling the wrong one of the pair
// compiles and simply walks the graph in the wrong direction.
Result<std::vector<std::string>> Storage::get_dependents(const std::string& job_id,
                                                         const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return job_reads::get_dependents(SqliteSide{s}, job_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_get_dependents(r, job_id, namespace_name); },
      [&](const PostgresStorage& s) { return job_reads::get_dependents(PgSide{s}, job_id, namespace_name); });
}

// ---- Listings --------------------------------------------------------------------------------

Result<std::vector<Job>> Storage::list_archived(std::int64_t limit, std::int64_t offset,
                                                const std::optional<std::string>& namespace_name) const {
  // Offset paging counts rows afresh on each call, so changes between calls move the page borders.
  // With a limit of 50, if one row is added ahead of the first page before the second is read at
  // offset 50, the row that was 50th is now 51st and is returned twice. Use list_archived_after
  // where that matters.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return job_reads::list_archived(SqliteSide{s}, limit, offset, namespace_name); },
      [&](const RedisBackend& r) { return redis_list_archived(r, limit, offset, namespace_name); },
      [&](const PostgresStorage& s) { return job_reads::list_archived(PgSide{s}, limit, offset, namespace_name); });
}

// This pages by position instead of by count: the caller hands back a cursor, and an absent one
// stands for the start of the listing. Rows added or removed ahead of the cursor do not shift the
// next page as they would with an offset. The cursor type is shared by all three backends, so each
// must order its rows by what the cursor holds.
Result<std::vector<Job>> Storage::list_archived_after(std::int64_t limit, const std::optional<JobListCursor>& after,
                                                      const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        // The cursor is passed on as an optional and not unwrapped here, so the shared query has
        // to handle the first page and the later pages alike.
        return job_reads::list_archived_after(SqliteSide{s}, limit, after, namespace_name);
      },
      [&](const RedisBackend& r) { return redis_list_archived_after(r, limit, after, namespace_name); },
      [&](const PostgresStorage& s) {
        return job_reads::list_archived_after(PgSide{s}, limit, after, namespace_name);
      });
}

// ---- Statistics and bulk queue changes -------------------------------------------------------

Result<QueueStats> Storage::stats(const std::optional<std::string>& namespace_name) const {
  // The result is a single QueueStats for the given scope, without a split by queue;
  // stats_all_queues gives that split. The two are separate calls, so their numbers can differ if
  // jobs change state in between.
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return job_reads::stats(SqliteSide{s}, namespace_name); },
      [&](const RedisBackend& r) { return redis_stats(r, namespace_name); },
      [&](const PostgresStorage& s) { return job_reads::stats(PgSide{s}, namespace_name); });
}

// The map is unordered, so its iteration order is unspecified and can differ between runs and
// backends. Sort the names before showing or comparing them, and look queues up with find, because
// operator[] would insert an entry for a queue that is not there.
Result<std::unordered_map<std::string, QueueStats>> Storage::stats_all_queues(
    const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return job_reads::stats_all_queues(SqliteSide{s}, namespace_name); },
      [&](const RedisBackend& r) { return redis_stats_all_queues(r, namespace_name); },
      [&](const PostgresStorage& s) { return job_reads::stats_all_queues(PgSide{s}, namespace_name); });
}

// The count covers a queue name with no namespace to narrow it, unlike stats, which accepts one.
// The answer describes the moment of the query, so code that acts on it must allow for jobs
// arriving or being claimed in the meantime.
Result<std::int64_t> Storage::count_pending_by_queue(const std::string& queue) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return job_reads::count_pending_by_queue(SqliteSide{s}, queue); },
      [&](const RedisBackend& r) { return redis_count_pending_by_queue(r, queue); },
      [&](const PostgresStorage& s) { return job_reads::count_pending_by_queue(PgSide{s}, queue); });
}

// The Redis function takes the namespace before the queue, the reverse of this method and of the
// shared SQL function. Keep that order when editing the handler, and do not copy the argument list
// from one backend to another.
Result<void> Storage::resume_queue(const std::string& queue, const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return coordination::resume_queue(SqliteSide{s}, queue, namespace_name); },
      [&](const RedisBackend& r) { return redis_resume_queue(r, namespace_name, queue); },
      [&](const PostgresStorage& s) { return coordination::resume_queue(PgSide{s}, queue, namespace_name); });
}

// No namespace can be given, so a caller cannot confine the purge to one. The result has the same
// type as that of cancel_job and revoke_task, which lets callers handle the outcome of all three
// in the same way.
Result<CancelledJobs> Storage::purge_queue(const std::string& queue) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return admin::purge_queue(SqliteSide{s}, queue); },
      [&](const RedisBackend& r) { return redis_purge_queue(r, queue); },
      [&](const PostgresStorage& s) { return admin::purge_queue(PgSide{s}, queue); });
}

// Jobs are selected by task name and not by queue, so one call can touch several queues. Like
// purge_queue it takes no namespace, and its result is again a CancelledJobs value instead of a
// bare count.
Result<CancelledJobs> Storage::revoke_task(const std::string& task_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return admin::revoke_task(SqliteSide{s}, task_name); },
      [&](const RedisBackend& r) { return redis_revoke_task(r, task_name); },
      [&](const PostgresStorage& s) { return admin::revoke_task(PgSide{s}, task_name); });
}

// The cutoff is a point in time, not an age. With the clock at 1,000,000 and the last 60,000 units
// to be kept, the caller passes 940,000; passing 60,000 would name a moment long past.
Result<std::uint64_t> Storage::purge_completed(std::int64_t cutoff) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return retention::purge_completed(SqliteSide{s}, cutoff); },
      [&](const RedisBackend& r) { return redis_purge_completed(r, cutoff); },
      [&](const PostgresStorage& s) { return retention::purge_completed(PgSide{s}, cutoff); });
}

// This moves jobs towards the listing that list_archived reads, whereas purge_completed removes
// them. Running the purge first with the same or a later cutoff can leave nothing to archive, so
// the order of the two matters.
Result<std::int64_t> Storage::archive_old_jobs(std::int64_t cutoff) const {
  // Each SQL backend has its own archiving function here instead of sharing one through SqliteSide
  // and PgSide. A change to the columns or rules of archiving must be made in both, and in the
  // Redis version too.
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return sqlite_archive_old_jobs(s, cutoff); },
      [&](const RedisBackend& r) { return redis_archive_old_jobs(r, cutoff); },
      [&](const PostgresStorage& s) { return pg_archive_old_jobs(s, cutoff); });
}

// ---- Dead letters ----------------------------------------------------------------------------

Result<std::vector<DeadJobEntry>> Storage::dead_letters(std::int64_t limit, std::int64_t offset,
                                                        const std::optional<std::string>& namespace_name) const {
  // Entries are counted by offset, which matters when the caller deletes or retries what it reads.
  // After handling the first 100 rows at offset 0, the next 100 have moved up to offset 0, so
  // continuing at offset 100 would skip them.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return admin::dead_letters(SqliteSide{s}, limit, offset, namespace_name); },
      [&](const RedisBackend& r) { return redis_dead_letters(r, limit, offset, namespace_name); },
      [&](const PostgresStorage& s) { return admin::dead_letters(PgSide{s}, limit, offset, namespace_name); });
}

// The task name is a required string here, while dead_letters_after takes it as an optional
// filter. Limit and offset have the same type and stand side by side, so swapping them compiles
// and returns the wrong slice.
Result<std::vector<DeadJobEntry>> Storage::dead_letters_by_task(
    const std::string& task_name, std::int64_t limit, std::int64_t offset,
    const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        // The filter goes into the backend call and is not applied to a finished page. Filtering
        // afterwards would give short pages: if 3 of 50 fetched rows matched, the caller would see
        // 3 and might take that for the end.
        return admin::dead_letters_by_task(SqliteSide{s}, task_name, limit, offset, namespace_name);
      },
      [&](const RedisBackend& r) { return redis_dead_letters_by_task(r, task_name, limit, offset, namespace_name); },
      [&](const PostgresStorage& s) {
        return admin::dead_letters_by_task(PgSide{s}, task_name, limit, offset, namespace_name);
      });
}

// One method covers four filter combinations, because queue and task name may each be present or
// absent, and an absent cursor starts at the beginning. The filters should stay the same from page
// to page, since the cursor marks only a position and does not bring the filters with it.
Result<std::vector<DeadJobEntry>> Storage::dead_letters_after(const std::optional<std::string>& queue,
                                                              const std::optional<std::string>& task_name,
                                                              std::int64_t limit,
                                                              const std::optional<sql::DeadLetterCursor>& after,
                                                              const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        // Queue and task name have the same type, so exchanging them would compile and merely
        // match nothing or the wrong entries. Each of the three handlers keeps the order queue,
        // then task name.
        return admin::dead_letters_after(SqliteSide{s}, queue, task_name, limit, after, namespace_name);
      },
      [&](const RedisBackend& r) {
        return redis_dead_letters_after(r, queue, task_name, limit, after, namespace_name);
      },
      [&](const PostgresStorage& s) {
        return admin::dead_letters_after(PgSide{s}, queue, task_name, limit, after, namespace_name);
      });
}

// Success carries a string and not a bool, so there is no false to stand for an entry that could
// not be retried, as there is with delete_dead. The id to pass is that of the dead-letter entry,
// which is a different parameter from the job_id used by the job control methods.
Result<std::string> Storage::retry_dead(const std::string& dead_id,
                                        const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return admin::retry_dead(SqliteSide{s}, dead_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_retry_dead(r, dead_id, namespace_name); },
      [&](const PostgresStorage& s) { return admin::retry_dead(PgSide{s}, dead_id, namespace_name); });
}

// The bool separates two successful outcomes, while a storage failure arrives as an error. A
// caller that deletes several entries should not count errors as entries that were already gone.
Result<bool> Storage::delete_dead(const std::string& dead_id, const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return admin::delete_dead(SqliteSide{s}, dead_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_delete_dead(r, dead_id, namespace_name); },
      [&](const PostgresStorage& s) { return admin::delete_dead(PgSide{s}, dead_id, namespace_name); });
}

// Selection is by task name with no cutoff, so the age of an entry plays no part. purge_dead is
// the counterpart that selects by time and does not take a task name.
Result<std::int64_t> Storage::purge_dead_by_task(const std::string& task_name,
                                                 const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return admin::purge_dead_by_task(SqliteSide{s}, task_name, namespace_name); },
      [&](const RedisBackend& r) { return redis_purge_dead_by_task(r, task_name, namespace_name); },
      [&](const PostgresStorage& s) { return admin::purge_dead_by_task(PgSide{s}, task_name, namespace_name); });
}

// The namespace comes before the cutoff here, although it is the last parameter in the other
// dead-letter methods. The count is unsigned while purge_dead_by_task returns a signed one, so
// convert explicitly before combining the two.
Result<std::uint64_t> Storage::purge_dead(const std::optional<std::string>& namespace_name, std::int64_t cutoff) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return retention::purge_dead(SqliteSide{s}, namespace_name, cutoff); },
      [&](const RedisBackend& r) { return redis_purge_dead(r, namespace_name, cutoff); },
      [&](const PostgresStorage& s) { return retention::purge_dead(PgSide{s}, namespace_name, cutoff); });
}

// The arguments run in pairs, original first and replay second, and both halves of a pair have the
// same type. Swapping them compiles and records the history backwards. Results and errors are all
// optional, so a run that succeeded and one that failed can be stored in the same record.
Result<void> Storage::record_replay(const std::string& original_job_id, const std::string& replay_job_id,
                                    const std::optional<Bytes>& original_result,
                                    const std::optional<Bytes>& replay_result,
                                    const std::optional<std::string>& original_error,
                                    const std::optional<std::string>& replay_error) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        // The six values keep the same order in each handler. An absent result is passed as absent
        // and not as empty bytes, so a run without a result remains distinct from one that
        // returned nothing.
        return admin::record_replay(SqliteSide{s}, original_job_id, replay_job_id, original_result, replay_result,
                                    original_error, replay_error);
      },
      [&](const RedisBackend& r) {
        return redis_record_replay(r, original_job_id, replay_job_id, original_result, replay_result, original_error,
                                   replay_error);
      },
      [&](const PostgresStorage& s) {
        return admin::record_replay(PgSide{s}, original_job_id, replay_job_id, original_result, replay_result,
                                    original_error, replay_error);
      });
}

// This reads what record_replay wrote, which takes two job ids while only one is given here.
// Neither method takes a namespace, so the id alone selects the history.
Result<std::vector<ReplayHistoryEntry>> Storage::get_replay_history(const std::string& job_id) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return admin::get_replay_history(SqliteSide{s}, job_id); },
      [&](const RedisBackend& r) { return redis_get_replay_history(r, job_id); },
      [&](const PostgresStorage& s) { return admin::get_replay_history(PgSide{s}, job_id); });
}

// ---- Audit log ---------------------------------------------------------------------------------

Result<void> Storage::append_audit_records(const std::vector<AuditRecord>& records) const {
  // The whole batch goes to the backend in one call instead of record by record, which leaves it
  // to each backend to write the records together. The call reports one outcome for the batch and
  // does not say which record caused an error.
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return admin::append_audit_records(SqliteSide{s}, records); },
      [&](const RedisBackend& r) { return redis_append_audit_records(r, records); },
      [&](const PostgresStorage& s) { return admin::append_audit_records(PgSide{s}, records); });
}

// The namespace is a plain string here, not an optional as in most methods, so each call concerns
// exactly one namespace and a caller with several must loop. The cutoffs are a structure of their
// own instead of a single time, so they must not be confused with the one passed to purge_dead.
Result<std::uint64_t> Storage::purge_audit_log(const std::string& namespace_name, const AuditCutoffs& cutoffs) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return retention::purge_audit_log(SqliteSide{s}, namespace_name, cutoffs); },
      [&](const RedisBackend& r) { return redis_purge_audit_log(r, namespace_name, cutoffs); },
      [&](const PostgresStorage& s) { return retention::purge_audit_log(PgSide{s}, namespace_name, cutoffs); });
}

// ---- Task logs, metrics and job errors ---------------------------------------------------------

Result<void> Storage::write_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                                     const std::string& message, const std::optional<std::string>& extra,
                                     const std::optional<std::string>& namespace_name) const {
  // Job id, task name, level and message are all strings in a row, so a call with two of them
  // swapped compiles and stores the text in the wrong columns. Only the extra data and the
  // namespace may be absent.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return admin::write_task_log(SqliteSide{s}, job_id, task_name, level, message, extra, namespace_name);
      },
      [&](const RedisBackend& r) {
        return redis_write_task_log(r, job_id, task_name, level, message, extra, namespace_name);
      },
      [&](const PostgresStorage& s) {
        return admin::write_task_log(PgSide{s}, job_id, task_name, level, message, extra, namespace_name);
      });
}

// There is no limit parameter, so the result is not capped by the caller, and a job that logs
// heavily can produce a large vector. query_task_logs is the variant that takes a limit.
Result<std::vector<LogEntry>> Storage::get_task_logs(const std::string& job_id,
                                                     const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return admin::get_task_logs(SqliteSide{s}, job_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_get_task_logs(r, job_id, namespace_name); },
      [&](const PostgresStorage& s) { return admin::get_task_logs(PgSide{s}, job_id, namespace_name); });
}

// An absent task name or level means that the filter is not given, which is different from an
// empty string. The since and limit arguments are both 64-bit integers side by side, so swapping
// them would compile and turn a timestamp into a row limit.
Result<std::vector<LogEntry>> Storage::query_task_logs(const std::optional<std::string>& task_name,
                                                       const std::optional<std::string>& level, std::int64_t since,
                                                       std::int64_t limit,
                                                       const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return admin::query_task_logs(SqliteSide{s}, task_name, level, since, limit, namespace_name);
      },
      [&](const RedisBackend& r) { return redis_query_task_logs(r, task_name, level, since, limit, namespace_name); },
      [&](const PostgresStorage& s) {
        return admin::query_task_logs(PgSide{s}, task_name, level, since, limit, namespace_name);
      });
}

// The time bound is required but the task name is optional, and there is no limit. The span
// between since and now is therefore what the caller can use to keep the result small.
Result<std::vector<MetricEntry>> Storage::get_metrics(const std::optional<std::string>& task_name, std::int64_t since,
                                                      const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return admin::get_metrics(SqliteSide{s}, task_name, since, namespace_name); },
      [&](const RedisBackend& r) { return redis_get_metrics(r, task_name, since, namespace_name); },
      [&](const PostgresStorage& s) { return admin::get_metrics(PgSide{s}, task_name, since, namespace_name); });
}

Result<std::vector<JobError>> Storage::get_job_errors(const std::string& job_id,
                                                      const std::optional<std::string>& namespace_name) const {
  // Errors are read through job_reads with the other lookups, whereas logs and metrics go through
  // admin. A failure of this call itself is reported by the Result and must not be mixed up with
  // the job errors listed inside it.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return job_reads::get_job_errors(SqliteSide{s}, job_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_get_job_errors(r, job_id, namespace_name); },
      [&](const PostgresStorage& s) { return job_reads::get_job_errors(PgSide{s}, job_id, namespace_name); });
}

// ---- Periodic tasks --------------------------------------------------------------------------

Result<void> Storage::register_periodic(const PeriodicEntry& entry) const {
  // Only the SQL paths are wrapped in the retry, since a unique violation is a database constraint
  // error and Redis has no such constraints. It can arise when two processes register the same
  // entry at once: the one that loses the insert gets a second run, which can then find the row
  // the other wrote.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        // The inner lambda repeats the whole registration, with a new SqliteSide each time, and
        // not just the failed statement. Running it twice works from the same input because the
        // entry is a const reference and is not consumed by the first attempt.
        return retried_once_on_unique_violation([&] { return coordination::register_periodic(SqliteSide{s}, entry); });
      },
      [&](const RedisBackend& r) { return redis_register_periodic(r, entry); },
      [&](const PostgresStorage& s) {
        return retried_once_on_unique_violation([&] { return coordination::register_periodic(PgSide{s}, entry); });
      });
}

// Entries are returned as the same PeriodicEntry type that register_periodic accepts, so a field
// added to that type has to be both written and read back by each backend.
Result<std::vector<PeriodicEntry>> Storage::list_periodic(const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::list_periodic(SqliteSide{s}, namespace_name); },
      [&](const RedisBackend& r) { return redis_list_periodic(r, namespace_name); },
      [&](const PostgresStorage& s) { return coordination::list_periodic(PgSide{s}, namespace_name); });
}

// The Redis function takes the namespace before the name, the reverse of this method and of the
// shared SQL function. To stop an entry but keep it, use set_periodic_enabled instead.
Result<bool> Storage::delete_periodic(const std::string& name, const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return coordination::delete_periodic(SqliteSide{s}, name, namespace_name); },
      [&](const RedisBackend& r) { return redis_delete_periodic(r, namespace_name, name); },
      [&](const PostgresStorage& s) { return coordination::delete_periodic(PgSide{s}, name, namespace_name); });
}

// The entry is addressed by name and namespace together, as in delete_periodic. The desired state
// is passed explicitly instead of being toggled, so repeating the call with the same value asks
// for the same end state.
Result<bool> Storage::set_periodic_enabled(const std::string& name, bool enabled,
                                           const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        // The flag stands between the name and the namespace here, while the Redis call puts the
        // namespace first and the flag last.
        return coordination::set_periodic_enabled(SqliteSide{s}, name, enabled, namespace_name);
      },
      [&](const RedisBackend& r) { return redis_set_periodic_enabled(r, namespace_name, name, enabled); },
      [&](const PostgresStorage& s) {
        return coordination::set_periodic_enabled(PgSide{s}, name, enabled, namespace_name);
      });
}

// ---- Settings and circuit breakers -----------------------------------------------------------

Result<bool> Storage::set_setting_if(const std::string& key, const std::optional<std::string>& expected,
                                     const std::string& value) const {
  // The expected value and the new one go to the backend in a single call, so that the comparison
  // and the write can be done as one step. Reading the setting first and writing it afterwards
  // would let another process change it in between. An absent expected value stays distinct from
  // an expected empty string.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return coordination::set_setting_if(SqliteSide{s}, key, expected, value); },
      [&](const RedisBackend& r) { return redis_set_setting_if(r, key, expected, value); },
      [&](const PostgresStorage& s) { return coordination::set_setting_if(PgSide{s}, key, expected, value); });
}

// Unlike set_setting_if, this takes no expected value, so a value another process has just written
// can be removed as well.
Result<bool> Storage::delete_setting(const std::string& key) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::delete_setting(SqliteSide{s}, key); },
      [&](const RedisBackend& r) { return redis_delete_setting(r, key); },
      [&](const PostgresStorage& s) { return coordination::delete_setting(PgSide{s}, key); });
}

// The ordered map gives the keys in sorted order whatever order the backend returned them in, so
// output is stable across the three backends. Settings have no namespace parameter here, nor do
// they when set or deleted.
Result<std::map<std::string, std::string>> Storage::list_settings() const {
  return dispatch(
      backend_, [](const SqliteStorage& s) { return coordination::list_settings(SqliteSide{s}); },
      [](const RedisBackend& r) { return redis_list_settings(r); },
      [](const PostgresStorage& s) { return coordination::list_settings(PgSide{s}); });
}

// The handlers capture nothing because the call has no arguments; adding a filter parameter would
// mean changing the empty captures as well.
Result<std::vector<CircuitBreakerState>> Storage::list_circuit_breakers() const {
  return dispatch(
      backend_, [](const SqliteStorage& s) { return coordination::list_circuit_breakers(SqliteSide{s}); },
      [](const RedisBackend& r) { return redis_list_circuit_breakers(r); },
      [](const PostgresStorage& s) { return coordination::list_circuit_breakers(PgSide{s}); });
}

// ---- Topics ----------------------------------------------------------------------------------

Result<void> Storage::declare_topic(const std::string& name, TopicMode mode,
                                    const std::optional<std::int64_t>& retention_ms) const {
  // Only the Redis function is given the current time, read inside its handler, so the clock is
  // not consulted for the SQL backends. An absent retention and a retention of 0 are different
  // inputs; do not collapse them with a default value on the way.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return topic_store::declare_topic(SqliteSide{s}, name, mode, retention_ms); },
      [&](const RedisBackend& r) { return redis_declare_topic(r, name, mode, retention_ms, now_ms()); },
      [&](const PostgresStorage& p) { return topic_store::declare_topic(PgSide{p}, name, mode, retention_ms); });
}

// This lists the topics set up through declare_topic, each with its name attached. It takes no
// namespace, and the topic methods below identify a topic by its name alone.
Result<std::vector<sql::NamedTopic>> Storage::list_declared_topics() const {
  return dispatch(
      backend_, [](const SqliteStorage& s) { return topic_store::list_declared_topics(SqliteSide{s}); },
      [](const RedisBackend& r) { return redis_list_declared_topics(r); },
      [](const PostgresStorage& p) { return topic_store::list_declared_topics(PgSide{p}); });
}

// Success carries no value, so the caller cannot tell from it whether the subscription was new or
// already there. The other subscription methods find it again by the pair of topic and
// subscription name.
Result<void> Storage::register_subscription(const SubEntry& subscription) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return topic_store::register_subscription(SqliteSide{s}, subscription); },
      [&](const RedisBackend& r) { return redis_register_subscription(r, subscription); },
      [&](const PostgresStorage& p) { return topic_store::register_subscription(PgSide{p}, subscription); });
}

// The list is not restricted by topic, so a caller interested in one topic has to filter the
// result itself.
Result<std::vector<SubEntry>> Storage::list_subscriptions() const {
  return dispatch(
      backend_, [](const SqliteStorage& s) { return topic_store::list_subscriptions(SqliteSide{s}); },
      [](const RedisBackend& r) { return redis_list_subscriptions(r); },
      [](const PostgresStorage& p) { return topic_store::list_subscriptions(PgSide{p}); });
}

// Topic and subscription name are both strings, and each handler passes the topic first. Swapping
// them compiles and would look for a subscription that does not exist. To pause a subscription
// without removing it, use set_subscription_active.
Result<bool> Storage::unsubscribe(const std::string& topic, const std::string& subscription_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return topic_store::unsubscribe(SqliteSide{s}, topic, subscription_name); },
      [&](const RedisBackend& r) { return redis_unsubscribe(r, topic, subscription_name); },
      [&](const PostgresStorage& p) { return topic_store::unsubscribe(PgSide{p}, topic, subscription_name); });
}

// The target state is given outright, so pausing twice asks for the same result as pausing once.
// The bool in the Result reports the outcome of the call and is not the new active state.
Result<bool> Storage::set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                              bool active) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return topic_store::set_subscription_active(SqliteSide{s}, topic, subscription_name, active);
      },
      [&](const RedisBackend& r) { return redis_set_subscription_active(r, topic, subscription_name, active); },
      [&](const PostgresStorage& p) {
        return topic_store::set_subscription_active(PgSide{p}, topic, subscription_name, active);
      });
}

// This is the cursor style of reading: the caller reads a batch, handles it, and then confirms it
// with ack_topic_cursor. Confirming before the work is done would lose the remaining messages
// after a crash, while confirming afterwards can mean handling some of them twice.
Result<std::vector<TopicMessage>> Storage::read_topic_messages(const std::string& topic,
                                                               const std::string& subscription_name,
                                                               std::int64_t limit) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return topic_store::read_topic_messages(SqliteSide{s}, topic, subscription_name, limit);
      },
      [&](const RedisBackend& r) { return redis_read_topic_messages(r, topic, subscription_name, limit); },
      [&](const PostgresStorage& p) {
        return topic_store::read_topic_messages(PgSide{p}, topic, subscription_name, limit);
      });
}

// One cursor stands for a position and so confirms a run of messages, where ack_message confirms a
// single one. After messages 1 to 5 have been read and only 1 to 3 handled, the cursor to confirm
// is that of message 3, not that of the last message read.
Result<bool> Storage::ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                       const std::string& cursor) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return topic_store::ack_topic_cursor(SqliteSide{s}, topic, subscription_name, cursor);
      },
      [&](const RedisBackend& r) { return redis_ack_topic_cursor(r, topic, subscription_name, cursor); },
      [&](const PostgresStorage& p) {
        return topic_store::ack_topic_cursor(PgSide{p}, topic, subscription_name, cursor);
      });
}

// This is the per-message style: each leased message is later settled with ack_message or
// nack_message. The visibility time is a duration and now is a point in time, both 64-bit, so
// swapping them would compile. The caller should pass a fresh time, because an old one makes the
// lease run out earlier than intended.
Result<std::vector<TopicMessage>> Storage::lease_topic_messages(const std::string& topic,
                                                                const std::string& subscription_name,
                                                                std::int64_t limit, std::int64_t visibility_ms,
                                                                std::int64_t now) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        // All three handlers receive the caller's time, unlike topic_backlog_stats, where only
        // Redis is given one.
        return topic_store::lease_topic_messages(SqliteSide{s}, topic, subscription_name, limit, visibility_ms, now);
      },
      [&](const RedisBackend& r) {
        return redis_lease_topic_messages(r, topic, subscription_name, limit, visibility_ms, now);
      },
      [&](const PostgresStorage& p) {
        return topic_store::lease_topic_messages(PgSide{p}, topic, subscription_name, limit, visibility_ms, now);
      });
}

// The message is identified by topic, subscription and message id together, so confirming it for
// one subscription says nothing about the others. The bool lets a caller tell a lease that was
// settled from one that was not, separately from a storage error.
Result<bool> Storage::ack_message(const std::string& topic, const std::string& subscription_name,
                                  const std::string& message_id) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return topic_store::ack_message(SqliteSide{s}, topic, subscription_name, message_id);
      },
      [&](const RedisBackend& r) {
        // Redis uses one function for both outcomes, and this literal is all that separates an ack
        // from a nack. It must stay in step with what that function and the readers of the lease
        // state expect, since a mistyped string would still compile.
        return redis_release_message_lease(r, topic, subscription_name, message_id, "acked");
      },
      [&](const PostgresStorage& p) {
        return topic_store::ack_message(PgSide{p}, topic, subscription_name, message_id);
      });
}

Result<bool> Storage::nack_message(const std::string& topic, const std::string& subscription_name,
                                   const std::string& message_id) const {
  // Giving a message back shares its Redis function with ack_message and differs only in the last
  // argument. The SQL side has two separate functions, so a change to how leases are released must
  // be made in both of those but only once for Redis.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return topic_store::nack_message(SqliteSide{s}, topic, subscription_name, message_id);
      },
      [&](const RedisBackend& r) { return redis_release_message_lease(r, topic, subscription_name, message_id, "0"); },
      [&](const PostgresStorage& p) {
        return topic_store::nack_message(PgSide{p}, topic, subscription_name, message_id);
      });
}

// The figures are per subscription, whereas topic_log_stats reports on the topic logs themselves.
// Two subscriptions on one topic can have different backlogs while the log they read is the same.
Result<std::vector<SubscriptionBacklog>> Storage::topic_backlog_stats() const {
  return dispatch(
      backend_, [](const SqliteStorage& s) { return topic_store::topic_backlog_stats(SqliteSide{s}); },
      [](const RedisBackend& r) { return redis_topic_backlog_stats(r, now_ms()); },
      [](const PostgresStorage& p) { return topic_store::topic_backlog_stats(PgSide{p}); });
}

Result<std::vector<TopicLogStat>> Storage::topic_log_stats() const {
  // The time for Redis is read when its handler runs, so two calls in a row, or this one after
  // topic_backlog_stats, use slightly different moments.
  return dispatch(
      backend_, [](const SqliteStorage& s) { return topic_store::topic_log_stats(SqliteSide{s}); },
      [](const RedisBackend& r) { return redis_topic_log_stats(r, now_ms()); },
      [](const PostgresStorage& p) { return topic_store::topic_log_stats(PgSide{p}); });
}

// ---- Workers and locks -----------------------------------------------------------------------

Result<void> Storage::register_worker(const WorkerRecord& worker) const {
  // Redis is given the current time for the registration, as it is again in worker_heartbeat. Both
  // readings come from now_ms, so the two can be compared with each other and with the time used
  // in reap_stale_workers.
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::register_worker(SqliteSide{s}, worker); },
      [&](const RedisBackend& r) { return redis_register_worker(r, worker, now_ms()); },
      [&](const PostgresStorage& s) { return coordination::register_worker(PgSide{s}, worker); });
}

// The result holds full records within an optional namespace; list_live_workers returns only ids
// and selects them by a cutoff instead. Use that one to decide who is still alive.
Result<std::vector<WorkerRecord>> Storage::list_workers(const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::list_workers(SqliteSide{s}, namespace_name); },
      [&](const RedisBackend& r) { return redis_list_workers(r, namespace_name); },
      [&](const PostgresStorage& s) { return coordination::list_workers(PgSide{s}, namespace_name); });
}

// This only asks for a drain and does not wait for the worker to finish, so a true result does not
// mean the worker has stopped.
Result<bool> Storage::request_worker_drain(const std::string& worker_id,
                                           const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return coordination::request_worker_drain(SqliteSide{s}, worker_id, namespace_name);
      },
      [&](const RedisBackend& r) { return redis_request_worker_drain(r, worker_id, namespace_name); },
      [&](const PostgresStorage& s) {
        return coordination::request_worker_drain(PgSide{s}, worker_id, namespace_name);
      });
}

// The lifetime is unsigned, so a negative number passed by mistake turns into an enormous one: -1
// becomes 18446744073709551615 milliseconds. A false result is a successful answer that the lock
// was not obtained and must be kept apart from an error.
Result<bool> Storage::acquire_lock(const std::string& lock_name, const std::string& owner_id,
                                   std::uint64_t ttl_ms) const {
  // Taking a lock has its own implementation in each SQL backend, while extending and releasing
  // share theirs. The separate functions must therefore leave a row that the shared ones can read.
  // Redis receives the time of the calling process, so processes that compete for a lock there
  // need clocks that roughly agree.
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return sqlite_acquire_lock(s, lock_name, owner_id, ttl_ms); },
      [&](const RedisBackend& r) { return redis_acquire_lock(r, lock_name, owner_id, ttl_ms, now_ms()); },
      [&](const PostgresStorage& s) { return pg_acquire_lock(s, lock_name, owner_id, ttl_ms); });
}

// The owner id is passed along with the name, so it has to be the same one that was given to
// acquire_lock. A holder should extend well before the lifetime ends: with 30,000 ms, extending
// every 10,000 ms leaves room for two failed attempts.
Result<bool> Storage::extend_lock(const std::string& lock_name, const std::string& owner_id,
                                  std::uint64_t ttl_ms) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return coordination::extend_lock(SqliteSide{s}, lock_name, owner_id, ttl_ms); },
      [&](const RedisBackend& r) { return redis_extend_lock(r, lock_name, owner_id, ttl_ms, now_ms()); },
      [&](const PostgresStorage& s) { return coordination::extend_lock(PgSide{s}, lock_name, owner_id, ttl_ms); });
}

// No time is needed here, only the name and the owner. The owner matters because a lock may have
// expired and been taken by somebody else; releasing by name alone would then free the new
// holder's lock.
Result<bool> Storage::release_lock(const std::string& lock_name, const std::string& owner_id) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::release_lock(SqliteSide{s}, lock_name, owner_id); },
      [&](const RedisBackend& r) { return redis_release_lock(r, lock_name, owner_id); },
      [&](const PostgresStorage& s) { return coordination::release_lock(PgSide{s}, lock_name, owner_id); });
}

// There are three outcomes: an error, a successful but empty optional, and a row. The row shows
// the lock at the moment of reading, so do not use it to decide that the lock is free; only
// acquire_lock can settle that.
Result<std::optional<sql::DistributedLockRow>> Storage::get_lock_info(const std::string& lock_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::get_lock_info(SqliteSide{s}, lock_name); },
      [&](const RedisBackend& r) { return redis_get_lock_info(r, lock_name); },
      [&](const PostgresStorage& s) { return coordination::get_lock_info(PgSide{s}, lock_name); });
}

// ---- Retention -------------------------------------------------------------------------------

Result<RetentionCounts> Storage::dry_run_retention(const RetentionCutoffs& cutoffs) const {
  // The preview is a separate function from the purges it predicts. If the rule for which rows
  // purge_completed, purge_dead or purge_audit_log selects is changed, dry_run has to be changed
  // with it, on the SQL side and for Redis, or the counts stop matching. Rows can also change
  // between the preview and a later purge.
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return retention::dry_run(SqliteSide{s}, cutoffs); },
      [&](const RedisBackend& r) { return redis_dry_run_retention(r, cutoffs); },
      [&](const PostgresStorage& s) { return retention::dry_run(PgSide{s}, cutoffs); });
}

// ---- Reaper ----------------------------------------------------------------------------------

Result<std::vector<std::string>> Storage::list_live_workers(std::int64_t cutoff) const {
  // The caller chooses the cutoff, so the length of silence that counts as dead is decided outside
  // this method. The ids come back in the form that reap_ephemeral_subscriptions accepts, so the
  // result can be handed straight to it.
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::list_live_workers(SqliteSide{s}, cutoff); },
      [&](const RedisBackend& r) { return redis_list_live_workers(r, cutoff); },
      [&](const PostgresStorage& s) { return coordination::list_live_workers(PgSide{s}, cutoff); });
}

// This takes no cutoff, unlike list_live_workers, so the two need not draw the line between live
// and stale workers at the same moment.
Result<std::vector<std::string>> Storage::reap_stale_workers() const {
  // The handlers differ in what they are given: Redis and Postgres receive the current time from
  // this process, while the SQLite function receives only the store.
  return dispatch(
      backend_, [](const SqliteStorage& s) { return sqlite_reap_stale_workers(s); },
      [](const RedisBackend& r) { return redis_reap_dead_workers(r, now_ms()); },
      [](const PostgresStorage& s) { return pg_reap_stale_workers(s, now_ms()); });
}

// The caller names the workers that are alive, so an empty list says that none is. If
// list_live_workers fails, pass the error on instead of substituting an empty list, or
// subscriptions of running workers could be treated as abandoned.
Result<std::int64_t> Storage::reap_ephemeral_subscriptions(std::vector<std::string> live_worker_ids) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        // The vector is taken by value so that it can be moved on without touching the caller's
        // copy. The capture is by reference, so the move acts on the parameter itself; making that
        // parameter const would silently turn the move into a copy. The second move in the
        // Postgres handler does no harm, because only one handler runs per call.
        return topic_store::reap_ephemeral_subscriptions(SqliteSide{s}, std::move(live_worker_ids));
      },
      [&](const RedisBackend& r) { return redis_reap_ephemeral_subscriptions(r, live_worker_ids, now_ms()); },
      [&](const PostgresStorage& p) {
        return topic_store::reap_ephemeral_subscriptions(PgSide{p}, std::move(live_worker_ids));
      });
}

// ---- Heartbeat -------------------------------------------------------------------------------

Result<std::optional<bool>> Storage::worker_heartbeat(const std::string& worker_id,
                                                      const std::optional<std::string>& resource_health) const {
  // The success value is an optional bool, giving three outcomes besides an error: empty, false
  // and true. Testing the optional itself only shows whether a value is present, so an optional
  // holding false still tests as true; check for presence first and then read the value.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return coordination::worker_heartbeat(SqliteSide{s}, worker_id, resource_health); },
      [&](const RedisBackend& r) { return redis_worker_heartbeat(r, worker_id, resource_health, now_ms()); },
      [&](const PostgresStorage& s) { return coordination::worker_heartbeat(PgSide{s}, worker_id, resource_health); });
}

}  // namespace tarvok

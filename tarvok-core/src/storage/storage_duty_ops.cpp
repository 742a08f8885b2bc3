// The storage operations of the scheduler's duties: leases, expiry, the reap and take-over of
// stalled attempts, the dead-letter retry, the retention purges and trims, periodic tasks, and
// the durable steps of a worker's attempts.
#include "storage/postgres/claim.hpp"
#include "storage/postgres/fence.hpp"
#include "storage/postgres/sql_side.hpp"
#include "storage/redis/dead_letters.hpp"
#include "storage/redis/exec_claims.hpp"
#include "storage/redis/finders.hpp"
#include "storage/redis/job_errors.hpp"
#include "storage/redis/locks.hpp"
#include "storage/redis/metrics.hpp"
#include "storage/redis/periodic.hpp"
#include "storage/redis/retention.hpp"
#include "storage/redis/settlement.hpp"
#include "storage/redis/steps.hpp"
#include "storage/redis/task_logs.hpp"
#include "storage/redis/topics.hpp"
#include "storage/sql_common/admin_ops.hpp"
#include "storage/sql_common/claim_ops.hpp"
#include "storage/sql_common/coordination.hpp"
#include "storage/sql_common/retention_ops.hpp"
#include "storage/sql_common/settlement.hpp"
#include "storage/sql_common/step_ops.hpp"
#include "storage/sql_common/topic_store.hpp"
#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/workers.hpp"
#include "storage/storage.hpp"
#include "storage/storage_dispatch.hpp"
#include "util/clock.hpp"

namespace tarvok {

using storage_detail::dispatch;

// The cutoff is the caller's: this method reads no clock and checks no range, so whatever number
// comes in reaches the backend as it is. SQLite and Postgres run one shared routine,
// coordination::reap_expired_locks, through their side adapters, while Redis has its own function.
// A change to the rule for expired locks therefore has to be made in both places to keep the
// backends alike.
Result<std::int64_t> Storage::reap_expired_locks(std::int64_t cutoff) const {
  // The arms are chosen by the type of the record held, not by their order in the list. With a
  // RedisBackend held, std::visit dereferences the pointer and only the middle lambda runs.
  // Capturing by reference is sound because the arm finishes before dispatch returns; an arm that
  // kept its captures for later work would be left with dangling references.
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::reap_expired_locks(SqliteSide{s}, cutoff); },
      [&](const RedisBackend& r) { return redis_reap_expired_locks(r, cutoff); },
      [&](const PostgresStorage& s) { return coordination::reap_expired_locks(PgSide{s}, cutoff); });
}

// The report callback is handed to the backend by reference and is never called or wrapped at this
// level, so when and how often it runs is decided inside the backend's routine. Whatever the
// callback captures has to stay alive for the length of this call.
Result<std::int64_t> Storage::expire_pending_jobs(std::int64_t now, const ExpiredJobsCallback& report) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return settlement::expire_pending_jobs(SqliteSide{s}, now, report); },
      [&](const RedisBackend& r) { return redis_expire_pending_jobs(r, now, report); },
      [&](const PostgresStorage& s) { return settlement::expire_pending_jobs(PgSide{s}, now, report); });
}

// The Redis counterpart goes by another name, redis_find_timed_out_jobs, so a search for the SQL
// name misses it. An absent namespace_name is passed on as nullopt and not replaced by a default,
// which leaves its meaning to each backend.
Result<std::vector<std::pair<Job, bool>>> Storage::reap_stale_claims(
    std::int64_t now, const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return claims::reap_stale_claims(SqliteSide{s}, now, namespace_name); },
      [&](const RedisBackend& r) { return redis_find_timed_out_jobs(r, now, namespace_name); },
      [&](const PostgresStorage& s) { return claims::reap_stale_claims(PgSide{s}, now, namespace_name); });
}

// The outcome has three cases: an error, a success holding false and a success holding true.
// Testing the Result itself only tells success from error, so a caller has to look at the value
// inside to learn whether the attempt was taken.
Result<bool> Storage::take_timed_out_attempt(const std::string& job_id, std::int32_t attempt, std::int64_t started_at,
                                             std::int64_t now) const {
  // The arguments go on in the same order for each backend. started_at and now are neighbours of
  // the same integer type, so swapping them in one arm would still compile and only that backend
  // would misbehave.
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return claims::take_timed_out_attempt(SqliteSide{s}, job_id, attempt, started_at, now);
      },
      [&](const RedisBackend& r) { return redis_take_timed_out_attempt(r, job_id, attempt, started_at, now); },
      [&](const PostgresStorage& s) {
        return claims::take_timed_out_attempt(PgSide{s}, job_id, attempt, started_at, now);
      });
}

// Unlike its neighbours, this operation has no routine shared by the SQL backends: each arm calls
// a function of its own and gets the store directly, without a side adapter. A new
// SettleDeadlineCondition value has to be considered in three implementations, the Redis one being
// redis_collect_claim_settle.
Result<bool> Storage::clear_settle_deadline(const std::string& job_id, SettleDeadlineCondition condition,
                                            const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return sqlite_clear_settle_deadline(s, job_id, condition, namespace_name); },
      [&](const RedisBackend& r) { return redis_collect_claim_settle(r, job_id, condition, namespace_name); },
      [&](const PostgresStorage& s) { return pg_clear_settle_deadline(s, job_id, condition, namespace_name); });
}

// The list of live workers is passed on unfiltered, and an empty list gets no early return here. A
// caller that failed to learn which workers are alive should not pass an empty list in place of
// that error, since the two look the same from here on.
Result<std::vector<std::pair<Job, std::string>>> Storage::list_orphaned_claims(
    const std::vector<std::string>& live_workers, const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return claims::list_orphaned_claims(SqliteSide{s}, live_workers, namespace_name); },
      [&](const RedisBackend& r) { return redis_find_orphaned_jobs(r, live_workers, namespace_name); },
      [&](const PostgresStorage& s) { return claims::list_orphaned_claims(PgSide{s}, live_workers, namespace_name); });
}

// old_owner and new_owner are both plain strings, so a swapped call compiles without a warning;
// the order is job, old owner, new owner in all three arms. The pair sits inside a Result, so a
// successful Result may still carry false as its first member.
Result<std::pair<bool, std::int64_t>> Storage::adopt_claim(const std::string& job_id, const std::string& old_owner,
                                                           const std::string& new_owner) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return claims::adopt_claim(SqliteSide{s}, job_id, old_owner, new_owner); },
      [&](const RedisBackend& r) { return redis_adopt_execution_claim(r, job_id, old_owner, new_owner); },
      [&](const PostgresStorage& s) { return claims::adopt_claim(PgSide{s}, job_id, old_owner, new_owner); });
}

// The result is a signed count, while the purges of errors, metrics and logs further down return
// an unsigned one. Code that adds these counts together has to convert one of them.
Result<std::int64_t> Storage::purge_stale_claims(std::int64_t cutoff) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return claims::purge_stale_claims(SqliteSide{s}, cutoff); },
      [&](const RedisBackend& r) { return redis_purge_execution_claims(r, cutoff); },
      [&](const PostgresStorage& s) { return claims::purge_stale_claims(PgSide{s}, cutoff); });
}

// queues is taken by value so that the SQL arms can move it onward; a caller that still needs its
// own list passes a copy.
Result<std::vector<DeadJobEntry>> Storage::list_dead_for_auto_retry(std::int64_t cutoff, std::int32_t max_dlq_retries,
                                                                    const std::optional<std::string>& namespace_name,
                                                                    std::vector<std::string> queues,
                                                                    std::int64_t limit) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        // Two arms move from the same queues, which is fine because only the held backend's arm
        // runs. The vector may be empty afterwards, so nothing may read it after dispatch.
        // Wrapping this call in retried_once_on_unique_violation would also break it, as a second
        // run could see a list already moved away.
        return admin::list_dead_for_auto_retry(SqliteSide{s}, cutoff, max_dlq_retries, namespace_name,
                                               std::move(queues), limit);
      },
      [&](const RedisBackend& r) {
        return redis_dead_letters_due_for_retry(r, cutoff, max_dlq_retries, namespace_name, queues, limit);
      },
      [&](const PostgresStorage& s) {
        return admin::list_dead_for_auto_retry(PgSide{s}, cutoff, max_dlq_retries, namespace_name, std::move(queues),
                                               limit);
      });
}

// The bound is a number of rows and not a time, unlike the cutoff of the purges below. Zero and
// negative values are not caught here, so they reach the backend unchanged.
Result<std::uint64_t> Storage::trim_archived_over(const std::optional<std::string>& namespace_name,
                                                  std::int64_t max_rows) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return retention::trim_archived_over(SqliteSide{s}, namespace_name, max_rows); },
      [&](const RedisBackend& r) { return redis_trim_archived_over(r, namespace_name, max_rows); },
      [&](const PostgresStorage& s) { return retention::trim_archived_over(PgSide{s}, namespace_name, max_rows); });
}

// Takes the same arguments as trim_archived_over but goes to separate routines, so a change to one
// trim does not carry over to the other.
Result<std::uint64_t> Storage::trim_dead_over(const std::optional<std::string>& namespace_name,
                                              std::int64_t max_rows) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return retention::trim_dead_over(SqliteSide{s}, namespace_name, max_rows); },
      [&](const RedisBackend& r) { return redis_trim_dead_over(r, namespace_name, max_rows); },
      [&](const PostgresStorage& s) { return retention::trim_dead_over(PgSide{s}, namespace_name, max_rows); });
}

// There is no namespace parameter, so a caller cannot narrow this purge to one namespace as it can
// with the two trims above.
Result<std::uint64_t> Storage::purge_job_errors(std::int64_t cutoff) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return retention::purge_job_errors(SqliteSide{s}, cutoff); },
      [&](const RedisBackend& r) { return redis_purge_job_errors(r, cutoff); },
      [&](const PostgresStorage& s) { return retention::purge_job_errors(PgSide{s}, cutoff); });
}

Result<std::uint64_t> Storage::purge_metrics(std::int64_t cutoff) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return retention::purge_metrics(SqliteSide{s}, cutoff); },
      [&](const RedisBackend& r) { return redis_purge_metrics(r, cutoff); },
      [&](const PostgresStorage& s) { return retention::purge_metrics(PgSide{s}, cutoff); });
}

Result<std::uint64_t> Storage::purge_task_logs(std::int64_t cutoff) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return retention::purge_task_logs(SqliteSide{s}, cutoff); },
      [&](const RedisBackend& r) { return redis_purge_task_logs(r, cutoff); },
      [&](const PostgresStorage& s) { return retention::purge_task_logs(PgSide{s}, cutoff); });
}

// This purge takes the current time and a limit where the others take a cutoff. Both are int64
// values, so mixing them up would compile.
Result<std::int64_t> Storage::purge_topic_messages(std::int64_t now, std::int64_t limit) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return topic_store::purge_topic_messages(SqliteSide{s}, now, limit); },
      [&](const RedisBackend& r) { return redis_purge_topic_messages(r, now, limit); },
      [&](const PostgresStorage& p) { return topic_store::purge_topic_messages(PgSide{p}, now, limit); });
}

Result<std::vector<PeriodicEntry>> Storage::list_due_periodic(std::int64_t now,
                                                              const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return coordination::list_due_periodic(SqliteSide{s}, now, namespace_name); },
      [&](const RedisBackend& r) { return redis_due_periodic_tasks(r, now, namespace_name); },
      [&](const PostgresStorage& s) { return coordination::list_due_periodic(PgSide{s}, now, namespace_name); });
}

// Three neighbouring int64 values follow the name: last_run, next_run and expected_next_run. The
// compiler cannot catch a mix-up, so check their order at each call and in each arm.
Result<bool> Storage::advance_periodic(const std::string& name, std::int64_t last_run, std::int64_t next_run,
                                       std::int64_t expected_next_run,
                                       const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return coordination::advance_periodic(SqliteSide{s}, name, last_run, next_run, expected_next_run,
                                              namespace_name);
      },
      [&](const RedisBackend& r) {
        // The Redis function takes the namespace before the name, the reverse of the SQL routine,
        // where it comes last. Exchanging the two does not compile, because an optional string
        // does not convert to a plain one.
        return redis_advance_periodic(r, namespace_name, name, last_run, next_run, expected_next_run);
      },
      [&](const PostgresStorage& s) {
        return coordination::advance_periodic(PgSide{s}, name, last_run, next_run, expected_next_run, namespace_name);
      });
}

Result<std::vector<StepSnapshot>> Storage::load_job_steps(const std::string& job_id,
                                                          const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return steps::load_job_steps(SqliteSide{s}, job_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_load_job_steps(r, job_id, namespace_name); },
      [&](const PostgresStorage& s) { return steps::load_job_steps(PgSide{s}, job_id, namespace_name); });
}

// An absent epoch travels on as nullopt and is not turned into 0, so the backends can tell "no
// epoch given" from an epoch of zero. Keep the optional when adding an arm.
Result<bool> Storage::commit_step(const StepToCommit& step, const std::string& owner, std::int32_t attempt,
                                  std::optional<std::int64_t> epoch, const StepLimits& limits,
                                  const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return steps::commit_step(SqliteSide{s}, step, owner, attempt, epoch, limits, namespace_name);
      },
      [&](const RedisBackend& r) {
        // The Redis name has an extra word, redis_commit_run_step, which sets it apart from
        // redis_commit_sleep_step.
        return redis_commit_run_step(r, step, owner, attempt, epoch, limits, namespace_name);
      },
      [&](const PostgresStorage& s) {
        return steps::commit_step(PgSide{s}, step, owner, attempt, epoch, limits, namespace_name);
      });
}

// Differs from commit_step by wake_at, which sits between epoch and limits, and by a result that
// pairs the flag with an integer. A change to the shared arguments, such as owner, attempt or
// epoch, usually has to be made in both methods and their six arms.
Result<std::pair<bool, std::int64_t>> Storage::commit_sleep_step(
    const StepToCommit& step, const std::string& owner, std::int32_t attempt, std::optional<std::int64_t> epoch,
    std::int64_t wake_at, const StepLimits& limits, const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return steps::commit_sleep_step(SqliteSide{s}, step, owner, attempt, epoch, wake_at, limits, namespace_name);
      },
      [&](const RedisBackend& r) {
        return redis_commit_sleep_step(r, step, owner, attempt, epoch, wake_at, limits, namespace_name);
      },
      [&](const PostgresStorage& s) {
        return steps::commit_sleep_step(PgSide{s}, step, owner, attempt, epoch, wake_at, limits, namespace_name);
      });
}

}  // namespace tarvok

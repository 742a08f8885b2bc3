// The storage operations of the scheduler: claims, execution claims and their fence, settlement of
// attempts, the counts behind the concurrency limits, and the wakes.
#include <algorithm>
#include <utility>

#include "storage/postgres/claim.hpp"
#include "storage/postgres/fence.hpp"
#include "storage/postgres/settlement.hpp"
#include "storage/postgres/sql_side.hpp"
#include "storage/redis/cancellation.hpp"
#include "storage/redis/claim.hpp"
#include "storage/redis/completion.hpp"
#include "storage/redis/dead_letters.hpp"
#include "storage/redis/exec_claims.hpp"
#include "storage/redis/job_errors.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/metrics.hpp"
#include "storage/redis/push.hpp"
#include "storage/redis/settlement.hpp"
#include "storage/redis/small_stores.hpp"
#include "storage/redis/stats.hpp"
#include "storage/sql_common/admin_ops.hpp"
#include "storage/sql_common/claim_ops.hpp"
#include "storage/sql_common/coordination.hpp"
#include "storage/sql_common/job_reads.hpp"
#include "storage/sql_common/settlement.hpp"
#include "storage/sqlite/claim.hpp"
#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/transaction.hpp"
#include "storage/storage.hpp"
#include "storage/storage_dispatch.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

using storage_detail::dispatch;

namespace {

// Claim commits waiting at once share one flush of the server's log. Past 8 the claims mostly add
// CPU and lock traffic on the same queue heads; fewer places than that (a small channel) start
// fewer passes anyway, as each sets its places aside first.
constexpr std::size_t kPgClaimOverlap = 8;

}  // namespace

// The two SQL backends share one algorithm in claims::claim_batch, which reaches the database
// through SqliteSide or PgSide; Redis has a routine of its own. Most operations below follow this
// split, so a change to the shared function reaches both SQL backends, while Redis has to be
// changed separately.
Result<ClaimedBatch> Storage::claim_batch(const std::vector<std::string>& queues, std::int64_t now,
                                          const std::optional<std::string>& namespace_name, std::size_t limit,
                                          const LifoQueues& lifo_queues) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return claims::claim_batch(SqliteSide{s}, queues, now, namespace_name, limit, lifo_queues);
      },
      [&](const RedisBackend& r) {
        // Redis has no newest-first claim: lifo_queues does not apply.
        return redis_dequeue_batch(r, queues, now, namespace_name, limit);
      },
      [&](const PostgresStorage& s) {
        return claims::claim_batch(PgSide{s}, queues, now, namespace_name, limit, lifo_queues);
      });
}

// The Redis arm leaves out lifo_queues here too, so a queue listed there is claimed newest first
// on the SQL backends at most.
Result<ClaimedJob> Storage::claim_next_job(const std::vector<std::string>& queues, std::int64_t now,
                                           const std::optional<std::string>& namespace_name,
                                           const LifoQueues& lifo_queues) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return claims::claim_next_job(SqliteSide{s}, queues, now, namespace_name, lifo_queues);
      },
      [&](const RedisBackend& r) { return redis_dequeue(r, queues, now, namespace_name); },
      [&](const PostgresStorage& s) {
        return claims::claim_next_job(PgSide{s}, queues, now, namespace_name, lifo_queues);
      });
}

// Works like claim_batch, but also passes the owner down, so that the backend can tie the claims
// to it in the same call. The caller then needs no insert_execution_claim for each job.
Result<OwnedClaimBatch> Storage::claim_owned_batch(const std::vector<std::string>& queues, std::int64_t now,
                                                   const std::optional<std::string>& namespace_name, std::size_t limit,
                                                   const LifoQueues& lifo_queues, const std::string& owner) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return claims::claim_owned_batch(SqliteSide{s}, queues, now, namespace_name, limit, lifo_queues, owner);
      },
      [&](const RedisBackend& r) {
        // Redis has no newest-first claim: lifo_queues does not apply.
        return redis_claim_owned_batch(r, queues, now, namespace_name, limit, owner);
      },
      [&](const PostgresStorage& s) {
        return claims::claim_owned_batch(PgSide{s}, queues, now, namespace_name, limit, lifo_queues, owner);
      });
}

// The result has three outcomes: an error when the backend call failed, an empty optional when the
// claim was not won, and otherwise the epoch of the claim. Callers must tell the first two apart,
// since only the second is an answer about the job.
Result<std::optional<std::int64_t>> Storage::insert_execution_claim(const std::string& job_id,
                                                                    const std::string& owner) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return sqlite_insert_execution_claim(s, job_id, owner); },
      [&](const RedisBackend& r) -> Result<std::optional<std::int64_t>> {
        // TRY leaves the lambda on an error, so the pair is unpacked only after a successful call.
        auto [won, epoch] = TRY(redis_claim_execution(r, job_id, owner));
        // Folds the Redis pair into the form the SQL arms return. With won true and epoch 7 the
        // result holds 7; with won false it is empty whatever the epoch, so a loser never receives
        // a number it could mistake for its own claim.
        return won ? std::optional(epoch) : std::nullopt;
      },
      [&](const PostgresStorage& s) { return pg_insert_execution_claim(s, job_id, owner); });
}

// The Redis counterpart goes by another name, redis_clear_execution_claim, but takes the same job
// id and namespace.
Result<void> Storage::release_claim(const std::string& job_id, const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return claims::release_claim(SqliteSide{s}, job_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_clear_execution_claim(r, job_id, namespace_name); },
      [&](const PostgresStorage& s) { return claims::release_claim(PgSide{s}, job_id, namespace_name); });
}

// Takes no ClaimIdentity, so unlike settle_retry it gives the backend no claim to compare with.
// Use settle_retry where the move must depend on the caller's claim.
Result<void> Storage::reschedule_job(const std::string& job_id, std::int64_t at,
                                     const std::optional<std::string>& namespace_name, std::int32_t attempt) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return settlement::reschedule_job(SqliteSide{s}, job_id, at, namespace_name, attempt);
      },
      [&](const RedisBackend& r) { return redis_reschedule_job(r, job_id, at, namespace_name, attempt); },
      [&](const PostgresStorage& s) {
        return settlement::reschedule_job(PgSide{s}, job_id, at, namespace_name, attempt);
      });
}

// Takes the whole Job, not just its id as the other settlements do. An absent replacement_metadata
// or attempt is passed on as absent; no arm puts a default in its place.
Result<DeadLetterOutcome> Storage::dead_letter_job(const Job& job, const std::string& reason,
                                                   const std::optional<std::string>& replacement_metadata, bool shed,
                                                   std::optional<SettledAttempt> attempt) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return settlement::dead_letter_job(SqliteSide{s}, job, reason, replacement_metadata, shed, attempt);
      },
      [&](const RedisBackend& r) { return redis_dead_letter_job(r, job, reason, replacement_metadata, shed, attempt); },
      [&](const PostgresStorage& s) {
        return settlement::dead_letter_job(PgSide{s}, job, reason, replacement_metadata, shed, attempt);
      });
}

Result<std::vector<std::string>> Storage::list_paused_queues(const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return coordination::list_paused_queues(SqliteSide{s}, namespace_name); },
      [&](const RedisBackend& r) { return redis_list_paused_queues(r, namespace_name); },
      [&](const PostgresStorage& s) { return coordination::list_paused_queues(PgSide{s}, namespace_name); });
}

Result<QueueStats> Storage::stats_by_queue(const std::string& queue,
                                           const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return job_reads::stats_by_queue(SqliteSide{s}, queue, namespace_name); },
      [&](const RedisBackend& r) { return redis_stats_by_queue(r, queue, namespace_name); },
      [&](const PostgresStorage& s) { return job_reads::stats_by_queue(PgSide{s}, queue, namespace_name); });
}

// Counts by task name, where count_running_in_queue counts by queue. Both take the same argument
// types, two strings' worth of name and namespace, so calling the wrong one compiles.
Result<std::int64_t> Storage::count_running_for_task(const std::string& task_name,
                                                     const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return job_reads::count_running_for_task(SqliteSide{s}, task_name, namespace_name);
      },
      [&](const RedisBackend& r) { return redis_count_running_by_task(r, task_name, namespace_name); },
      [&](const PostgresStorage& s) {
        return job_reads::count_running_for_task(PgSide{s}, task_name, namespace_name);
      });
}

Result<std::int64_t> Storage::count_running_in_queue(const std::string& queue,
                                                     const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) { return job_reads::count_running_in_queue(SqliteSide{s}, queue, namespace_name); },
      [&](const RedisBackend& r) { return redis_count_running_in_queue(r, queue, namespace_name); },
      [&](const PostgresStorage& s) { return job_reads::count_running_in_queue(PgSide{s}, queue, namespace_name); });
}

// Each backend has its own fence check, called on the storage directly without a SqliteSide or
// PgSide. The result carries two answers: whether the check ran, and what it found. Testing the
// Result itself only tells that the call succeeded; a false inside it must be read separately.
Result<bool> Storage::check_claim_fence(const ClaimIdentity& identity) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return sqlite_check_claim_fence(s, identity); },
      [&](const RedisBackend& r) { return redis_check_claim_fence(r, identity); },
      [&](const PostgresStorage& s) { return pg_check_claim_fence(s, identity); });
}

Result<void> Storage::record_job_error(const std::string& job_id, std::int32_t attempt, const std::string& error,
                                       const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return settlement::record_job_error(SqliteSide{s}, job_id, attempt, error, namespace_name);
      },
      [&](const RedisBackend& r) { return redis_record_job_error(r, job_id, attempt, error, namespace_name); },
      [&](const PostgresStorage& s) {
        return settlement::record_job_error(PgSide{s}, job_id, attempt, error, namespace_name);
      });
}

// wall_time_ns and memory_bytes are neighbours of the same type, so swapping them compiles without
// a warning. All three arms keep the order of this signature.
Result<void> Storage::record_metric(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns,
                                    std::int64_t memory_bytes, bool succeeded,
                                    const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return admin::record_metric(SqliteSide{s}, task_name, job_id, wall_time_ns, memory_bytes, succeeded,
                                    namespace_name);
      },
      [&](const RedisBackend& r) {
        return redis_record_metric(r, task_name, job_id, wall_time_ns, memory_bytes, succeeded, namespace_name);
      },
      [&](const PostgresStorage& s) {
        return admin::record_metric(PgSide{s}, task_name, job_id, wall_time_ns, memory_bytes, succeeded,
                                    namespace_name);
      });
}

// A job that is not found is an empty optional inside a successful Result; an error means the
// lookup itself failed.
Result<std::optional<Job>> Storage::get_job(const std::string& job_id,
                                            const std::optional<std::string>& namespace_name) const {
  return dispatch(
      backend_, [&](const SqliteStorage& s) { return job_reads::get_job(SqliteSide{s}, job_id, namespace_name); },
      [&](const RedisBackend& r) { return redis_get_job(r, job_id, namespace_name); },
      [&](const PostgresStorage& s) { return job_reads::get_job(PgSide{s}, job_id, namespace_name); });
}

// The identity is optional and goes to the backend as given, so the claim check and the move to
// retry can happen in one backend operation. Calling check_claim_fence first and reschedule_job
// afterwards would leave a gap in which the claim could change hands.
Result<void> Storage::settle_retry(const std::string& job_id, std::int64_t retry_at,
                                   const std::optional<std::string>& namespace_name, std::int32_t attempt,
                                   const std::optional<ClaimIdentity>& identity) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return settlement::settle_retry(SqliteSide{s}, job_id, retry_at, namespace_name, attempt, identity);
      },
      [&](const RedisBackend& r) { return redis_settle_retry(r, job_id, retry_at, namespace_name, attempt, identity); },
      [&](const PostgresStorage& s) {
        return settlement::settle_retry(PgSide{s}, job_id, retry_at, namespace_name, attempt, identity);
      });
}

// Returns jobs rather than void, so callers have a list to handle after a successful settlement,
// and it may be empty. The Redis arm uses redis_finish_requested_cancel for the same step.
Result<std::vector<Job>> Storage::settle_cancelled(const std::string& job_id,
                                                   const std::optional<std::string>& namespace_name,
                                                   const std::optional<ClaimIdentity>& identity) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        return settlement::settle_cancelled(SqliteSide{s}, job_id, namespace_name, identity);
      },
      [&](const RedisBackend& r) { return redis_finish_requested_cancel(r, job_id, namespace_name, identity); },
      [&](const PostgresStorage& s) {
        return settlement::settle_cancelled(PgSide{s}, job_id, namespace_name, identity);
      });
}

// Each backend wakes differently: SQLite signals within the process, Redis publishes a message,
// and PostgreSQL does nothing, as its listener is a ticker. Only Redis uses the namespace, queue
// and time. Nothing is returned, so a caller cannot learn whether a wake arrived and must not
// depend on it.
void Storage::wake_due_job(const std::optional<std::string>& namespace_name, const std::string& queue,
                           std::int64_t at) const {
  dispatch(
      backend_,
      [&](const SqliteStorage& s) {
        {
          // The flag changes under the mutex so that a waiter checking it under the same lock
          // cannot miss the wake between its check and its sleep. The inner block ends before the
          // notify, so the woken thread does not run straight into a lock still held here.
          std::lock_guard lock(s.wake_state->mu);
          // A flag, not a counter: two wakes before the listener looks leave it true once, and
          // count as one.
          s.wake_state->woken = true;
        }
        // Wakes at most one waiter, whatever the number of threads waiting on the signal.
        s.wake_signal->notify_one();
      },
      [&](const RedisBackend& r) { publish_wake_notify(r, namespace_name, queue, at); }, [](const PostgresStorage&) {});
}

// All three backends return a listener, each of a different kind inside PushListener. Only the
// Redis one is given the namespace and queues; the others wake without regard to them.
std::optional<PushListener> Storage::start_push_listener(const std::optional<std::string>& namespace_name,
                                                         const std::vector<std::string>& queues) const {
  return dispatch(
      backend_,
      [&](const SqliteStorage& s) -> std::optional<PushListener> {
        // Turned on before the listener is handed out, and not turned off again in this function.
        s.push_dispatch->store(true);
        // Holds the same signal and state that wake_due_job uses, which is how a wake in this
        // process reaches the listener.
        return PushListener{LocalPushListener{s.wake_signal, s.wake_state}};
      },
      [&](const RedisBackend& r) -> std::optional<PushListener> {
        // The listener thread stops by itself once the receiver is gone: nothing to hold.
        auto ready = std::make_shared<NotifySignal>();
        // The same ready object goes to the listener thread and to the returned
        // ChannelPushListener, so what the thread signals is seen by the holder. Shared ownership
        // keeps it alive until both have let go.
        return PushListener{ChannelPushListener{start_redis_listener(r, namespace_name, queues, ready), {}, ready}};
      },
      [](const PostgresStorage&) -> std::optional<PushListener> { return PushListener{pg_start_push_ticker()}; });
}

// An empty optional means the backend has no batch size of its own to suggest, and the choice
// stays with the caller. Only Redis names one.
std::optional<std::size_t> Storage::default_claim_batch() const {
  return dispatch(
      backend_, [](const SqliteStorage&) -> std::optional<std::size_t> { return std::nullopt; },
      [](const RedisBackend&) -> std::optional<std::size_t> { return kRedisClaimBatch; },
      [](const PostgresStorage&) -> std::optional<std::size_t> { return std::nullopt; });
}

// How many claims may run at once. SQLite and Redis stay at 1; PostgreSQL derives the number from
// the size of its pool and never goes below 1.
std::size_t Storage::claim_overlap() const {
  return dispatch(
      backend_, [](const SqliteStorage&) -> std::size_t { return 1; },
      [](const RedisBackend&) -> std::size_t { return 1; },
      [](const PostgresStorage& s) -> std::size_t {
        // Connections beyond the overlapped claims: the worker loop's settle and one for the
        // rest (maintenance, heartbeats, task-side calls), so no claim waits for a checkout.
        constexpr std::size_t kKeptFree = 2;
        const std::size_t pool = s.pool->max_size();
        // A pool of 20 gives min(8, 18) = 8, a pool of 6 gives 4, and pools of 3 or fewer give 1.
        // The comparison must come before the subtraction: the sizes are unsigned, so 1 - 2 would
        // wrap to a huge number and the minimum would come out as 8.
        return pool > kKeptFree ? std::min(kPgClaimOverlap, pool - kKeptFree) : 1;
      });
}

// True for PostgreSQL only, the one backend whose claim_overlap can exceed 1.
bool Storage::settles_while_gathering() const {
  return dispatch(
      backend_, [](const SqliteStorage&) { return false; }, [](const RedisBackend&) { return false; },
      [](const PostgresStorage&) { return true; });
}

// The returned lock may own nothing: on Redis and PostgreSQL, on SQLite without a gate, and after
// a wait that timed out. Callers that need to know must ask owns_lock(). An owned turn lasts as
// long as the returned object, and has to be released on the thread that took it, as the mutex
// requires. Unlike SqliteHeld::take_turn, this leaves the gate's depth count alone.
std::unique_lock<std::recursive_timed_mutex> Storage::take_write_turn() const {
  return dispatch(
      backend_,
      [](const SqliteStorage& s) {
        std::unique_lock<std::recursive_timed_mutex> turn;
        if (s.write_gate) {
          // defer_lock ties the lock to the mutex without taking it, so the wait that follows can
          // be bounded. Its result is dropped on purpose: after a time-out the caller goes on
          // without the turn, rather than blocking for good.
          turn = std::unique_lock(s.write_gate->mu, std::defer_lock);
          (void)turn.try_lock_for(kSqliteWriteGateWait);
        }
        // The lock is moved out, so an owned turn is not released on return.
        return turn;
      },
      [](const RedisBackend&) { return std::unique_lock<std::recursive_timed_mutex>(); },
      [](const PostgresStorage&) { return std::unique_lock<std::recursive_timed_mutex>(); });
}

// Tells whether a write gate exists at all, not whether someone holds it now;
// write_turn_held_elsewhere answers that.
bool Storage::writers_take_turns() const {
  return dispatch(
      backend_, [](const SqliteStorage& s) { return s.write_gate != nullptr; },
      [](const RedisBackend&) { return false; }, [](const PostgresStorage&) { return false; });
}

// A momentary probe: the gate may be taken or freed right after the answer, so use it as a hint
// and not as permission to write.
bool Storage::write_turn_held_elsewhere() const {
  return dispatch(
      backend_,
      [](const SqliteStorage& s) {
        // Without a gate there is no turn to hold, and the pointer must not be dereferenced below.
        if (!s.write_gate) return false;
        // The gate is recursive: a thread that holds it takes it again, and finds it free.
        std::unique_lock turn(s.write_gate->mu, std::try_to_lock);
        // Ownership is read before turn is destroyed. If the probe did get the gate, the
        // destructor gives it back on return, so the check leaves nothing held.
        return !turn.owns_lock();
      },
      [](const RedisBackend&) { return false; }, [](const PostgresStorage&) { return false; });
}

// Redis only: a PostgreSQL scheduler polls like an SQLite one unless push dispatch is asked for.
bool Storage::subscribes_push_by_default() const {
  // This is only the default: start_push_listener returns a listener on every backend, including
  // the two that answer false here.
  return dispatch(
      backend_, [](const SqliteStorage&) { return false; }, [](const RedisBackend&) { return true; },
      [](const PostgresStorage&) { return false; });
}

}  // namespace tarvok

#pragma once
// The storage handle: the one value through which the engine reaches its database. Its variant
// names the backend, and every operation here is one std::visit with one arm per backend, so a new
// backend fails to compile until each operation has its arm.
//
// Enqueues from outside the storage layer go through the quota-gated operations (enqueue ...
// enqueue_debounced, defined in storage/quota_gate.cpp); the *_ungated ones are the gate's.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "job/admission_records.hpp"
#include "job/audit_record.hpp"
#include "job/core_error.hpp"
#include "job/durable_step.hpp"
#include "job/job.hpp"
#include "job/job_error.hpp"
#include "job/new_job.hpp"
#include "job/periodic.hpp"
#include "job/topic.hpp"
#include "quota/namespace_quota.hpp"
#include "storage/admin_records.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/push_listener.hpp"
#include "storage/records.hpp"
#include "storage/redis_connection.hpp"
#include "storage/sql_connection.hpp"

namespace tarvok {

struct PublishRequest;
// The backends' own records; only the facade's sources (and a backend's tests) see them.
struct SqliteStorage;
struct RedisBackend;
struct PostgresStorage;

class Storage {
 public:
  // One arm per backend; the handle and its copies share the backend's pools and state.
  using Backend = std::variant<std::shared_ptr<const SqliteStorage>, std::shared_ptr<const RedisBackend>,
                               std::shared_ptr<const PostgresStorage>>;

  // A handle on an opened backend (queues open through open_sqlite).
  explicit Storage(SqliteStorage backend);
  explicit Storage(RedisBackend backend);
  explicit Storage(PostgresStorage backend);

  const Backend& backend() const { return backend_; }
  // The namespace quotas this handle and its copies read recently.
  QuotaCache& quota_cache() const;

  // The backend's migrations, then check_storage_contract. A contract failure discards the
  // report; the migrations that ran stay applied.
  Result<MigrationReport> migrate() const;
  // Fails when the stored floor "contract:min_sdk" does not parse or is above what this build
  // speaks; an absent floor passes.
  Result<void> check_storage_contract() const;

  // ---- Quota-gated enqueues (storage/quota_gate.cpp) ----------------------------------------
  // A request a "drop" quota sheds comes back as a Dead job (recorded as a dead letter), in its
  // position; a "reject" quota fails the whole call.
  Result<Job> enqueue(EnqueueRequest request) const;
  Result<std::vector<Job>> enqueue_batch(std::vector<EnqueueRequest> requests) const;
  Result<UniqueEnqueued> enqueue_unique(EnqueueRequest request) const;
  Result<std::vector<UniqueEnqueued>> enqueue_unique_batch(std::vector<EnqueueRequest> requests) const;
  Result<Job> enqueue_debounced(EnqueueRequest request, const DebounceOptions& options) const;

  // ---- Ungated enqueues: the backend's, then the in-process wake on SQLite ---------------------
  Result<Job> enqueue_ungated(EnqueueRequest request) const;
  Result<std::vector<Job>> enqueue_batch_ungated(std::vector<EnqueueRequest> requests) const;
  Result<UniqueEnqueued> enqueue_unique_ungated(EnqueueRequest request) const;
  Result<std::vector<UniqueEnqueued>> enqueue_unique_batch_ungated(std::vector<EnqueueRequest> requests) const;
  Result<Job> enqueue_debounced_ungated(EnqueueRequest request, const DebounceOptions& options) const;
  // The admitted part of a batch together with the dead letters of its shed part, stored both or
  // neither; the admitted jobs in request order.
  Result<std::vector<Job>> enqueue_batch_with_shed_ungated(std::vector<EnqueueRequest> admitted,
                                                           const std::vector<Job>& shed) const;
  Result<std::vector<UniqueEnqueued>> enqueue_unique_batch_with_shed_ungated(std::vector<EnqueueRequest> admitted,
                                                                             const std::vector<Job>& shed) const;
  // Stores quota-shed jobs as dead letters marked {"shed":"quota"}, all or none.
  Result<void> record_shed_jobs(const std::vector<Job>& shed) const;

  // ---- Settings, counts and token buckets --------------------------------------------------
  Result<std::optional<std::string>> get_setting(const std::string& key) const;
  Result<void> set_setting(const std::string& key, const std::string& value) const;
  // Live jobs in `status`; without a namespace only the jobs that have none.
  Result<std::int64_t> count_by_status_in_namespace(const std::optional<std::string>& namespace_name,
                                                    JobStatus status) const;
  // Takes `count` tokens at once or none; true when taken.
  Result<bool> take_rate_tokens(const std::string& key, std::uint32_t count, const RateSpec& rate) const;
  Result<bool> acquire_tokens(const std::string& key, const RateSpec& rate) const;

  // ---- Circuit-breaker rows ----------------------------------------------------------------
  Result<std::optional<CircuitBreakerState>> load_circuit_breaker(const std::string& task_name) const;
  // Replaces the task's row with exactly `state`.
  Result<void> save_circuit_breaker(const CircuitBreakerState& state) const;

  // ---- Topics --------------------------------------------------------------------------------
  // Logs the message where a log subscription or a declared log topic needs it, then enqueues one
  // job per fan-out subscription through the quota gate (storage/topic_publish.cpp). The jobs in
  // subscription order; a message already logged stays when the enqueue fails.
  Result<std::vector<Job>> publish(const PublishRequest& request) const;
  // The topic's active subscriptions in the backend's order.
  Result<std::vector<SubEntry>> list_topic_subscriptions(const std::string& topic) const;
  Result<std::optional<TopicEntry>> get_topic(const std::string& topic) const;
  Result<void> append_topic_message(const std::string& topic, const Bytes& payload,
                                    const std::optional<std::string>& metadata, const std::optional<std::string>& notes,
                                    const std::optional<std::int64_t>& expires_at) const;

  // ---- Queues and workers ----------------------------------------------------------------------
  // Tried once more when the first try clashes on the row's uniqueness (two pausers at once).
  Result<void> pause_queue(const std::string& queue, const std::optional<std::string>& namespace_name) const;
  Result<void> unregister_worker(const std::string& worker_id) const;
  // "draining" when `draining`, else "active".
  Result<void> set_worker_status(const std::string& worker_id, bool draining) const;

  // ---- Settlement, listings, claims, purges -------------------------------------------------
  // On success, wakes the in-process scheduler for dependents when push dispatch is on.
  //
  // The settles below take the claim identity the caller fenced on (complete_batch one per item,
  // in order; none or an empty list for callers that won the attempt otherwise). With it, the
  // backend checks the claim again inside the settle's own transaction and writes only while the
  // job is Running in that attempt under that owner and epoch: a lost check is ClaimLost with
  // nothing written (for a batch, nothing of the batch).
  //
  // complete_batch also answers the circuit-breaker rows of the items' task names, read by the
  // settle itself (SQLite and Redis inside its transaction, PostgreSQL on its connection once it
  // committed), so the caller feeds the breakers without a read of its own.
  Result<SettleBreakers> complete_batch(const std::vector<BatchCompletion>& items,
                                        const std::optional<std::string>& namespace_name,
                                        std::span<const ClaimIdentity> identities = {}) const;
  Result<void> complete_job(const std::string& job_id, const std::optional<Bytes>& result,
                            const std::optional<std::string>& namespace_name,
                            const std::optional<ClaimIdentity>& identity = std::nullopt) const;
  Result<std::vector<Job>> list_jobs(const JobListFilter& filter, std::int64_t limit, std::int64_t offset) const;
  Result<std::vector<Job>> list_jobs_after(const JobListFilter& filter, std::int64_t limit,
                                           const std::optional<JobListCursor>& after) const;
  // One entry per id, in order: the new epoch, or none when the job already had a claim.
  Result<std::vector<std::optional<std::int64_t>>> claim_executions(const std::vector<std::string>& job_ids,
                                                                    const std::string& owner) const;
  // ---- Scheduler operations (storage/storage_scheduler_ops.cpp) ------------------------------
  // Due Pending jobs of `queues` moved to Running, with the jobs the claim closed as expired.
  Result<ClaimedBatch> claim_batch(const std::vector<std::string>& queues, std::int64_t now,
                                   const std::optional<std::string>& namespace_name, std::size_t limit,
                                   const LifoQueues& lifo_queues) const;
  Result<ClaimedJob> claim_next_job(const std::vector<std::string>& queues, std::int64_t now,
                                    const std::optional<std::string>& namespace_name,
                                    const LifoQueues& lifo_queues) const;
  // claim_batch and claim_executions for `owner` as one atomic step (when `limit` is 1, the
  // candidate bound of claim_next_job): each job comes back with its epoch, or none when it
  // already had a claim. Nothing is claimed when any part fails.
  Result<OwnedClaimBatch> claim_owned_batch(const std::vector<std::string>& queues, std::int64_t now,
                                            const std::optional<std::string>& namespace_name, std::size_t limit,
                                            const LifoQueues& lifo_queues, const std::string& owner) const;
  // The new epoch, or none when the job already has a claim.
  Result<std::optional<std::int64_t>> insert_execution_claim(const std::string& job_id, const std::string& owner) const;
  Result<void> release_claim(const std::string& job_id, const std::optional<std::string>& namespace_name) const;
  // Back to Pending at `at`, only while the job is Running in `attempt`; JobNotFound when no job
  // of the namespace is.
  Result<void> reschedule_job(const std::string& job_id, std::int64_t at,
                              const std::optional<std::string>& namespace_name, std::int32_t attempt) const;
  // With `attempt`, nothing is written unless the job is still Running in that attempt.
  Result<DeadLetterOutcome> dead_letter_job(const Job& job, const std::string& reason,
                                            const std::optional<std::string>& replacement_metadata, bool shed,
                                            std::optional<SettledAttempt> attempt = std::nullopt) const;
  Result<std::vector<std::string>> list_paused_queues(const std::optional<std::string>& namespace_name) const;
  Result<QueueStats> stats_by_queue(const std::string& queue, const std::optional<std::string>& namespace_name) const;
  Result<std::int64_t> count_running_for_task(const std::string& task_name,
                                              const std::optional<std::string>& namespace_name) const;
  // The queue's Running jobs, as stats_by_queue(queue, namespace_name) counts them, from the live
  // jobs alone: its cost does not grow with the history, which a dispatch pass reads it beside.
  Result<std::int64_t> count_running_in_queue(const std::string& queue,
                                              const std::optional<std::string>& namespace_name) const;
  // True when the claim the caller presents is lost.
  Result<bool> check_claim_fence(const ClaimIdentity& identity) const;
  Result<void> record_job_error(const std::string& job_id, std::int32_t attempt, const std::string& error,
                                const std::optional<std::string>& namespace_name) const;
  Result<void> record_metric(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns,
                             std::int64_t memory_bytes, bool succeeded,
                             const std::optional<std::string>& namespace_name) const;
  Result<std::optional<Job>> get_job(const std::string& job_id, const std::optional<std::string>& namespace_name) const;
  // Back to Pending at `retry_at` with one more retry, only while the job is Running in `attempt`;
  // JobNotFound (nothing written) when no job of the namespace is.
  Result<void> settle_retry(const std::string& job_id, std::int64_t retry_at,
                            const std::optional<std::string>& namespace_name, std::int32_t attempt,
                            const std::optional<ClaimIdentity>& identity = std::nullopt) const;
  // Archives the job Cancelled "cancelled by request" with its Pending dependents; the dependents
  // closed (for their events).
  Result<std::vector<Job>> settle_cancelled(const std::string& job_id, const std::optional<std::string>& namespace_name,
                                            const std::optional<ClaimIdentity>& identity = std::nullopt) const;
  // Wakes this process's and other processes' schedulers for a job of `queue` that is due now.
  void wake_due_job(const std::optional<std::string>& namespace_name, const std::string& queue, std::int64_t at) const;
  // SQLite: turns push dispatch on and returns the local listener (never none).
  std::optional<PushListener> start_push_listener(const std::optional<std::string>& namespace_name,
                                                  const std::vector<std::string>& queues) const;
  // Whether a scheduler without a configured batch size claims in batches, and how many.
  std::optional<std::size_t> default_claim_batch() const;
  // How many claim passes one scheduler may have under way at once, each on its own connection
  // (at least 1). Several on PostgreSQL, whose claim waits mostly for its commit's flush and
  // whose concurrent commits share one flush, as far as the pool keeps connections free for the
  // worker's settles and other work; 1 on SQLite, whose writers take turns.
  std::size_t claim_overlap() const;
  // Whether the worker loop settles each batch on a helper thread while it takes in the next
  // results: true on PostgreSQL, whose settle waits mostly for its commit's flush; false on SQLite,
  // whose settles gather behind the write turn instead, and on Redis.
  bool settles_while_gathering() const;
  // Whether a scheduler subscribes a push listener when push dispatch was left unset.
  bool subscribes_push_by_default() const;
  // This process's turn to write, held until the lock is dropped, on a backend whose writers take
  // turns in-process (SQLite); an empty lock elsewhere, or when the turn did not come within the
  // busy time-out. The holder's own transactions pass; other threads' wait. For a caller that
  // gathers more work once its turn has come, so that what arrived while it waited goes into the
  // same transaction.
  std::unique_lock<std::recursive_timed_mutex> take_write_turn() const;
  // Whether this backend's writers take turns in-process (take_write_turn holds a real turn).
  bool writers_take_turns() const;
  // Whether another thread of this process holds the write turn at this moment; false on a backend
  // without turns. A glimpse only: the turn may change hands right after.
  bool write_turn_held_elsewhere() const;

  // ---- Maintenance, retention, periodic duties, durable steps (storage/storage_duty_ops.cpp) ----
  // (Leases, settings, live workers and the dead-letter retry are in the administration section.)
  // Deletes every lease with expires_at <= cutoff; the number deleted.
  Result<std::int64_t> reap_expired_locks(std::int64_t cutoff) const;
  // Closes Pending jobs past expires_at as Cancelled "expired"; the total. `report`, when given,
  // receives each pass of closed jobs.
  Result<std::int64_t> expire_pending_jobs(std::int64_t now, const ExpiredJobsCallback& report = {}) const;
  // Running jobs past started_at + timeout_ms, without payload; the flag is true when their claim
  // carried a settle deadline that has passed (a deadline still ahead keeps the job out).
  Result<std::vector<std::pair<Job, bool>>> reap_stale_claims(std::int64_t now,
                                                              const std::optional<std::string>& namespace_name) const;
  // Restarts the attempt's clock at `now` only while the job is Running in `attempt` with the listed
  // started_at: true for the one caller that won the attempt and may settle it.
  Result<bool> take_timed_out_attempt(const std::string& job_id, std::int32_t attempt, std::int64_t started_at,
                                      std::int64_t now) const;
  // True when nothing was cleared, false when this call cleared the claim's settle deadline.
  Result<bool> clear_settle_deadline(const std::string& job_id, SettleDeadlineCondition condition,
                                     const std::optional<std::string>& namespace_name) const;
  // Running jobs whose claim belongs to none of `live_workers`, with the claim's owner.
  Result<std::vector<std::pair<Job, std::string>>> list_orphaned_claims(
      const std::vector<std::string>& live_workers, const std::optional<std::string>& namespace_name) const;
  // Moves the claim from `old_owner` to `new_owner` with a new epoch; whether it moved, and the epoch.
  Result<std::pair<bool, std::int64_t>> adopt_claim(const std::string& job_id, const std::string& old_owner,
                                                    const std::string& new_owner) const;
  // Deletes claims taken before `cutoff` whose settle deadline is absent or past and whose job is
  // no longer Running; the number deleted.
  Result<std::int64_t> purge_stale_claims(std::int64_t cutoff) const;
  // Dead letters the automatic retry may take, oldest failure first: failed at or before `cutoff`,
  // retried fewer than `max_dlq_retries` times, in one of `queues`, not shed, of the namespace.
  Result<std::vector<DeadJobEntry>> list_dead_for_auto_retry(std::int64_t cutoff, std::int32_t max_dlq_retries,
                                                             const std::optional<std::string>& namespace_name,
                                                             std::vector<std::string> queues, std::int64_t limit) const;
  // Trims the namespace's archived jobs / dead letters down to `max_rows`, oldest first; the rows
  // deleted.
  Result<std::uint64_t> trim_archived_over(const std::optional<std::string>& namespace_name,
                                           std::int64_t max_rows) const;
  Result<std::uint64_t> trim_dead_over(const std::optional<std::string>& namespace_name, std::int64_t max_rows) const;
  // Deletes the rows older than `cutoff`; the number deleted.
  Result<std::uint64_t> purge_job_errors(std::int64_t cutoff) const;
  Result<std::uint64_t> purge_metrics(std::int64_t cutoff) const;
  Result<std::uint64_t> purge_task_logs(std::int64_t cutoff) const;
  // Deletes at most `limit` topic messages that expired or that every log subscription consumed,
  // with their deliveries; the messages deleted. (Redis examines `limit` entries per topic and
  // step, and trims behind the slowest cursor without a bound.)
  Result<std::int64_t> purge_topic_messages(std::int64_t now, std::int64_t limit) const;
  // Enabled periodic registrations with next_run <= now; of every namespace when none is given.
  Result<std::vector<PeriodicEntry>> list_due_periodic(std::int64_t now,
                                                       const std::optional<std::string>& namespace_name) const;
  // Moves a fired registration on while its next_run is still `expected_next_run`: true when this
  // call advanced it, so of two schedulers firing one task only one wins.
  Result<bool> advance_periodic(const std::string& name, std::int64_t last_run, std::int64_t next_run,
                                std::int64_t expected_next_run, const std::optional<std::string>& namespace_name) const;
  // The job's durable steps in seq order (of the namespace when one is given).
  Result<std::vector<StepSnapshot>> load_job_steps(const std::string& job_id,
                                                   const std::optional<std::string>& namespace_name) const;
  // Records a run step for the attempt; true when the same step was already recorded. ClaimLost,
  // StepDivergence and StepLimitExceeded are the refusals, each writing nothing.
  Result<bool> commit_step(const StepToCommit& step, const std::string& owner, std::int32_t attempt,
                           std::optional<std::int64_t> epoch, const StepLimits& limits,
                           const std::optional<std::string>& namespace_name) const;
  // Records a sleep step and parks the job as Pending until the wake time in force;
  // (already recorded, wake time in force).
  Result<std::pair<bool, std::int64_t>> commit_sleep_step(const StepToCommit& step, const std::string& owner,
                                                          std::int32_t attempt, std::optional<std::int64_t> epoch,
                                                          std::int64_t wake_at, const StepLimits& limits,
                                                          const std::optional<std::string>& namespace_name) const;

  // The window pass (with a cutoff) and the own-TTL pass of the archived jobs / dead letters.
  Result<std::uint64_t> purge_completed_with_ttl(const std::optional<std::int64_t>& cutoff) const;
  Result<std::uint64_t> purge_dead_with_ttl(const std::optional<std::int64_t>& cutoff) const;

  // ---- SQL seam (storage/storage_sql_ops.cpp) -------------------------------------------------
  // For tables kept beside the queue's by code outside the storage layer (the workflow store).
  // A pooled connection of the backend, waiting at most the pool's checkout time-out (the Pool
  // error when none comes); PostgreSQL sets the search path to the queue's schema on every
  // checkout (a failing SET is the Storage error, the connection going back to the pool).
  Result<SqlConnection> checkout_sql_connection() const;
  // The backend's SQL dialect; none for a backend that speaks no SQL.
  std::optional<SqlDialect> sql_dialect() const;

  // ---- Redis seam (storage/storage_redis_ops.cpp) -----------------------------------------------
  // For keys kept beside the queue's by code outside the storage layer (the workflow store). A
  // guard over a pooled connection of the Redis backend; failing to open one is StepUnavailable
  // "Redis connection error: {}", and the SQL backends answer a Config error.
  Result<RedisStoreConnection> checkout_redis_connection() const;
  // The key prefix of the Redis backend (ends in ':'); none for the SQL backends.
  std::optional<std::string> redis_key_prefix() const;

  // ---- Administration (storage/storage_admin_ops.cpp) ----------------------------------------
  // What the binding asks of storage outside the scheduler's path. An absent namespace means
  // every namespace unless an operation says otherwise.

  // -- Opening and schema
  // The SQLite file at `path` (created when missing) behind `pool_size` connections, migrated
  // when `auto_migrate`.
  static Result<Storage> open_sqlite(const std::string& path, std::size_t pool_size, bool auto_migrate);
  // The Redis keyspace under `key_prefix` (which ends in ':') on the server of `url`; nothing to
  // migrate.
  static Result<Storage> open_redis(const std::string& url, const std::string& key_prefix);
  // The schema `schema` (created by the migration when missing) of the server at `url` behind at
  // most `pool_size` connections, migrated when `auto_migrate`. Schema names and a pool size of 0
  // are refused before any connection; connection failures carry no credentials of the URL.
  static Result<Storage> open_postgres(const std::string& url, std::size_t pool_size, const std::string& schema,
                                       bool auto_migrate);
  // Whether the migration ledger exists: a catalog read that never creates anything.
  Result<bool> is_migrated() const;

  // -- Job control
  // When the job was Pending (and of the namespace, when one is given) it is now cancelled, the one
  // job of `cancelled`, and its pending dependents are closed with it in the same transaction;
  // otherwise nothing changed and both lists are empty.
  Result<CancelledJobs> cancel_job(const std::string& job_id, const std::optional<std::string>& namespace_name) const;
  // True when a Running job was marked for cooperative cancellation.
  Result<bool> request_cancel(const std::string& job_id, const std::optional<std::string>& namespace_name) const;
  Result<bool> is_cancel_requested(const std::string& job_id, const std::optional<std::string>& namespace_name) const;
  // 0..100 on a live job; JobNotFound when no live job of the namespace matched.
  Result<void> update_progress(const std::string& job_id, std::int32_t progress,
                               const std::optional<std::string>& namespace_name) const;
  // A Running job back to Pending at `now` with its execution claim released; false when the job
  // is missing or not Running.
  Result<bool> requeue_job(const std::string& job_id, std::int64_t now) const;

  // -- Lookups (with a namespace, a job not found in it has no dependencies or dependents)
  Result<std::vector<std::string>> get_dependencies(const std::string& job_id,
                                                    const std::optional<std::string>& namespace_name) const;
  Result<std::vector<std::string>> get_dependents(const std::string& job_id,
                                                  const std::optional<std::string>& namespace_name) const;

  // -- Listings: archived jobs, newest completed first; the cursor is (completed_at, id)
  Result<std::vector<Job>> list_archived(std::int64_t limit, std::int64_t offset,
                                         const std::optional<std::string>& namespace_name) const;
  Result<std::vector<Job>> list_archived_after(std::int64_t limit, const std::optional<JobListCursor>& after,
                                               const std::optional<std::string>& namespace_name) const;

  // -- Statistics and bulk queue changes
  // Counts over live and archived jobs.
  Result<QueueStats> stats(const std::optional<std::string>& namespace_name) const;
  Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(
      const std::optional<std::string>& namespace_name) const;
  // Pending jobs of the queue, of every namespace.
  Result<std::int64_t> count_pending_by_queue(const std::string& queue) const;
  // Unpauses the queue in the namespace (the default one when none is given).
  Result<void> resume_queue(const std::string& queue, const std::optional<std::string>& namespace_name) const;
  // Cancels every pending job of the queue / of the task, of every namespace, as Cancelled "purged"
  // ("revoked"), each with its pending dependents; `cancelled` holds the jobs the call selected.
  Result<CancelledJobs> purge_queue(const std::string& queue) const;
  Result<CancelledJobs> revoke_task(const std::string& task_name) const;
  // Deletes the archived Complete jobs finished before `cutoff` with their history; the number.
  Result<std::uint64_t> purge_completed(std::int64_t cutoff) const;
  // Archives the Complete, Dead and Cancelled jobs finished before `cutoff`; the number archived.
  Result<std::int64_t> archive_old_jobs(std::int64_t cutoff) const;

  // -- Dead letters: listings carry no payload, newest failure first
  Result<std::vector<DeadJobEntry>> dead_letters(std::int64_t limit, std::int64_t offset,
                                                 const std::optional<std::string>& namespace_name) const;
  Result<std::vector<DeadJobEntry>> dead_letters_by_task(const std::string& task_name, std::int64_t limit,
                                                         std::int64_t offset,
                                                         const std::optional<std::string>& namespace_name) const;
  // Keyset pages strictly after the cursor, optionally of one queue and task.
  Result<std::vector<DeadJobEntry>> dead_letters_after(const std::optional<std::string>& queue,
                                                       const std::optional<std::string>& task_name, std::int64_t limit,
                                                       const std::optional<sql::DeadLetterCursor>& after,
                                                       const std::optional<std::string>& namespace_name) const;
  // Re-enqueues the entry as a new job due now and removes it, both or neither; the new job's id.
  // JobNotFound when no such entry of the namespace exists.
  Result<std::string> retry_dead(const std::string& dead_id, const std::optional<std::string>& namespace_name) const;
  // True when the entry existed.
  Result<bool> delete_dead(const std::string& dead_id, const std::optional<std::string>& namespace_name) const;
  // The number of entries removed.
  Result<std::int64_t> purge_dead_by_task(const std::string& task_name,
                                          const std::optional<std::string>& namespace_name) const;
  Result<std::uint64_t> purge_dead(const std::optional<std::string>& namespace_name, std::int64_t cutoff) const;
  // One replay history row: `replay_job_id` was enqueued as a replay of `original_job_id`.
  Result<void> record_replay(const std::string& original_job_id, const std::string& replay_job_id,
                             const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                             const std::optional<std::string>& original_error,
                             const std::optional<std::string>& replay_error) const;
  // Newest first.
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(const std::string& job_id) const;

  // -- Task logs, metrics and job errors
  Result<void> write_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                              const std::string& message, const std::optional<std::string>& extra,
                              const std::optional<std::string>& namespace_name) const;
  // One job's lines, oldest first.
  Result<std::vector<LogEntry>> get_task_logs(const std::string& job_id,
                                              const std::optional<std::string>& namespace_name) const;
  // Lines logged at or after `since`, newest first, at most `limit`.
  Result<std::vector<LogEntry>> query_task_logs(const std::optional<std::string>& task_name,
                                                const std::optional<std::string>& level, std::int64_t since,
                                                std::int64_t limit,
                                                const std::optional<std::string>& namespace_name) const;
  // Metrics recorded at or after `since`, newest first.
  Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name, std::int64_t since,
                                               const std::optional<std::string>& namespace_name) const;
  Result<std::vector<JobError>> get_job_errors(const std::string& job_id,
                                               const std::optional<std::string>& namespace_name) const;

  // -- Audit log (the dashboard audit writer's two calls)
  // Stores the records all or nothing, skipping any whose id is already stored; an empty list
  // touches no connection.
  Result<void> append_audit_records(const std::vector<AuditRecord>& records) const;
  // Removes the namespace's records older than the cutoffs (exclusive); the records removed.
  Result<std::uint64_t> purge_audit_log(const std::string& namespace_name, const AuditCutoffs& cutoffs) const;

  // -- Periodic tasks (an absent namespace is a value of its own)
  // A first registration, or a rewrite keeping enabled and last_run (next_run replaced only when
  // the expression or the zone changed).
  Result<void> register_periodic(const PeriodicEntry& entry) const;
  Result<std::vector<PeriodicEntry>> list_periodic(const std::optional<std::string>& namespace_name) const;
  // True when the task existed.
  Result<bool> delete_periodic(const std::string& name, const std::optional<std::string>& namespace_name) const;
  Result<bool> set_periodic_enabled(const std::string& name, bool enabled,
                                    const std::optional<std::string>& namespace_name) const;

  // -- Settings and circuit breakers
  // Compare-and-set: with `expected` the row must still hold it, without it the key must be
  // absent; false when that no longer holds.
  Result<bool> set_setting_if(const std::string& key, const std::optional<std::string>& expected,
                              const std::string& value) const;
  // True when the key existed.
  Result<bool> delete_setting(const std::string& key) const;
  Result<std::map<std::string, std::string>> list_settings() const;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers() const;

  // -- Topics
  // Declares a log topic (a fan-out mode or a negative retention is the Config error); a
  // re-declaration keeps created_at. Without a retention, SQLite keeps the stored one and Redis
  // clears it.
  Result<void> declare_topic(const std::string& name, TopicMode mode,
                             const std::optional<std::int64_t>& retention_ms) const;
  Result<std::vector<sql::NamedTopic>> list_declared_topics() const;
  // Writes the subscription; a re-registration keeps active, created_at and cursor. The optional
  // values the caller leaves out keep their stored ones on SQLite and are cleared on Redis (an
  // owner left out releases the subscription from its old owner).
  Result<void> register_subscription(const SubEntry& subscription) const;
  // Every subscription, active or not.
  Result<std::vector<SubEntry>> list_subscriptions() const;
  // True when a subscription matched.
  Result<bool> unsubscribe(const std::string& topic, const std::string& subscription_name) const;
  Result<bool> set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                       bool active) const;
  // The messages after the log subscription's cursor, oldest first.
  Result<std::vector<TopicMessage>> read_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                        std::int64_t limit) const;
  // Moves the cursor forward only; true when it moved.
  Result<bool> ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                const std::string& cursor) const;
  // Up to `limit` messages never leased by the subscription or whose lease ran out, oldest first,
  // leased until now + visibility_ms.
  Result<std::vector<TopicMessage>> lease_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                         std::int64_t limit, std::int64_t visibility_ms,
                                                         std::int64_t now) const;
  Result<bool> ack_message(const std::string& topic, const std::string& subscription_name,
                           const std::string& message_id) const;
  // Makes an unacknowledged delivery leasable at once.
  Result<bool> nack_message(const std::string& topic, const std::string& subscription_name,
                            const std::string& message_id) const;
  Result<std::vector<SubscriptionBacklog>> topic_backlog_stats() const;
  Result<std::vector<TopicLogStat>> topic_log_stats() const;

  // -- Workers and locks
  // Replaces the worker's row whole: last_heartbeat and started_at now, status "active".
  Result<void> register_worker(const WorkerRecord& worker) const;
  // The workers of the namespace, or those without one.
  Result<std::vector<WorkerRecord>> list_workers(const std::optional<std::string>& namespace_name) const;
  // Sets "draining" on the worker of the namespace; true when a row changed.
  Result<bool> request_worker_drain(const std::string& worker_id,
                                    const std::optional<std::string>& namespace_name) const;
  // True when the caller now holds the lock; an unexpired lock is refused to everyone, its owner
  // too.
  Result<bool> acquire_lock(const std::string& lock_name, const std::string& owner_id, std::uint64_t ttl_ms) const;
  // True when the owner's lock was found and now expires ttl_ms from now. An expired lock is still
  // found on SQLite until it is taken over or reaped; Redis drops it at its expiry.
  Result<bool> extend_lock(const std::string& lock_name, const std::string& owner_id, std::uint64_t ttl_ms) const;
  // True when the owner's lock was released; another owner's is never touched.
  Result<bool> release_lock(const std::string& lock_name, const std::string& owner_id) const;
  // The lock as stored, expired or not.
  Result<std::optional<sql::DistributedLockRow>> get_lock_info(const std::string& lock_name) const;

  // -- Retention
  // What the windows would delete now, over every namespace, without a row or batch limit.
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs) const;

  // -- Reaper
  // Ids of the workers of every namespace whose last heartbeat is at or after `cutoff`.
  Result<std::vector<std::string>> list_live_workers(std::int64_t cutoff) const;
  // Removes the workers silent for more than 30 s; their ids.
  Result<std::vector<std::string>> reap_stale_workers() const;
  // Deletes the owned subscriptions older than 60 s whose owner is not among `live_worker_ids`;
  // the number deleted.
  Result<std::int64_t> reap_ephemeral_subscriptions(std::vector<std::string> live_worker_ids) const;

  // -- Heartbeat
  // Refreshes the worker's heartbeat and resource health (absent clears it): none when the worker
  // has no row, else whether it is draining.
  Result<std::optional<bool>> worker_heartbeat(const std::string& worker_id,
                                               const std::optional<std::string>& resource_health) const;

 private:
  Backend backend_;
};

// A second handle on the same storage: pools, quota cache and wake state are shared.
inline Storage clone_storage(const Storage& storage) {
  return storage;
}

// The floor stored under "contract:min_sdk" (kContractLevel when absent); the setting's read error
// unchanged, or the Config error of a value that is not a contract level.
Result<std::uint32_t> read_contract_floor(const Storage& storage);

}  // namespace tarvok

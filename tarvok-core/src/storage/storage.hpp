#pragma once
// The storage handle: the one value through which the engine reaches its database. Its variant
// names the backend, and every operation here is one std::visit with one arm per backend, so a new
// backend fails to compile until each operation has its arm.
//
// Enqueues from outside the storage layer go through the quota-gated operations (enqueue ...
// enqueue_debounced, defined in storage/quota_gate.cpp); the *_ungated ones are the gate's.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "job/admission_records.hpp"
#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/new_job.hpp"
#include "job/topic.hpp"
#include "quota/namespace_quota.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/push_listener.hpp"
#include "storage/sqlite/claim.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/job_reads.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

struct PublishRequest;

class Storage {
 public:
  using Backend = std::variant<SqliteStorage>;

  explicit Storage(Backend backend) : backend_(std::move(backend)) {}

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
  Result<void> complete_batch(const std::vector<BatchCompletion>& items,
                              const std::optional<std::string>& namespace_name) const;
  Result<void> complete_job(const std::string& job_id, const std::optional<Bytes>& result,
                            const std::optional<std::string>& namespace_name) const;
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
  // The new epoch, or none when the job already has a claim.
  Result<std::optional<std::int64_t>> insert_execution_claim(const std::string& job_id, const std::string& owner) const;
  Result<void> release_claim(const std::string& job_id, const std::optional<std::string>& namespace_name) const;
  // Back to Pending at `at`; JobNotFound when no job of the namespace matched.
  Result<void> reschedule_job(const std::string& job_id, std::int64_t at,
                              const std::optional<std::string>& namespace_name) const;
  // With `attempt`, nothing is written unless the job is still Running in that attempt.
  Result<DeadLetterOutcome> dead_letter_job(const Job& job, const std::string& reason,
                                            const std::optional<std::string>& replacement_metadata, bool shed,
                                            std::optional<SettledAttempt> attempt = std::nullopt) const;
  Result<std::vector<std::string>> list_paused_queues(const std::optional<std::string>& namespace_name) const;
  Result<QueueStats> stats_by_queue(const std::string& queue, const std::optional<std::string>& namespace_name) const;
  Result<std::int64_t> count_running_for_task(const std::string& task_name,
                                              const std::optional<std::string>& namespace_name) const;
  // True when the claim the caller presents is lost.
  Result<bool> check_claim_fence(const ClaimIdentity& identity) const;
  Result<void> record_job_error(const std::string& job_id, std::int32_t attempt, const std::string& error,
                                const std::optional<std::string>& namespace_name) const;
  Result<void> record_metric(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns,
                             std::int64_t memory_bytes, bool succeeded,
                             const std::optional<std::string>& namespace_name) const;
  Result<std::optional<Job>> get_job(const std::string& job_id, const std::optional<std::string>& namespace_name) const;
  Result<void> settle_retry(const std::string& job_id, std::int64_t retry_at,
                            const std::optional<std::string>& namespace_name) const;
  Result<void> settle_cancelled(const std::string& job_id, const std::optional<std::string>& namespace_name) const;
  // Wakes this process's and other processes' schedulers for a job of `queue` that is due now.
  void wake_due_job(const std::optional<std::string>& namespace_name, const std::string& queue, std::int64_t at) const;
  // SQLite: turns push dispatch on and returns the local listener (never none).
  std::optional<PushListener> start_push_listener(const std::optional<std::string>& namespace_name,
                                                  const std::vector<std::string>& queues) const;
  // Whether a scheduler without a configured batch size claims in batches, and how many.
  std::optional<std::size_t> default_claim_batch() const;
  // Whether a scheduler subscribes a push listener when push dispatch was left unset.
  bool subscribes_push_by_default() const;

  // The window pass (with a cutoff) and the own-TTL pass of the archived jobs / dead letters.
  Result<std::uint64_t> purge_completed_with_ttl(const std::optional<std::int64_t>& cutoff) const;
  Result<std::uint64_t> purge_dead_with_ttl(const std::optional<std::int64_t>& cutoff) const;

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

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

#include "job/admission.hpp"
#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/new_job.hpp"
#include "job/topic.hpp"
#include "quota/namespace_quota.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/inspection.hpp"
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
  SqliteQuotaCache& quota_cache() const;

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

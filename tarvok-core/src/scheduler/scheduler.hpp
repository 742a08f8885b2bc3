#pragma once
// The state of one worker's scheduler, shared by the run loop (poller, maintenance), the worker
// loop (result handler) and the execution pool. It is configured single-threaded, then shared;
// after that only the members guarded by their own mutex (each named beside it), or atomic, change.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "job/retention.hpp"
#include "quota/circuit_breaker.hpp"
#include "quota/namespace_quota.hpp"
#include "scheduler/codel.hpp"
#include "storage/push_listener.hpp"
#include "storage/storage.hpp"
#include "util/mutex.hpp"
#include "util/notify_signal.hpp"

namespace tarvok {

class EventPublisher;

inline constexpr std::string_view kSchedulerLogTarget = "tarvok_core::scheduler";

// The tick intervals of the maintenance duties and the settings they read.
struct MaintenanceSettings {
  std::uint64_t reap_interval = 100;
  std::uint64_t periodic_interval = 60;
  std::uint64_t cleanup_interval = 1200;
  std::uint64_t dlq_retry_interval = 60;
  std::optional<std::int64_t> dlq_auto_retry_delay_ms;
  std::int32_t dlq_auto_retry_max = 1;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<EffectiveRetention> retention;
};

struct SchedulerConfig {
  // Jobs taken by one batch claim; a value below 1 counts as 1.
  std::optional<std::size_t> batch_size;
  // Jobs this scheduler keeps in flight at most (the worker's execution slots).
  std::optional<std::size_t> max_in_flight;
  // Claim passes the run loop keeps under way at once at most; none: the storage's
  // claim_overlap. A value below 1 counts as 1.
  std::optional<std::size_t> claim_overlap;
  std::chrono::milliseconds poll_interval{50};
  MaintenanceSettings maintenance;
  // The id the worker registers under in the worker registry. Execution claims carry it, so the
  // orphan recovery of other schedulers sees this scheduler's claims as held by a live worker.
  // Absent (a scheduler without a registered worker): a fresh "scheduler-<uuid>".
  std::optional<std::string> owner;
};

// The settings of one registered task.
struct TaskConfig {
  std::optional<RateSpec> rate_limit;
  std::optional<CircuitBreakerSettings> circuit_breaker;
  std::optional<RateSpec> retry_budget;
  // This task's jobs in flight in this scheduler at most; a value below 1 counts as 1.
  std::optional<std::size_t> max_in_flight_per_task;
  std::optional<std::vector<std::int64_t>> retry_delays;  // ms, one per attempt
  std::int64_t retry_backoff = 0;                         // ms
  std::int64_t max_retry_delay = 300000;                  // ms
  // Absent: each job keeps the retry budget it was enqueued with.
  std::optional<std::int32_t> max_retries;
  // This task's Running jobs in the worker's namespace, counted across all workers.
  std::optional<std::uint32_t> max_concurrent;
  bool on_excess = false;  // true: "drop", false: "defer"
};

struct QueueLimits {
  std::optional<RateSpec> rate_limit;
  std::optional<std::uint32_t> max_concurrent;
};

// One job handed to the execution pool.
struct InFlightEntry {
  std::optional<std::int64_t> epoch;
  std::string task_name;
  std::string queue;
  std::string owner;
  std::int32_t attempt = 0;

  friend bool operator==(const InFlightEntry&, const InFlightEntry&) = default;
};

// The text form of an epoch handed to the execution pool: its 8 bytes big-endian in unpadded
// URL-safe base64 (11 characters).
std::string epoch_token(std::int64_t epoch);

// Where the scheduler reads time and randomness, and how its run loop waits; tests replace them.
struct SchedulerSources {
  std::function<std::int64_t()> wall_ms;                             // default: now_ms
  std::function<std::chrono::steady_clock::time_point()> monotonic;  // default: steady_clock::now
  std::function<std::uint64_t()> random_u64;                         // default: fast_random_u64
  // Returns once `signal` is notified (its permit taken) or `monotonic` has reached `deadline`;
  // default: waits on the signal for the time left.
  std::function<void(NotifySignal& signal, std::chrono::steady_clock::time_point deadline)> wait_until{};
};

class OutageGrace;  // scheduler/outage_grace.hpp

class Scheduler {
 public:
  // Builds the record; never fails. `queues` in the worker's order.
  static std::shared_ptr<Scheduler> create(Storage storage, std::vector<std::string> queues, SchedulerConfig config,
                                           std::optional<std::string> namespace_name, SchedulerSources sources = {});
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ---- Configuration, before the record is shared ---------------------------------------------
  void set_queue_codel(const std::string& queue, std::int64_t codel_target_ms, std::int64_t codel_interval_ms);
  void set_queue_rate_limit(const std::string& queue, QueueLimits limits);
  void set_queue_lifo(const std::string& queue, bool lifo);
  // Creates the task's breaker row first when it has one; a failure there is logged and the task
  // registered all the same.
  void register_task(const std::string& name, TaskConfig config);
  void set_event_hub(std::shared_ptr<EventPublisher> hub) { event_hub_ = std::move(hub); }
  // How the worker ends the attempt of `job_id` dispatched under claim `epoch`, once another worker
  // took that claim over; called on the run loop's thread, it must not wait. The epoch ties the
  // stop to that one attempt: a later claim of the same job has another. None: such an attempt runs
  // on, and its result is dropped by the fence.
  void set_attempt_stopper(std::function<void(const std::string& job_id, std::int64_t epoch)> stop) {
    attempt_stopper_ = std::move(stop);
  }
  void stop_attempt(const std::string& job_id, std::int64_t epoch) const {
    if (attempt_stopper_) attempt_stopper_(job_id, epoch);
  }

  // ---- Read-only after configuration ----------------------------------------------------------
  const SchedulerConfig& config() const { return config_; }
  const std::vector<std::string>& queues() const { return queues_; }
  const std::string& owner() const { return owner_; }
  const std::optional<std::string>& namespace_name() const { return namespace_; }
  const Storage& storage() const { return storage_; }
  const TaskConfig* task(const std::string& name) const;
  const QueueLimits* queue_limits(const std::string& queue) const;
  const std::unordered_map<std::string, CodelParams>& queue_codel() const { return queue_codel_; }
  const LifoQueues& lifo_queues() const { return lifo_queues_; }
  EventPublisher* event_hub() const { return event_hub_.get(); }
  const SchedulerSources& sources() const { return sources_; }
  std::int64_t wall_now() const { return sources_.wall_ms(); }

  // ---- Signals the run loop waits on ----------------------------------------------------------
  NotifySignal& shutdown_signal() const { return *shutdown_signal_; }
  // Notified when a release frees room under max_in_flight.
  NotifySignal& capacity_signal() const { return *capacity_signal_; }

  // ---- Claim gate -----------------------------------------------------------------------------
  // Runs `claim` unless claiming was stopped; none once stopped. Claims of several threads pass the
  // gate at once.
  template <class Claim>
  std::optional<std::invoke_result_t<Claim&>> claim_unless_stopped(Claim&& claim) {
    if (claiming_stopped()) return std::nullopt;
    return claim();
  }
  // From its return on no claim starts. It never waits: a claim already under way (perhaps stuck
  // on a storage that does not answer) finishes on its own, and its pass hands back whatever it
  // took once it sees claiming_stopped, so a job written to storage after this returns is not run
  // here.
  void stop_claiming() { claiming_stopped_.store(true, std::memory_order_release); }
  bool claiming_stopped() const { return claiming_stopped_.load(std::memory_order_acquire); }
  // True while the run loop polls pass after pass because each one handed out work: more jobs
  // are about to go out, whatever is in flight at this instant. False once a pass found nothing to
  // hand out (or no room) and the loop went back to waiting.
  bool claims_under_way() const { return claims_under_way_.load(std::memory_order_relaxed); }
  void set_claims_under_way(bool under_way) { claims_under_way_.store(under_way, std::memory_order_relaxed); }

  // ---- Membership -----------------------------------------------------------------------------
  // The worker's own outage record, shared with its heartbeat: maintenance reaps no other worker's
  // jobs while it says so.
  OutageGrace& outage_grace() const { return *outage_grace_; }
  const std::shared_ptr<OutageGrace>& shared_outage_grace() const { return outage_grace_; }
  // Asks for a reconciliation of this worker's claims in storage with its in-flight table (a
  // claim's outcome is unknown, or storage was away); the run loop does it once storage answers.
  void ask_reconcile() const { reconcile_asked_.store(true, std::memory_order_release); }
  // Takes the request, leaving none; ask again when the reconciliation failed.
  bool take_reconcile_request() { return reconcile_asked_.exchange(false, std::memory_order_acq_rel); }

  // ---- In-flight table ------------------------------------------------------------------------
  // Tracks the job unless `most_for_task` jobs of its task are in flight already (the check and
  // the tracking are one step, so passes at once never go past it); whether it was tracked.
  bool track_in_flight(const std::string& job_id, const std::string& task_name, const std::string& queue,
                       std::int32_t attempt, std::int64_t epoch, std::optional<std::size_t> most_for_task = {});
  // Forgets a job that was not handed over after all; no released copy is kept.
  void untrack_in_flight(const std::string& job_id);
  // The result side's removal: the entry removed, else a copy of the live or recently released
  // entry (nothing removed), else none.
  std::optional<InFlightEntry> release_in_flight(const std::string& job_id);
  // The live entry, else the recently released copy; nothing changes.
  std::optional<InFlightEntry> peek_in_flight(const std::string& job_id) const;
  // True only when max_in_flight is set and nothing is in flight.
  bool in_flight_is_empty() const;
  std::optional<std::string> in_flight_lookup(const std::string& job_id) const;
  // The live entries by job id, in no particular order.
  std::vector<std::pair<std::string, InFlightEntry>> in_flight_entries() const;
  std::size_t in_flight_count() const;
  std::size_t in_flight_for_task(const std::string& task_name) const;

  // ---- Wake operations ------------------------------------------------------------------------
  void schedule_wake_at(std::int64_t at_ms);
  // Until the earliest remembered wake time, at most 2 s; 2 s with none.
  std::chrono::milliseconds next_wake_delay() const;
  void prune_wake_times(std::int64_t now_ms);
  std::vector<std::int64_t> wake_times() const;
  // After a job of `queue` went back to Pending for `at_ms`.
  void notify_job_ready(const std::string& queue, std::int64_t at_ms);
  // Lowers the earliest time a job of the current pass went back to Pending.
  void lower_earliest_reschedule(std::int64_t at_ms);
  // Takes it (the largest value meaning none), leaving none.
  std::int64_t take_earliest_reschedule();
  // The earliest next run of the enabled periodic tasks as the periodic duty last read it: none
  // before its first read, the largest value when no task is scheduled ahead.
  std::optional<std::int64_t> next_periodic_run() const;
  void remember_next_periodic_run(std::int64_t at_ms);

  // ---- Push-listener slot ---------------------------------------------------------------------
  void install_push_listener(PushListener listener);
  std::optional<PushListener> take_push_listener();
  void close_push_listener();

  // ---- Poller state (the run loop's) ----------------------------------------------------------
  // Advances the CoDel state of `queue` by one job that waited `sojourn_ms`; true when that job is
  // to be shed.
  bool codel_sheds(const std::string& queue, const CodelParams& params, std::int64_t sojourn_ms, std::int64_t now)
      TARVOK_EXCLUDES(codel_mu_);
  // The paused queues as last read. When the last read is more than `ttl` old on the monotonic
  // clock (a clock that went backwards counts as no time passed), `read` is called first, with the
  // cache's lock held, and its answer kept.
  std::set<std::string> paused_queues(std::chrono::milliseconds ttl, const std::function<std::set<std::string>()>& read)
      TARVOK_EXCLUDES(paused_mu_);

  // True on the first call only: the retention defaults are reported once per scheduler.
  bool first_retention_report() { return !retention_reported_.exchange(true); }

 private:
  struct PassKey {};

 public:
  Scheduler(PassKey, Storage storage, std::vector<std::string> queues, SchedulerConfig config,
            std::optional<std::string> namespace_name, SchedulerSources sources);

 private:
  struct InFlightTable {
    std::unordered_map<std::string, InFlightEntry> entries;
    std::unordered_map<std::string, std::size_t> per_task;
    std::unordered_map<std::string, InFlightEntry> released;
    std::deque<std::string> released_order;
  };

  void remove_entry_locked(const std::string& job_id, std::optional<InFlightEntry>& removed)
      TARVOK_REQUIRES(in_flight_mu_);
  void set_owner_token(const std::string& job_id, std::string token);
  void remove_owner_token(const std::string& job_id);
  void remove_owner_token_if(const std::string& job_id, const std::string& token);

  SchedulerConfig config_;
  std::vector<std::string> queues_;
  std::string owner_;
  std::optional<std::string> namespace_;
  Storage storage_;
  SchedulerSources sources_;
  std::unordered_map<std::string, TaskConfig> tasks_;
  std::unordered_map<std::string, QueueLimits> queue_limits_;
  std::unordered_map<std::string, CodelParams> queue_codel_;
  LifoQueues lifo_queues_;
  std::shared_ptr<EventPublisher> event_hub_;
  std::function<void(const std::string&, std::int64_t)> attempt_stopper_;

  std::shared_ptr<NotifySignal> shutdown_signal_ = std::make_shared<NotifySignal>();
  std::shared_ptr<NotifySignal> capacity_signal_ = std::make_shared<NotifySignal>();

  mutable Mutex in_flight_mu_;
  InFlightTable in_flight_ TARVOK_GUARDED_BY(in_flight_mu_);
  mutable Mutex owner_tokens_mu_;
  std::unordered_map<std::string, std::string> owner_tokens_ TARVOK_GUARDED_BY(owner_tokens_mu_);

  mutable Mutex wake_mu_;
  std::set<std::int64_t> wake_schedule_ TARVOK_GUARDED_BY(wake_mu_);
  std::atomic<std::int64_t> earliest_reschedule_;
  std::atomic<std::int64_t> next_periodic_run_;  // the smallest value until the first read

  Mutex listener_mu_;
  std::optional<PushListener> push_listener_ TARVOK_GUARDED_BY(listener_mu_);
  std::atomic<bool> listener_closed_{false};

  Mutex codel_mu_;
  std::unordered_map<std::string, CodelState> codel_state_ TARVOK_GUARDED_BY(codel_mu_);
  std::atomic<bool> claiming_stopped_{false};
  Mutex paused_mu_;
  std::set<std::string> paused_ TARVOK_GUARDED_BY(paused_mu_);
  std::chrono::steady_clock::time_point paused_read_at_ TARVOK_GUARDED_BY(paused_mu_);

  std::atomic<bool> retention_reported_{false};
  std::atomic<bool> claims_under_way_{false};
  std::shared_ptr<OutageGrace> outage_grace_;
  mutable std::atomic<bool> reconcile_asked_{false};
};

// The SQLite wake state's two operations: remember a future time (at most 1024, further ones are
// dropped), and take the times with the flag that asks for a poll (set when woken, or when no
// future time was recorded).
void push_wake_time(WakeState& wake_state, std::int64_t at_ms);
std::pair<std::vector<std::int64_t>, bool> take_wake_state(WakeState& wake_state);

}  // namespace tarvok

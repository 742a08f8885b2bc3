#include "scheduler/poller.hpp"

#include <algorithm>
#include <unordered_map>

#include "quota/enqueue_quota.hpp"
#include "scheduler/codel.hpp"
#include "scheduler/events.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/records.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kPollerTarget = "tarvok_core::scheduler::poller";
constexpr std::string_view kRateLimitShedMetadata = R"({"shed":"rate_limit"})";
constexpr std::string_view kExpiredBeforeExecution = "expired before execution";
constexpr std::chrono::seconds kPausedCacheTtl{1};

std::int64_t jitter(const Scheduler& scheduler, std::int64_t now, std::int64_t wait) {
  return saturating_add(now, jittered_wait(wait, scheduler.sources().random_u64()));
}

// The count of `key` from this pass's map, read from storage the first time.
template <class Map, class Key, class Read>
Result<std::int64_t> pass_count(Map& map, const Key& key, Read&& read) {
  if (auto it = map.find(key); it != map.end()) return it->second;
  const std::int64_t n = TRY(read());
  map.emplace(key, n);
  return n;
}

// Whether the job goes back for a concurrency limit of storage counts (the task's in-flight limit
// is checked as the job is tracked); a failed read is returned as the error.
Result<bool> over_concurrency_limit(const Scheduler& scheduler, const Job& job, DispatchCounts& counts) {
  const Storage& storage = scheduler.storage();
  const auto& ns = scheduler.namespace_name();
  auto quota = TRY(namespace_quota(storage.quota_cache(), storage, job.namespace_));
  if (quota && quota->max_running) {
    const std::int64_t running = TRY(pass_count(counts.by_namespace, job.namespace_, [&] {
      return storage.count_by_status_in_namespace(job.namespace_, JobStatus::Running);
    }));
    if (*quota->max_running < running) return true;
  }
  if (const QueueLimits* limits = scheduler.queue_limits(job.queue); limits && limits->max_concurrent) {
    const std::int64_t running = TRY(pass_count(counts.by_queue, job.queue, [&]() -> Result<std::int64_t> {
      return storage.count_running_in_queue(job.queue, ns);
    }));
    if (static_cast<std::int64_t>(*limits->max_concurrent) < running) return true;
  }
  if (const TaskConfig* task = scheduler.task(job.task_name); task && task->max_concurrent) {
    const std::int64_t running = TRY(
        pass_count(counts.by_task, job.task_name, [&] { return storage.count_running_for_task(job.task_name, ns); }));
    if (static_cast<std::int64_t>(*task->max_concurrent) < running) return true;
  }
  return false;
}

void report_expired(const Scheduler& scheduler, const std::vector<Job>& expired) {
  emit_job_event(scheduler, expired, kExpiredBeforeExecution);
}

// The jobs one pass takes at most: the configured batch, else the storage's default, else 1.
std::size_t pass_batch(const Scheduler& scheduler) {
  const auto& configured = scheduler.config().batch_size;
  if (configured) return *configured;
  return scheduler.storage().default_claim_batch().value_or(1);
}

// Holds the channel's wakes for as long as it lives.
class WakesHeld {
 public:
  explicit WakesHeld(WorkerChannel& channel) : channel_(channel) { channel_.hold_wakes(); }
  ~WakesHeld() { channel_.release_wakes(); }
  WakesHeld(const WakesHeld&) = delete;
  WakesHeld& operator=(const WakesHeld&) = delete;

 private:
  WorkerChannel& channel_;
};

// Admits and dispatches one job whose execution claim is already written.
Result<bool> dispatch_owned(Scheduler& scheduler, const Job& job, std::int64_t now, std::int64_t epoch,
                            DispatchCounts& counts, WorkerChannel& channel) {
  DispatchAdmission admission = TRY(admit_job(scheduler, job));
  if (std::holds_alternative<dispatch_admission::Admit>(admission)) {
    return dispatch_job(scheduler, job, now, epoch, counts, channel);
  }
  counts.uncount(job);
  if (auto* later = std::get_if<dispatch_admission::Reschedule>(&admission)) {
    TRY(reschedule_claimed_job(scheduler, job, jitter(scheduler, now, later->wait_ms)));
    return false;
  }
  TRY(shed_rate_limited(scheduler, job, std::get<dispatch_admission::Shed>(admission).reason, true));
  return true;
}

void hand_back_unstarted(Scheduler& scheduler, const std::vector<OwnedJob>& jobs) {
  for (const OwnedJob& owned : jobs) {
    if (!owned.epoch) continue;  // another owner's claim: not ours to hand back
    if (auto back = reschedule_claimed_job(scheduler, owned.job, owned.job.scheduled_at); !back) {
      logf(LogLevel::Warn, kPollerTarget, "could not hand job {} back after claiming stopped: {}", owned.job.id,
           back.error().display());
    }
  }
}

// One pass: up to `places()` jobs claimed with their execution claims in one storage step, then
// shed, admitted and dispatched one by one. The places are asked for once the pass has queues to
// claim from.
template <class Places>
Result<bool> claim_pass(Scheduler& scheduler, WorkerChannel& channel, Places&& places) {
  if (scheduler.claiming_stopped()) return false;
  const std::int64_t now = scheduler.wall_now();
  const auto queues = active_queues(scheduler);
  if (queues.empty()) return false;
  const std::size_t limit = places();
  if (limit == 0) return false;
  // Once a drain stopped claiming, no pass starts a claim. The stop does not wait for one under way:
  // that claim finishes on its own, and what it took is handed back below once the stop is seen.
  auto gated = scheduler.claim_unless_stopped([&] {
    return scheduler.storage().claim_owned_batch(queues, now, scheduler.namespace_name(), limit,
                                                 scheduler.lifo_queues(), scheduler.owner());
  });
  if (!gated) return false;
  OwnedClaimBatch claimed = TRY(std::move(*gated));
  report_expired(scheduler, claimed.expired);
  if (claimed.jobs.empty()) return false;
  // Claiming stopped while this claim was under way: what it took goes back to its place in line.
  if (scheduler.claiming_stopped()) {
    hand_back_unstarted(scheduler, claimed.jobs);
    return false;
  }
  std::vector<Job> jobs;
  std::unordered_map<std::string, std::int64_t> epochs;
  jobs.reserve(claimed.jobs.size());
  for (OwnedJob& owned : claimed.jobs) {
    // A claim another owner already holds: that owner runs the job.
    if (!owned.epoch) continue;
    epochs.emplace(owned.job.id, *owned.epoch);
    jobs.push_back(std::move(owned.job));
  }
  // Shed jobs are dead-lettered, which drops their execution claims with them.
  std::vector<Job> kept = TRY(shed_overloaded(scheduler, std::move(jobs), now));
  bool worked = false;
  DispatchCounts counts;
  // The receivers are woken once every job of the pass is in the channel.
  std::optional<WakesHeld> held;
  if (kept.size() > 1) held.emplace(channel);
  for (const Job& job : kept) {
    auto done = dispatch_owned(scheduler, job, now, epochs.at(job.id), counts, channel);
    if (!done) {
      logf(LogLevel::Warn, kPollerTarget, "batch dispatch failed for a claimed job: {}", done.error().display());
    } else {
      worked = worked || *done;
    }
  }
  return worked;
}

// The earliest time a job went back to Pending becomes a wake time; the pass's answer unchanged.
// Concurrent passes may take each other's earliest time: whichever takes it schedules it.
Result<bool> wake_for_reschedules(Scheduler& scheduler, Result<bool> worked) {
  const std::int64_t earliest = scheduler.take_earliest_reschedule();
  if (earliest != kMaxMillis) scheduler.schedule_wake_at(earliest);
  return worked;
}

}  // namespace

std::size_t pass_places(Scheduler& scheduler, WorkerChannel& channel, std::size_t held) {
  const std::size_t free = channel.free_places();
  if (free <= held) return 0;
  std::size_t limit = std::min(free - held, pass_batch(scheduler));
  if (const auto max = scheduler.config().max_in_flight) {
    const std::size_t taken = scheduler.in_flight_count() + held;
    if (taken >= *max) return 0;
    limit = std::min(limit, *max - taken);
  }
  return limit;
}

Result<bool> poll_pass(Scheduler& scheduler, WorkerChannel& channel) {
  return wake_for_reschedules(scheduler,
                              claim_pass(scheduler, channel, [&] { return pass_places(scheduler, channel, 0); }));
}

Result<bool> poll_pass_within(Scheduler& scheduler, WorkerChannel& channel, std::size_t places) {
  return wake_for_reschedules(scheduler, claim_pass(scheduler, channel, [&] { return places; }));
}

bool poll_once(Scheduler& scheduler, WorkerChannel& channel) {
  auto worked = poll_pass(scheduler, channel);
  if (!worked) {
    report_pass_error(worked.error());
    return false;
  }
  return *worked;
}

void report_pass_error(const CoreError& error) {
  logf(LogLevel::Error, kSchedulerLogTarget, "scheduler error: {}", error.display());
}

std::vector<std::string> active_queues(Scheduler& scheduler) {
  const std::set<std::string> paused = scheduler.paused_queues(kPausedCacheTtl, [&] {
    auto listed = scheduler.storage().list_paused_queues(scheduler.namespace_name());
    // Nothing counts as paused when the list cannot be read: better to run a paused queue for a
    // second than to stop every queue.
    return listed ? std::set<std::string>(listed->begin(), listed->end()) : std::set<std::string>{};
  });
  if (paused.empty()) return scheduler.queues();
  std::vector<std::string> active;
  for (const std::string& queue : scheduler.queues()) {
    if (!paused.contains(queue)) active.push_back(queue);
  }
  return active;
}

Result<bool> dispatch_job(Scheduler& scheduler, const Job& job, std::int64_t now, std::int64_t epoch,
                          DispatchCounts& counts, WorkerChannel& channel) {
  auto over = over_concurrency_limit(scheduler, job, counts);
  // The task's in-flight limit is checked as the job is tracked: passes under way at once each
  // see the others' jobs.
  const TaskConfig* task = scheduler.task(job.task_name);
  if (!over || *over ||
      !scheduler.track_in_flight(job.id, job.task_name, job.queue, job.retry_count, epoch,
                                 task ? task->max_in_flight_per_task : std::nullopt)) {
    counts.uncount(job);
    TRY(reschedule_claimed_job(scheduler, job, jitter(scheduler, now, kConcurrencyWaitMs)));
    if (!over) return std::unexpected(std::move(over).error());
    return false;
  }
  std::optional<events::JobEvent> started;
  if (EventPublisher* hub = scheduler.event_hub()) {
    started = job_event(scheduler, events::JobEventType::Started, job.id, job.queue, job.task_name);
    started->attempt = job.retry_count;
    started->epoch = epoch;
    if (hub->wants_payload()) started->payload = job.payload;
  }
  // The start is published before a task thread can take the job, so a consumer never sees the
  // attempt's end before its start.
  auto publish_started = [&] {
    if (started) scheduler.event_hub()->publish(std::move(*started));
  };
  switch (channel.try_send_then(DispatchedJob{job, epoch}, publish_started)) {
    case SendResult::Sent:
      return true;
    case SendResult::Closed:
      logf(LogLevel::Warn, kPollerTarget, "worker channel closed; rescheduling job {} (worker pool shutting down)",
           job.id);
      break;
    case SendResult::Full:
      logf(LogLevel::Warn, kPollerTarget, "worker channel full; rescheduling job {} (worker pool is behind)", job.id);
      break;
  }
  scheduler.untrack_in_flight(job.id);
  counts.uncount(job);
  TRY(reschedule_claimed_job(scheduler, job, jitter(scheduler, now, kChannelFullWaitMs)));
  return false;
}

Result<void> reschedule_claimed_job(Scheduler& scheduler, const Job& job, std::int64_t at_ms) {
  return reschedule_claimed_job(scheduler, job.id, job.retry_count, at_ms);
}

Result<void> reschedule_claimed_job(Scheduler& scheduler, const std::string& job_id, std::int32_t attempt,
                                    std::int64_t at_ms) {
  TRY(scheduler.storage().release_claim(job_id, scheduler.namespace_name()));
  TRY(scheduler.storage().reschedule_job(job_id, at_ms, scheduler.namespace_name(), attempt));
  scheduler.lower_earliest_reschedule(at_ms);
  return {};
}

Result<void> shed_rate_limited(Scheduler& scheduler, const Job& job, const std::string& reason, bool clear_claim) {
  if (clear_claim) {
    if (auto released = scheduler.storage().release_claim(job.id, scheduler.namespace_name()); !released) {
      logf(LogLevel::Warn, kPollerTarget, "failed to clear execution claim while shedding job {}: {}", job.id,
           released.error().display());
    }
  }
  auto outcome = TRY(scheduler.storage().dead_letter_job(job, reason, std::string(kRateLimitShedMetadata), true));
  emit_shed_event(scheduler, job, reason);
  emit_job_event(scheduler, outcome.closed_dependents, kDependencyFailed);
  logf(LogLevel::Warn, kPollerTarget, "rate-limit shed {} on queue '{}' (task '{}')", job.id, job.queue, job.task_name);
  return {};
}

}  // namespace tarvok

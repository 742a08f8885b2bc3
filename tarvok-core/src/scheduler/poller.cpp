#include "scheduler/poller.hpp"

#include <algorithm>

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

// Whether the job goes back for a concurrency limit; a failed read is returned as the error.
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
      return TRY(storage.stats_by_queue(job.queue, ns)).running;
    }));
    if (static_cast<std::int64_t>(*limits->max_concurrent) < running) return true;
  }
  if (const TaskConfig* task = scheduler.task(job.task_name)) {
    if (task->max_concurrent) {
      const std::int64_t running = TRY(
          pass_count(counts.by_task, job.task_name, [&] { return storage.count_running_for_task(job.task_name, ns); }));
      if (static_cast<std::int64_t>(*task->max_concurrent) < running) return true;
    }
    if (task->max_in_flight_per_task && scheduler.in_flight_for_task(job.task_name) >= *task->max_in_flight_per_task) {
      return true;
    }
  }
  return false;
}

void report_expired(const Scheduler& scheduler, const std::vector<Job>& expired) {
  emit_job_event(scheduler, expired, kExpiredBeforeExecution);
}

Result<bool> batch_pass(Scheduler& scheduler, WorkerChannel& channel, std::size_t batch_size) {
  const std::int64_t now = scheduler.wall_now();
  const auto queues = active_queues(scheduler);
  if (queues.empty()) return false;
  std::size_t limit = std::min(channel.free_places(), batch_size);
  if (limit == 0) return false;
  if (const auto max = scheduler.config().max_in_flight) {
    const std::size_t in_flight = scheduler.in_flight_count();
    if (in_flight >= *max) return false;
    limit = std::min(limit, *max - in_flight);
  }
  ClaimedBatch claimed =
      TRY(scheduler.storage().claim_batch(queues, now, scheduler.namespace_name(), limit, scheduler.lifo_queues()));
  report_expired(scheduler, claimed.expired);
  if (claimed.jobs.empty()) return false;
  std::vector<Job> kept = TRY(shed_overloaded(scheduler, std::move(claimed.jobs), now));
  if (kept.empty()) return false;

  std::vector<std::string> ids;
  ids.reserve(kept.size());
  for (const Job& job : kept) ids.push_back(job.id);
  bool worked = false;
  DispatchCounts counts;
  auto epochs = scheduler.storage().claim_executions(ids, scheduler.owner());
  if (!epochs) {
    logf(LogLevel::Warn, kPollerTarget, "batch claim failed; dispatching per job: {}", epochs.error().display());
    for (const Job& job : kept) {
      auto sent = claim_and_dispatch_one(scheduler, job, now, counts, channel);
      if (!sent) {
        logf(LogLevel::Warn, kPollerTarget, "batch dispatch failed for a claimed job: {}", sent.error().display());
      } else {
        worked = worked || *sent;
      }
    }
    return worked;
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Job& job = kept[i];
    // A claim another owner already holds: that owner runs the job.
    if (i >= epochs->size() || !(*epochs)[i]) continue;
    auto step = [&]() -> Result<bool> {
      DispatchAdmission admission = TRY(admit_job(scheduler, job));
      if (std::holds_alternative<dispatch_admission::Admit>(admission)) {
        return dispatch_job(scheduler, job, now, *(*epochs)[i], counts, channel);
      }
      counts.uncount(job);
      if (auto* later = std::get_if<dispatch_admission::Reschedule>(&admission)) {
        TRY(reschedule_claimed_job(scheduler, job, jitter(scheduler, now, later->wait_ms)));
        return false;
      }
      TRY(shed_rate_limited(scheduler, job, std::get<dispatch_admission::Shed>(admission).reason, true));
      return true;
    };
    auto done = step();
    if (!done) {
      logf(LogLevel::Warn, kPollerTarget, "batch dispatch failed for a claimed job: {}", done.error().display());
    } else {
      worked = worked || *done;
    }
  }
  return worked;
}

Result<bool> single_pass(Scheduler& scheduler, WorkerChannel& channel) {
  const std::int64_t now = scheduler.wall_now();
  const auto queues = active_queues(scheduler);
  if (queues.empty()) return false;
  if (const auto max = scheduler.config().max_in_flight; max && scheduler.in_flight_count() >= *max) return false;
  if (channel.free_places() == 0) return false;
  ClaimedJob claimed =
      TRY(scheduler.storage().claim_next_job(queues, now, scheduler.namespace_name(), scheduler.lifo_queues()));
  report_expired(scheduler, claimed.expired);
  if (!claimed.job) return false;
  std::vector<Job> kept = TRY(shed_overloaded(scheduler, {std::move(*claimed.job)}, now));
  if (kept.empty()) return false;
  DispatchCounts counts;
  return claim_and_dispatch_one(scheduler, kept.front(), now, counts, channel);
}

}  // namespace

Result<bool> poll_pass(Scheduler& scheduler, WorkerChannel& channel) {
  const auto& configured = scheduler.config().batch_size;
  std::optional<std::size_t> batch;
  if (configured && *configured > 1) {
    batch = *configured;
  } else if (!configured) {
    batch = scheduler.storage().default_claim_batch();
  }
  auto worked = batch ? batch_pass(scheduler, channel, *batch) : single_pass(scheduler, channel);
  const std::int64_t earliest = scheduler.take_earliest_reschedule();
  if (earliest != kMaxMillis) scheduler.schedule_wake_at(earliest);
  return worked;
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
  if (!over || *over) {
    counts.uncount(job);
    TRY(reschedule_claimed_job(scheduler, job, jitter(scheduler, now, kConcurrencyWaitMs)));
    if (!over) return std::unexpected(std::move(over).error());
    return false;
  }
  scheduler.track_in_flight(job.id, job.task_name, job.queue, job.retry_count, epoch);
  std::optional<events::JobEvent> started;
  if (EventPublisher* hub = scheduler.event_hub()) {
    started = job_event(scheduler, events::JobEventType::Started, job.id, job.queue, job.task_name);
    started->attempt = job.retry_count;
    started->epoch = epoch;
    if (hub->wants_payload()) started->payload = job.payload;
  }
  switch (channel.try_send(DispatchedJob{job, epoch})) {
    case SendResult::Sent:
      if (started) scheduler.event_hub()->publish(std::move(*started));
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

Result<bool> claim_and_dispatch_one(Scheduler& scheduler, const Job& job, std::int64_t now, DispatchCounts& counts,
                                    WorkerChannel& channel) {
  DispatchAdmission admission = TRY(admit_job(scheduler, job));
  if (std::holds_alternative<dispatch_admission::Admit>(admission)) {
    auto epoch = scheduler.storage().insert_execution_claim(job.id, scheduler.owner());
    if (!epoch) {
      logf(LogLevel::Warn, kPollerTarget, "claim_execution error for job {}; rolling back to Pending: {}", job.id,
           epoch.error().display());
      counts.uncount(job);
      TRY(reschedule_claimed_job(scheduler, job, jitter(scheduler, now, kClaimWriteFailedWaitMs)));
      return false;
    }
    if (!*epoch) return false;
    return dispatch_job(scheduler, job, now, **epoch, counts, channel);
  }
  if (auto* later = std::get_if<dispatch_admission::Reschedule>(&admission)) {
    // No execution claim exists yet: only the job goes back.
    const std::int64_t at = jitter(scheduler, now, later->wait_ms);
    TRY(scheduler.storage().reschedule_job(job.id, at, scheduler.namespace_name(), job.retry_count));
    scheduler.lower_earliest_reschedule(at);
    counts.uncount(job);
    return false;
  }
  TRY(shed_rate_limited(scheduler, job, std::get<dispatch_admission::Shed>(admission).reason, false));
  counts.uncount(job);
  return true;
}

Result<void> reschedule_claimed_job(Scheduler& scheduler, const Job& job, std::int64_t at_ms) {
  TRY(scheduler.storage().release_claim(job.id, scheduler.namespace_name()));
  TRY(scheduler.storage().reschedule_job(job.id, at_ms, scheduler.namespace_name(), job.retry_count));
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

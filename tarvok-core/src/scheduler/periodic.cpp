#include "scheduler/periodic.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "scheduler/cron.hpp"
#include "scheduler/events.hpp"
#include "scheduler/maintenance.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/storage.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

constexpr std::int32_t kPeriodicMaxRetries = 3;
constexpr std::int64_t kPeriodicTimeoutMs = 300'000;

void error(std::string_view message) {
  logf(LogLevel::Error, kMaintenanceLogTarget, "{}", message);
}

Result<std::int64_t> next_run_after(const PeriodicEntry& entry, std::int64_t now) {
  if (entry.timezone) return next_cron_run_in_timezone(entry.cron_expr, now, *entry.timezone);
  return next_cron_run_utc(entry.cron_expr, now);
}

// The earliest next run of the enabled tasks after `after`, the largest value when there is none;
// none when the schedule could not be read. Listing due by the end of time lists every enabled task
// of the namespaces the duty serves.
std::optional<std::int64_t> earliest_next_run(const Scheduler& scheduler, std::int64_t after) {
  auto listed = scheduler.storage().list_due_periodic(kMaxMillis, scheduler.namespace_name());
  if (!listed) {
    logf(LogLevel::Error, kSchedulerLogTarget, "periodic check error: {}", listed.error().display());
    return std::nullopt;
  }
  std::int64_t earliest = kMaxMillis;
  for (const PeriodicEntry& entry : *listed) {
    if (entry.next_run > after) earliest = std::min(earliest, entry.next_run);
  }
  return earliest;
}

// Slots after the listed one that have passed too were missed while no scheduler ran: they are
// not made up, the task fires once now.
void note_missed_slots(const PeriodicEntry& entry, std::int64_t now, std::int64_t next) {
  auto following = next_run_after(entry, entry.next_run);
  if (!following || *following > now) return;
  logf(LogLevel::Warn, kMaintenanceLogTarget,
       "periodic task '{}' missed its slots from {} to {}: fired once now, next run at {}", entry.name, *following, now,
       next);
}

// True when this call moved the schedule from `from` to `to`.
bool move_schedule(const Scheduler& scheduler, const PeriodicEntry& entry, std::int64_t last_run, std::int64_t to,
                   std::int64_t from) {
  auto moved = scheduler.storage().advance_periodic(entry.name, last_run, to, from, entry.namespace_);
  if (!moved) {
    error(fmt::format("failed to update schedule for '{}': {}", entry.name, moved.error().display()));
    return false;
  }
  return *moved;
}

void announce(const Scheduler& scheduler, const Job& job) {
  EventPublisher* hub = scheduler.event_hub();
  if (hub == nullptr || job.namespace_ != scheduler.namespace_name()) return;
  events::JobEvent event = job_event(scheduler, events::JobEventType::Enqueued, job.id, job.queue, job.task_name);
  event.attempt = 0;
  if (hub->wants_payload()) event.payload = job.payload;
  hub->publish(std::move(event));
}

// True when the job was enqueued (or already existed for this slot).
bool enqueue_firing(const Scheduler& scheduler, const PeriodicEntry& entry, std::int64_t now) {
  auto enqueued = scheduler.storage().enqueue_unique(periodic_job_request(entry, now, periodic_unique_key(entry)));
  if (!enqueued) {
    error(fmt::format("failed to enqueue periodic task '{}': {}", entry.name, enqueued.error().display()));
    return false;
  }
  if (!enqueued->existing) announce(scheduler, enqueued->job);
  return true;
}

}  // namespace

EnqueueRequest periodic_job_request(const PeriodicEntry& entry, std::int64_t now_ms, std::string unique_key) {
  EnqueueRequest request;
  request.queue = entry.queue;
  request.task_name = entry.task_name;
  request.namespace_ = entry.namespace_;
  request.payload = entry.args.value_or(Bytes{});
  request.scheduled_at = now_ms;
  request.unique_key = std::move(unique_key);
  request.priority = 0;
  request.max_retries = kPeriodicMaxRetries;
  request.timeout_ms = kPeriodicTimeoutMs;
  return request;
}

std::string periodic_unique_key(const PeriodicEntry& entry) {
  return fmt::format("periodic:{}:{}", entry.name, entry.next_run);
}

bool run_periodic_duty(Scheduler& scheduler) {
  const std::int64_t now = scheduler.wall_now();
  auto due = scheduler.storage().list_due_periodic(now, scheduler.namespace_name());
  if (!due) {
    logf(LogLevel::Error, kSchedulerLogTarget, "periodic check error: {}", due.error().display());
    scheduler.remember_next_periodic_run(kMaxMillis);  // left to the periodic tick
    return false;
  }
  for (const PeriodicEntry& entry : *due) {
    auto next = next_run_after(entry, now);
    if (!next) {
      // Without a next time the schedule cannot move on: the task fires on every periodic tick
      // while it stays due, its slot key keeping one live job at a time.
      error(fmt::format("failed to compute next run for '{}': {}", entry.name, next.error().display()));
      enqueue_firing(scheduler, entry, now);
      continue;
    }
    if (!move_schedule(scheduler, entry, now, *next, entry.next_run)) continue;  // another scheduler fired it
    if (!enqueue_firing(scheduler, entry, now)) {
      move_schedule(scheduler, entry, entry.last_run.value_or(0), entry.next_run, *next);
      continue;
    }
    note_missed_slots(entry, now, *next);
  }
  // On a failed read the schedule is left to the periodic tick.
  scheduler.remember_next_periodic_run(earliest_next_run(scheduler, now).value_or(kMaxMillis));
  return true;
}

bool periodic_run_due(Scheduler& scheduler) {
  std::optional<std::int64_t> next = scheduler.next_periodic_run();
  if (!next) {
    next = earliest_next_run(scheduler, std::numeric_limits<std::int64_t>::min()).value_or(kMaxMillis);
    scheduler.remember_next_periodic_run(*next);
  }
  return *next <= scheduler.wall_now();
}

std::chrono::steady_clock::time_point wake_for_periodic_run(const Scheduler& scheduler,
                                                            std::chrono::steady_clock::time_point deadline) {
  const std::optional<std::int64_t> next = scheduler.next_periodic_run();
  if (!next || *next == kMaxMillis) return deadline;
  const auto now = scheduler.sources().monotonic();
  if (deadline <= now) return deadline;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  const std::int64_t until = std::max<std::int64_t>(saturating_sub(*next, scheduler.wall_now()), 0);
  return until < left ? now + std::chrono::milliseconds(until) : deadline;
}

}  // namespace tarvok

#include "scheduler/maintenance.hpp"

#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "scheduler/events.hpp"
#include "scheduler/periodic.hpp"
#include "scheduler/poller.hpp"
#include "scheduler/result_handler.hpp"
#include "scheduler/retention_duty.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/storage.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

constexpr std::int64_t kClaimPurgeAgeMs = 3'600'000;
constexpr std::int64_t kWorkerGoneAfterMs = 30'000;
constexpr std::int64_t kDeadLettersPerRun = 50;
constexpr std::string_view kAcceptedNotSettled = "push.accepted_not_settled";
constexpr std::array<std::string_view, 3> kShedPrefixes = {"codel:", "rate_limit:", "quota:"};

// A duty with interval 0 runs only when its 32-bit tick wraps to 0.
bool comes_round(std::uint64_t counter, std::uint64_t interval) {
  const auto tick = static_cast<std::uint32_t>(counter);
  return interval == 0 ? tick == 0 : tick % interval == 0;
}

void warn(std::string_view message) {
  logf(LogLevel::Warn, kMaintenanceLogTarget, "{}", message);
}

job_result::Failure reaped_failure(const Job& job, std::string error, bool timed_out) {
  return job_result::Failure{.job_id = job.id,
                             .error = std::move(error),
                             .task_name = job.task_name,
                             .wall_time_ns = 0,
                             .retry_count = job.retry_count,
                             .max_retries = job.max_retries,
                             .should_retry = true,
                             .timed_out = timed_out,
                             .dispatch = std::nullopt};
}

// The error text of a listed job, or none when another scheduler won it (or it is no longer due).
std::optional<std::string> win_stalled_job(const Scheduler& scheduler, const Job& job, bool settle_deadline_passed,
                                           std::int64_t now) {
  if (settle_deadline_passed) {
    const SettleDeadlineCondition at_or_before{SettleDeadlineCondition::Kind::DeadlineAtOrBefore, now};
    auto nothing_cleared = scheduler.storage().clear_settle_deadline(job.id, at_or_before, scheduler.namespace_name());
    if (!nothing_cleared) {
      warn(fmt::format("claim_settle for {} error: {}", job.id, nothing_cleared.error().display()));
      return std::nullopt;
    }
    if (*nothing_cleared) return std::nullopt;
    return fmt::format("{}: the target accepted this job and never settled it within {}ms", kAcceptedNotSettled,
                       job.timeout_ms);
  }
  // No time-out is set; and the deadline is computed without overflow.
  if (job.timeout_ms <= 0 || !job.started_at || saturating_add(*job.started_at, job.timeout_ms) >= now) {
    return std::nullopt;
  }
  // Several schedulers list the same job: only the one whose conditional update wins settles it,
  // so the retry count is bumped once and a job re-claimed meanwhile is left alone.
  auto won = scheduler.storage().take_timed_out_attempt(job.id, job.retry_count, *job.started_at, now);
  if (!won) {
    warn(fmt::format("claim_settle for {} error: {}", job.id, won.error().display()));
    return std::nullopt;
  }
  if (!*won) return std::nullopt;
  return fmt::format("job timed out after {}ms", job.timeout_ms);
}

// The timed-out jobs whose attempt still runs in a live worker: this scheduler's own in-flight
// jobs, and those claimed by another worker whose heartbeat is recent. Their worker ends the
// attempt at its time-out itself (interrupting or killing it) and reports it; taking the job here
// would start a second attempt while the first still runs. When the lookup of other workers'
// claims fails, only this scheduler's own are spared this tick.
std::unordered_set<std::string> attempts_still_running(const Scheduler& scheduler,
                                                       const std::vector<std::pair<Job, bool>>& listed,
                                                       std::int64_t now) {
  std::unordered_set<std::string> running;
  bool others = false;
  for (const auto& [job, deadline_passed] : listed) {
    if (deadline_passed) continue;
    if (scheduler.in_flight_lookup(job.id)) {
      running.insert(job.id);
    } else {
      others = true;
    }
  }
  if (!others) return running;
  auto live = scheduler.storage().list_live_workers(saturating_sub(now, kWorkerGoneAfterMs));
  if (!live) return running;
  const std::unordered_set<std::string> live_ids(live->begin(), live->end());
  // Every running claim but this scheduler's own, with its owner.
  auto claimed = scheduler.storage().list_orphaned_claims({scheduler.owner()}, scheduler.namespace_name());
  if (!claimed) return running;
  for (const auto& [job, owner] : *claimed) {
    if (live_ids.contains(owner)) running.insert(job.id);
  }
  return running;
}

// Returns false when the listing failed, which leaves orphan recovery to the next reap tick.
bool settle_stalled_jobs(Scheduler& scheduler, std::int64_t now) {
  auto listed = scheduler.storage().reap_stale_claims(now, scheduler.namespace_name());
  if (!listed) {
    logf(LogLevel::Error, kSchedulerLogTarget, "reap error: {}", listed.error().display());
    return false;
  }
  const std::unordered_set<std::string> still_running = attempts_still_running(scheduler, *listed, now);
  for (const auto& [job, deadline_passed] : *listed) {
    if (!deadline_passed && still_running.contains(job.id)) continue;
    std::optional<std::string> error = win_stalled_job(scheduler, job, deadline_passed, now);
    if (!error) continue;
    ResultOutcome outcome = settle_reaped_job(scheduler, job, reaped_failure(job, std::move(*error), true));
    // One job that cannot be settled must not hold up the others or the orphan recovery.
    if (auto* failed = std::get_if<result_outcome::HandlingError>(&outcome)) {
      logf(LogLevel::Error, kSchedulerLogTarget, "reap error: {}", failed->error.display());
    }
  }
  return true;
}

void recover_orphaned_jobs(Scheduler& scheduler, std::int64_t now) {
  auto live = scheduler.storage().list_live_workers(saturating_sub(now, kWorkerGoneAfterMs));
  if (!live) {
    warn(fmt::format("recover_orphaned_jobs error: {}", live.error().display()));
    return;
  }
  live->push_back(scheduler.owner());
  auto orphans = scheduler.storage().list_orphaned_claims(*live, scheduler.namespace_name());
  if (!orphans) {
    warn(fmt::format("recover_orphaned_jobs error: {}", orphans.error().display()));
    return;
  }
  for (const auto& [job, old_owner] : *orphans) {
    auto adopted = scheduler.storage().adopt_claim(job.id, old_owner, scheduler.owner());
    if (!adopted) {
      warn(fmt::format("reclaim_execution failed for {}: {}", job.id, adopted.error().display()));
      continue;
    }
    const auto [taken, epoch] = *adopted;
    if (!taken) continue;
    scheduler.track_in_flight(job.id, job.task_name, job.queue, job.retry_count, epoch);
    ResultOutcome outcome = settle_reaped_job(
        scheduler, job, reaped_failure(job, fmt::format("worker {} died; recovering in-flight job", old_owner), false));
    if (auto* failed = std::get_if<result_outcome::HandlingError>(&outcome)) {
      warn(fmt::format("recover_orphaned_jobs: handle_result failed for {}: {}", job.id, failed->error.display()));
    }
  }
}

bool is_shed(const DeadJobEntry& entry) {
  if (!entry.error) return false;
  for (std::string_view prefix : kShedPrefixes) {
    if (entry.error->starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

void run_reap_duties(Scheduler& scheduler) {
  const std::int64_t now = scheduler.wall_now();
  ExpiredJobsCallback report;
  if (scheduler.event_hub() != nullptr) {
    report = [&](std::vector<Job> jobs) { emit_job_event(scheduler, jobs, kExpired); };
  }
  auto expired = scheduler.storage().expire_pending_jobs(now, report);
  if (!expired) warn(fmt::format("expire_pending_jobs error: {}", expired.error().display()));

  auto locks = scheduler.storage().reap_expired_locks(now);
  if (!locks) warn(fmt::format("reap_expired_locks error: {}", locks.error().display()));

  auto claims = scheduler.storage().purge_stale_claims(saturating_sub(now, kClaimPurgeAgeMs));
  if (!claims) warn(fmt::format("purge_execution_claims error: {}", claims.error().display()));

  if (settle_stalled_jobs(scheduler, now)) recover_orphaned_jobs(scheduler, now);
}

void run_dead_letter_auto_retry(Scheduler& scheduler) {
  const auto& settings = scheduler.config().maintenance;
  if (!settings.dlq_auto_retry_delay_ms) return;
  const std::int64_t cutoff = saturating_sub(scheduler.wall_now(), *settings.dlq_auto_retry_delay_ms);
  const auto& ns = scheduler.namespace_name();
  auto due = scheduler.storage().list_dead_for_auto_retry(cutoff, settings.dlq_auto_retry_max, ns,
                                                          active_queues(scheduler), kDeadLettersPerRun);
  if (!due) {
    logf(LogLevel::Error, kSchedulerLogTarget, "dlq auto-retry error: {}", due.error().display());
    return;
  }
  std::size_t retried = 0;
  for (const DeadJobEntry& entry : *due) {
    if (is_shed(entry)) continue;
    auto new_id = scheduler.storage().retry_dead(entry.id, ns);
    if (!new_id) {
      warn(fmt::format("dlq auto-retry failed for {}: {}", entry.id, new_id.error().display()));
      continue;
    }
    logf(LogLevel::Info, kMaintenanceLogTarget, "dlq auto-retry: {} -> {} (attempt {}/{})", entry.id, *new_id,
         saturating_add(entry.dlq_retry_count, 1), settings.dlq_auto_retry_max);
    if (EventPublisher* hub = scheduler.event_hub(); hub && entry.namespace_ == ns) {
      events::JobEvent event =
          job_event(scheduler, events::JobEventType::Enqueued, *new_id, entry.queue, entry.task_name);
      event.attempt = 0;
      hub->publish(std::move(event));
    }
    ++retried;
  }
  if (retried > 0) logf(LogLevel::Info, kMaintenanceLogTarget, "dlq auto-retry: retried {} entries", retried);
}

bool run_maintenance(Scheduler& scheduler, MaintenanceCounters& counters) {
  const auto& settings = scheduler.config().maintenance;
  ++counters.reap;
  ++counters.periodic;
  ++counters.cleanup;
  if (comes_round(counters.reap, settings.reap_interval)) run_reap_duties(scheduler);
  bool found = false;
  // Besides its tick, the duty runs when a task's next run has come, so each slot fires on time.
  if (comes_round(counters.periodic, settings.periodic_interval) || periodic_run_due(scheduler)) {
    found = run_periodic_duty(scheduler);
  }
  if (comes_round(counters.cleanup, settings.cleanup_interval)) run_retention_duty(scheduler);
  ++counters.dlq_retry;
  if (comes_round(counters.dlq_retry, settings.dlq_retry_interval) && settings.dlq_auto_retry_delay_ms) {
    run_dead_letter_auto_retry(scheduler);
  }
  return found;
}

}  // namespace tarvok

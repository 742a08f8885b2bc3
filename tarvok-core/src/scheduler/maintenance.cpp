#include "scheduler/maintenance.hpp"

#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "scheduler/events.hpp"
#include "scheduler/outage_grace.hpp"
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
// would start a second attempt while the first still runs. When the lookup of other workers or
// their claims fails, nobody can tell which attempts still run: the error, and nothing is reaped.
Result<std::unordered_set<std::string>> attempts_still_running(const Scheduler& scheduler,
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
  const std::vector<std::string> live =
      TRY(scheduler.storage().list_live_workers(saturating_sub(now, kDeadWorkerWindowMs)));
  const std::unordered_set<std::string> live_ids(live.begin(), live.end());
  // Every running claim but this scheduler's own, with its owner.
  auto claimed = TRY(scheduler.storage().list_orphaned_claims({scheduler.owner()}, scheduler.namespace_name()));
  for (const auto& [job, owner] : claimed) {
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
  auto still_running = attempts_still_running(scheduler, *listed, now);
  if (!still_running) {
    warn(fmt::format("reaping nothing this time: cannot tell which attempts still run: {}",
                     still_running.error().display()));
    return false;
  }
  for (const auto& [job, deadline_passed] : *listed) {
    if (!deadline_passed && still_running->contains(job.id)) continue;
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
  auto live = scheduler.storage().list_live_workers(saturating_sub(now, kDeadWorkerWindowMs));
  if (!live) {
    // Without the live workers every claim would look orphaned: nothing is adopted.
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

  // Right after an outage of its own this worker cannot tell a dead peer from one that was cut off
  // as it was: it takes over no other worker's jobs until it has reached storage for a whole
  // dead-worker window (its own in-flight jobs end at their time-out in its pool).
  if (auto failed_ago = scheduler.outage_grace().failed_within_window(scheduler.sources().monotonic())) {
    logf(LogLevel::Debug, kMaintenanceLogTarget,
         "not reaping other workers' jobs yet: this worker's own storage calls failed {} ms ago", failed_ago->count());
    return;
  }
  if (settle_stalled_jobs(scheduler, now)) recover_orphaned_jobs(scheduler, now);
}

Result<std::size_t> reconcile_own_claims(Scheduler& scheduler) {
  // An attempt whose claim another worker took over (this worker was taken for dead) must not run
  // on beside the new one: it is stopped, and its job is no longer this worker's to settle.
  for (const auto& [job_id, entry] : scheduler.in_flight_entries()) {
    const ClaimIdentity identity{job_id, entry.owner, entry.attempt, entry.epoch, scheduler.namespace_name()};
    if (!TRY(scheduler.storage().check_claim_fence(identity))) continue;
    logf(LogLevel::Warn, kMaintenanceLogTarget,
         "job {} is proceeding under another worker's claim; stopping its attempt here without settling it", job_id);
    scheduler.untrack_in_flight(job_id);
    scheduler.stop_attempt(job_id, entry.epoch.value_or(0));
  }
  const std::int64_t now = scheduler.wall_now();
  // Every claim but those of the other live workers: this worker's own come back among them. The
  // empty id, which no worker has, keeps the list from being empty (an empty one lists nothing).
  std::vector<std::string> others =
      TRY(scheduler.storage().list_live_workers(saturating_sub(now, kDeadWorkerWindowMs)));
  std::erase(others, scheduler.owner());
  others.emplace_back();
  const auto claimed = TRY(scheduler.storage().list_orphaned_claims(others, scheduler.namespace_name()));
  std::size_t returned = 0;
  for (const auto& [job, owner] : claimed) {
    // A job with a local attempt, or whose result is being settled, is not stranded.
    if (owner != scheduler.owner() || scheduler.peek_in_flight(job.id)) continue;
    // Back as it was claimed: the attempt never started, so no retry is counted.
    TRY(reschedule_claimed_job(scheduler, job, now));
    scheduler.notify_job_ready(job.queue, now);
    logf(LogLevel::Info, kMaintenanceLogTarget,
         "job {} was claimed by this worker but never started here (the claim's answer was lost); back to pending",
         job.id);
    ++returned;
  }
  return returned;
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

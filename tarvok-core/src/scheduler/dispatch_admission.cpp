/*
 * Decides whether a claimed job may start by asking its limits in turn, where the first refusal
 * ends the check and becomes a Reschedule or a Shed. jittered_wait spreads waits so that refused
 * jobs do not all come back together, and DispatchCounts takes jobs that were not dispatched back
 * out of the counts.
 */
#include "scheduler/dispatch_admission.hpp"

#include <fmt/format.h>

#include "quota/circuit_breaker.hpp"
#include "quota/namespace_quota.hpp"
#include "scheduler/scheduler.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

DispatchAdmission from_excess(ExcessAction action) {
  if (auto* shed = std::get_if<ExcessShed>(&action)) return dispatch_admission::Shed{std::move(shed->reason)};
  return dispatch_admission::Reschedule{std::get<ExcessDefer>(action).delay_ms};
}

void decrement(auto& map, const auto& key) {
  if (auto it = map.find(key); it != map.end()) --it->second;
}

}  // namespace

// A wait of 500 gives a spread of 251, so 0 to 250 is added and the result lies in 500 to 750.
std::int64_t jittered_wait(std::int64_t wait, std::uint64_t random) {
  if (wait < 2) return wait;
  const auto spread = static_cast<std::uint64_t>(wait / 2) + 1;
  return saturating_add(wait, static_cast<std::int64_t>(random % spread));
}

Result<DispatchAdmission> admit_job(const Scheduler& scheduler, const Job& job) {
  const TaskConfig* task = scheduler.task(job.task_name);
  const bool drop = task && task->on_excess;
  if (const QueueLimits* limits = scheduler.queue_limits(job.queue); limits && limits->rate_limit) {
    if (!TRY(scheduler.storage().take_rate_tokens("queue:" + job.queue, 1, *limits->rate_limit))) {
      return from_excess(rate_limit_excess_action(drop, fmt::format("queue '{}'", job.queue)));
    }
  }
  if (!task) return dispatch_admission::Admit{};
  // Asked before the task's bucket, so a job held back by the breaker takes no task token.
  if (task->circuit_breaker && !TRY(circuit_allows(scheduler.storage(), job.task_name))) {
    return dispatch_admission::Reschedule{kBreakerOpenWaitMs};
  }
  if (task->rate_limit && !TRY(scheduler.storage().take_rate_tokens(job.task_name, 1, *task->rate_limit))) {
    return from_excess(rate_limit_excess_action(drop, fmt::format("task '{}'", job.task_name)));
  }
  return dispatch_admission::Admit{};
}

void DispatchCounts::uncount(const Job& job) {
  decrement(by_task, job.task_name);
  decrement(by_queue, job.queue);
  decrement(by_namespace, job.namespace_);
}

}  // namespace tarvok

/*
 * Sheds jobs that have waited too long on queues under lasting overload, following CoDel.
 * codel_should_shed needs waits to stay at or above the target for a whole interval before the
 * first drop, then spaces drops ever closer. shed_overloaded applies the scheduler's verdict to
 * each job, dead-letters the shed ones and returns the rest in order.
 */
#include "scheduler/codel.hpp"

#include <cmath>

#include <fmt/format.h>

#include "scheduler/events.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/records.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kCodelLogTarget = "tarvok_core::scheduler::poller";
constexpr std::string_view kCodelMetadata = R"({"codel":true})";

// The gap shrinks with the square root of count: an interval of 100 ms gives 100, 70 and 57 ms for
// counts 1, 2 and 3.
std::int64_t drop_step(const CodelParams& params, std::uint32_t count) {
  const double step = static_cast<double>(params.interval_ms) / std::sqrt(static_cast<double>(count));
  // Converting a double beyond the int64 range is undefined, so huge steps are capped first.
  const auto whole = step >= 9.2e18 ? kMaxMillis : static_cast<std::int64_t>(step);
  return whole < 1 ? 1 : whole;
}

}  // namespace

bool codel_should_shed(CodelState& s, const CodelParams& params, std::int64_t sojourn_ms, std::int64_t now) {
  if (sojourn_ms < params.target_ms) {
    s.first_above_time = 0;
    s.dropping = false;
    return false;
  }
  // Zero means no slow spell is running; the first slow job only starts the clock.
  if (s.first_above_time == 0) {
    s.first_above_time = saturating_add(now, params.interval_ms);
    return false;
  }
  if (now < s.first_above_time) return false;
  if (s.dropping) {
    if (now < s.drop_next) return false;
    if (s.count < UINT32_MAX) ++s.count;
    s.drop_next = saturating_add(now, drop_step(params, s.count));
    return true;
  }
  // Re-entering soon after the last drop resumes near the old rate instead of starting over.
  s.dropping = true;
  // With count 5, a return within eight intervals of drop_next resumes at 3.
  if (s.count > 2 && saturating_sub(now, s.drop_next) < saturating_mul(8, params.interval_ms)) {
    s.count -= 2;
  } else {
    s.count = 1;
  }
  s.drop_next = saturating_add(now, drop_step(params, s.count));
  return true;
}

Result<std::vector<Job>> shed_overloaded(Scheduler& scheduler, std::vector<Job> jobs, std::int64_t now) {
  if (scheduler.queue_codel().empty()) return jobs;
  std::vector<Job> kept;
  kept.reserve(jobs.size());
  for (Job& job : jobs) {
    auto params = scheduler.queue_codel().find(job.queue);
    if (params == scheduler.queue_codel().end()) {
      kept.push_back(std::move(job));
      continue;
    }
    std::int64_t sojourn = saturating_sub(now, job.scheduled_at);
    // A job scheduled later than now has not waited.
    if (sojourn < 0) sojourn = 0;
    if (!scheduler.codel_sheds(job.queue, params->second, sojourn, now)) {
      kept.push_back(std::move(job));
      continue;
    }
    const std::string reason = fmt::format("{} sojourn {}ms exceeded target {}ms under sustained overload",
                                           "codel:", sojourn, params->second.target_ms);
    auto outcome = TRY(scheduler.storage().dead_letter_job(job, reason, std::string(kCodelMetadata), true));
    emit_shed_event(scheduler, job, reason);
    emit_job_event(scheduler, outcome.closed_dependents, kDependencyFailed);
    logf(LogLevel::Warn, kCodelLogTarget, "codel shed {} on queue '{}' (sojourn {}ms)", job.id, job.queue, sojourn);
  }
  return kept;
}

}  // namespace tarvok

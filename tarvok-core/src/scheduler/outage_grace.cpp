/*
 * Keeps only the latest failure time under a mutex; no success clears it, so the grace ends just
 * by time passing.
 */
#include "scheduler/outage_grace.hpp"

#include <algorithm>

namespace tarvok {

void OutageGrace::failed(Clock::time_point at) {
  std::lock_guard lock(mu_);
  // Calls of several threads report out of order: the latest failure counts.
  if (!last_failure_ || *last_failure_ < at) last_failure_ = at;
}

// A slow success is dated at its end, not its start, so the full window follows the stall.
void OutageGrace::ended(bool worked, Clock::time_point began, Clock::time_point ended) {
  if (!worked || ended - began >= kStalledCall) failed(ended);
}

bool OutageGrace::may_judge_others(Clock::time_point now) const {
  return !failed_within_window(now).has_value();
}

// With a 30000 ms window, 29999 ms ago is returned and 30000 gives none; a `now` read before
// another thread's later failure gives a negative age, raised to 0.
std::optional<std::chrono::milliseconds> OutageGrace::failed_within_window(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!last_failure_) return std::nullopt;
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_failure_);
  if (ago >= window_) return std::nullopt;
  return std::max(ago, std::chrono::milliseconds(0));
}

}  // namespace tarvok

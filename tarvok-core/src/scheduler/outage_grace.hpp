#pragma once
// Whether a worker may judge other workers dead. A worker whose own storage calls failed cannot
// tell a peer that stopped beating from a peer that was cut off by the same outage: every beat
// failed alike. It judges no one until it has itself reached storage without a failure for a whole
// dead-worker window, so an outage that all workers shared makes no one dead, and a worker that
// alone was cut off learns it is alive again (and registers again) before it reaps anyone.
//
// One per worker, shared by its heartbeat and its scheduler's run loop and maintenance; thread-safe.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tarvok {

// How long a worker's heartbeat may be silent before others take it for dead.
inline constexpr std::int64_t kDeadWorkerWindowMs = 30'000;
// A storage call that took this long counts as failed: a server that stalled (frozen, or cut off
// and back) held up the other workers' beats as much as this one's, even when the call succeeds.
inline constexpr std::chrono::milliseconds kStalledCall{5'000};

class OutageGrace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutageGrace(std::chrono::milliseconds window = std::chrono::milliseconds(kDeadWorkerWindowMs))
      : window_(window) {}

  // A storage call of this worker failed at `at`.
  void failed(Clock::time_point at);
  // A call that began at `began` ended at `ended`: failed when it did not work or took kStalledCall.
  void ended(bool worked, Clock::time_point began, Clock::time_point ended);
  // True when no own call failed within the window before `now`: the worker may reap others.
  bool may_judge_others(Clock::time_point now) const;
  // How long ago the last own failure was, while that is within the window; none otherwise.
  std::optional<std::chrono::milliseconds> failed_within_window(Clock::time_point now) const;

 private:
  const std::chrono::milliseconds window_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> last_failure_;
};

}  // namespace tarvok

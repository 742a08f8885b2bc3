#pragma once
// The scheduler's run loop: waits for a reason to poll (shutdown ends it), polls until a pass
// dispatches nothing, and runs the maintenance duties every turn (or on the 200 ms tick when a
// push listener wakes it for new work).
#include <cstdint>
#include <functional>

#include "job/core_error.hpp"
#include "scheduler/job_result.hpp"

namespace tarvok {

class Scheduler;

// How many times each maintenance duty has been considered; all 0 when the loop starts.
struct MaintenanceCounters {
  std::uint64_t reap = 0;
  std::uint64_t periodic = 0;
  std::uint64_t cleanup = 0;
  std::uint64_t dlq_retry = 0;
};

// The maintenance cycle; true when it found work (which counts like a poll that dispatched).
using MaintenanceCycle = std::function<bool(Scheduler&, MaintenanceCounters&)>;

// Passes in a row that may end on an error before the loop takes its storage as out of reach.
inline constexpr int kMaxFailedPasses = 10;

// Runs until the scheduler's shutdown signal is notified, then returns nothing. When
// kMaxFailedPasses passes in a row ended on an error (each is logged), it stops and returns the
// last of them. Besides shutdown every turn waits for freed capacity and for the channel's
// space_signal. Without a push listener it also waits for the back-off: the poll interval after a
// turn that was woken or found work, else doubling up to 200 ms. With one it waits for the
// listener, the next remembered wake time (clamped to 100 ms .. 2 s after the last poll) and the
// 200 ms maintenance tick, the first of which is due at once. Either way it also wakes when the
// scheduler's remembered earliest periodic run comes (with a listener, as an early tick). The clock and the waits are the
// scheduler's sources. From a pass that dispatched until the pass that does not, the scheduler's
// claims_under_way answers true. Where the scheduler's claim_overlap (else the storage's) is above
// 1, a turn whose pass found work runs further passes on helper threads too, at most that many at
// once, each within places set aside for it before its claim; a turn ends only once all of its
// passes have returned.
Result<void> run_scheduler_loop(Scheduler& scheduler, WorkerChannel& channel, const MaintenanceCycle& maintenance);

}  // namespace tarvok

#pragma once
// The scheduler's run loop: waits for a reason to poll (shutdown ends it), polls until a pass
// dispatches nothing, and runs the maintenance duties every turn (or on the 200 ms tick when a
// push listener wakes it for new work).
#include <cstdint>
#include <functional>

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

// Runs until the scheduler's shutdown signal is notified. Without a push listener each turn waits
// for shutdown, freed capacity or the back-off (the poll interval, doubling to 200 ms while idle).
// With one it also waits for the listener, the next remembered wake time (clamped to 100 ms .. 2 s
// after the last poll) and the 200 ms maintenance tick.
void run_scheduler_loop(Scheduler& scheduler, WorkerChannel& channel, const MaintenanceCycle& maintenance);

}  // namespace tarvok

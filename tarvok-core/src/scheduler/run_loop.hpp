#pragma once
// The scheduler's run loop: waits for a reason to poll (shutdown ends it), polls until a pass
// dispatches nothing, and runs the maintenance duties on a 200 ms tick. It rides out a storage
// that stops answering.
#include <chrono>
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

// While storage does not answer, the wait before the next try: `base` doubled for each try that
// failed in a row (`failures`, at least 1), at most max(`base`, 2 s), plus a random part of up to
// half of it from `random`, so that many workers do not come back in step.
std::chrono::milliseconds outage_wait(std::uint32_t failures, std::chrono::milliseconds base, std::uint64_t random);

// Runs until the scheduler's shutdown signal is notified, then returns nothing; a pass that fails
// never ends it, unless its error says the store is beyond repair (a SQLite file that is not a
// database or is damaged), which it returns. A pass that fails opens an outage, reported once at
// warning (later failures at debug); the first pass that works again ends it, reported at info.
// While an outage lasts the loop polls after outage_wait instead of its usual timers. Besides
// shutdown every turn waits for freed capacity and for the channel's space_signal. Without a push
// listener it polls at once, then one poll interval after the end of each poll pass (a due job
// waits no longer than that, busy or idle), and runs maintenance on a 200 ms tick whose first is
// due at once. With one it waits for the listener, the next remembered wake time (clamped to
// 100 ms .. 2 s after the last poll) and the same tick. Either way a tick also comes when the
// scheduler's remembered earliest periodic run does. Maintenance that found work polls at once.
// The clock and the waits are the scheduler's sources. From a pass that dispatched until the pass
// that does not, the scheduler's claims_under_way answers true. Where the scheduler's
// claim_overlap (else the storage's) is above 1, a turn whose pass found work runs further passes
// on helper threads too, at most that many at once, each within places set aside for it before its
// claim; a turn ends only once all of its passes have returned.
Result<void> run_scheduler_loop(Scheduler& scheduler, WorkerChannel& channel, const MaintenanceCycle& maintenance);

}  // namespace tarvok

#pragma once
// The maintenance cycle the run loop calls between polls: expiry of pending jobs, reaping of
// expired locks, old claims and stalled or orphaned attempts, the periodic duty, the retention
// duty and the dead-letter auto-retry, each on its own tick counter.
#include <cstddef>
#include <string_view>

#include "util/result.hpp"

#include "scheduler/run_loop.hpp"

namespace tarvok {

class Scheduler;

inline constexpr std::string_view kMaintenanceLogTarget = "tarvok_core::scheduler::maintenance";

// Advances the counters and runs the duties whose counter came round; an error in one duty is
// logged and never stops the others. True when the periodic duty ran and its listing of due
// tasks succeeded (the run loop counts that as work found). The duties count their ticks in 32 bits,
// so an interval of 0 comes round each time a counter passes a multiple of 2^32. This is the
// MaintenanceCycle the run loop is given.
bool run_maintenance(Scheduler& scheduler, MaintenanceCounters& counters);

// The single duties, for the run loop's tests and the queue API's manual triggers.
void run_reap_duties(Scheduler& scheduler);
void run_dead_letter_auto_retry(Scheduler& scheduler);

// Puts back to Pending, at once and with no retry counted, the jobs that run in storage under this
// worker's claim while no attempt of them runs here: a claim whose answer was lost (an I/O error
// or a time-out after the claim committed) would otherwise wait for the job's time-out. Run with
// no poll pass under way; the number of jobs put back.
Result<std::size_t> reconcile_own_claims(Scheduler& scheduler);

}  // namespace tarvok

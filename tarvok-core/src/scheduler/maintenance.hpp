#pragma once
// The maintenance cycle the run loop calls between polls: expiry of pending jobs, reaping of
// expired locks, old claims and stalled or orphaned attempts, the periodic duty, the retention
// duty and the dead-letter auto-retry, each on its own tick counter.
#include <cstdint>
#include <string_view>

namespace tarvok {

class Scheduler;

inline constexpr std::string_view kMaintenanceLogTarget = "tarvok_core::scheduler::maintenance";

// Owned by the run loop, all 0 when it starts; each wraps on overflow.
struct MaintenanceCounters {
  std::uint32_t reap_tick = 0;
  std::uint32_t periodic_tick = 0;
  std::uint32_t cleanup_tick = 0;
  std::uint32_t dlq_tick = 0;
};

// Advances the counters and runs the duties whose counter came round; an error in one duty is
// logged and never stops the others. True when the periodic duty ran and its listing of due
// tasks succeeded (the run loop counts that as work found).
bool run_maintenance(Scheduler& scheduler, MaintenanceCounters& counters);

// The single duties, for the run loop's tests and the queue API's manual triggers.
void run_reap_duties(Scheduler& scheduler);
void run_dead_letter_auto_retry(Scheduler& scheduler);

}  // namespace tarvok

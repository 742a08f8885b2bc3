#pragma once
// The periodic duty: enqueue the cron tasks that are due and move their schedule on.
#include <chrono>
#include <cstdint>
#include <string>

#include "job/new_job.hpp"
#include "job/periodic.hpp"

namespace tarvok {

class Scheduler;

// The job of one firing: the entry's queue, task, namespace and args (empty without), due at
// `now_ms`, priority 0, 3 retries, a 300 s time-out, and nothing else.
EnqueueRequest periodic_job_request(const PeriodicEntry& entry, std::int64_t now_ms, std::string unique_key);

// The unique key of the firing of `entry` for its due slot (the next_run it was listed with), so
// that schedulers listing one slot at different moments name the same job.
std::string periodic_unique_key(const PeriodicEntry& entry);

// Fires every due task of the scheduler's namespace once per due slot, across any number of
// schedulers: the schedule is moved on first, conditionally on the slot still being the one
// listed, and only the scheduler whose move won enqueues. A task that missed further slots after
// the one listed (no worker ran then) fires once, not once per slot, and that is logged at warning
// level. A failed enqueue moves the schedule back so the task stays due. Afterwards the earliest
// next run ahead of now is remembered in the scheduler (tasks left due are not: they wait for the
// next periodic tick). False when the due tasks could not be listed.
bool run_periodic_duty(Scheduler& scheduler);

// True when the remembered earliest next run has come, so the duty is to run now rather than on
// its tick. Reads the schedule from storage on the scheduler's first call only (tasks already due
// count then); afterwards it is an atomic read.
bool periodic_run_due(Scheduler& scheduler);

// `deadline`, or the monotonic moment of the remembered earliest next run when that comes sooner:
// the run loop wakes for it.
std::chrono::steady_clock::time_point wake_for_periodic_run(const Scheduler& scheduler,
                                                            std::chrono::steady_clock::time_point deadline);

}  // namespace tarvok

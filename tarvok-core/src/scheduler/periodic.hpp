#pragma once
// The periodic duty: enqueue the cron tasks that are due and move their schedule on.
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
// listed, and only the scheduler whose move won enqueues. A failed enqueue moves the schedule back
// so the task stays due. False when the due tasks could not be listed.
bool run_periodic_duty(Scheduler& scheduler);

}  // namespace tarvok

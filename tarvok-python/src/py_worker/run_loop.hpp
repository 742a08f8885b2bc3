#pragma once
// The scheduler's run loop and the body of the worker's runtime thread: when to claim and dispatch
// jobs, when to run maintenance, and the pool's main task beside it.
#include <functional>
#include <memory>
#include <optional>

#include "py_worker/execution_pool.hpp"
#include "py_worker/job_channel.hpp"
#include "scheduler/maintenance.hpp"
#include "scheduler/scheduler.hpp"

namespace tarvok::py {

// The scheduler's maintenance duties; true when the tick did work after which a poll may find
// due jobs. The counters belong to the run loop.
using MaintenanceTick = std::function<bool(Scheduler&, MaintenanceCounters&)>;

// Polls until a pass dispatches nothing, on wakes and timers, until the shutdown signal.
// A channel that refused a job wakes the loop once the pool has taken half of it.
void run_worker_scheduler(Scheduler& scheduler, JobChannel& jobs, const MaintenanceTick& maintenance);

struct RuntimeRecord {
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<JobChannel> jobs;
  std::shared_ptr<ResultChannel> results;
  std::shared_ptr<ExecutionPool> pool;
  std::optional<bool> push_dispatch;
  MaintenanceTick maintenance;
};

// The runtime thread's body: push-dispatch set-up, then the run loop and the pool side by side
// until both have ended.
void run_worker_runtime(RuntimeRecord record);

}  // namespace tarvok::py

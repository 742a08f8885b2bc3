#pragma once
// The body of the worker's runtime thread: push-dispatch set-up, then the scheduler's run loop and
// the execution pool side by side until both have ended.
#include <memory>
#include <optional>

#include "job/core_error.hpp"
#include "py_worker/execution_pool.hpp"
#include "py_worker/job_channel.hpp"
#include "scheduler/run_loop.hpp"
#include "scheduler/scheduler.hpp"

namespace tarvok::py {

struct RuntimeRecord {
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<JobChannel> jobs;
  std::shared_ptr<ResultChannel> results;
  std::shared_ptr<ExecutionPool> pool;
  std::optional<bool> push_dispatch;
  MaintenanceCycle maintenance;
};

// Returns once the run loop and the pool have ended: nothing after a shutdown, or the error of a
// store beyond repair that the run loop stopped on.
Result<void> run_worker_runtime(RuntimeRecord record);

}  // namespace tarvok::py

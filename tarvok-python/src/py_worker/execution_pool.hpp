#pragma once
// The worker's execution pool: takes jobs from the job channel and puts one JobResult per job on
// the result channel.
#include <memory>
#include <string>

#include "py_worker/job_channel.hpp"
#include "scheduler/job_result.hpp"

namespace tarvok::py {

class ExecutionPool {
 public:
  virtual ~ExecutionPool() = default;
  // The pool's main task, run on a runtime thread until the job channel closes or the pool stops.
  virtual void run(JobChannel& jobs, std::shared_ptr<ResultChannel> results) = 0;
  // Asks the pool to stop taking jobs; jobs it then takes go back to Pending unrun.
  virtual void stop() = 0;
  // Forwards a cancellation request for a running job (a pool that cannot interrupt ignores it).
  virtual void cancel(const std::string& job_id) = 0;
};

}  // namespace tarvok::py

#pragma once
// The worker's execution pool: takes jobs from the job channel and puts one JobResult per job on
// the result channel.
#include <cstdint>
#include <memory>
#include <string>

#include "prefork/job_runner.hpp"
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
  // The worker gives up the attempts still running (its drain budget ran out, or it stops at once):
  // the pool interrupts those it can, sends no result for them and stops waiting for them. The
  // worker puts their jobs back itself. Never waits.
  virtual void abandon_started() {}
  // The claim `epoch` of `job_id` was taken over by another worker: the pool ends the attempt
  // dispatched under that claim as soon as it can (or skips it when it has not started) and sends
  // no result for it. An attempt of the job under another claim, earlier or later, is not touched.
  // Never waits.
  virtual void give_up(const std::string& /*job_id*/, std::int64_t /*epoch*/) {}
  // The scheduler's lease table, for a pool that checks its answers against it (others drop it).
  virtual void set_lease_registry(std::shared_ptr<const LeaseRegistry>) {}
};

}  // namespace tarvok::py

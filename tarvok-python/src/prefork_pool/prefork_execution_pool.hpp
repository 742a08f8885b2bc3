#pragma once
// The worker's ExecutionPool over the prefork pool: the job channel as its job source, the
// scheduler's lease table as its lease registry, and jobs it will not run put back to Pending.
#include <chrono>
#include <memory>
#include <string>

#include "binding/error.hpp"
#include "prefork/pool.hpp"
#include "py_worker/execution_pool.hpp"
#include "scheduler/scheduler.hpp"

namespace tarvok::py {

class PreforkExecutionPool final : public ExecutionPool {
 public:
  // `python` is the interpreter used when TARVOK_PYTHON is unset; the worker passes its own.
  PreforkExecutionPool(std::shared_ptr<Scheduler> scheduler, std::size_t children, std::string python,
                       std::string app_path, std::string worker_id, std::chrono::milliseconds shutdown_budget);

  // Serves until the pool has shut down; when it could start no child, the run loop is told to
  // stop as well, so the worker winds down instead of claiming jobs no child can run.
  void run(JobChannel& jobs, std::shared_ptr<ResultChannel> results) override;
  void stop() override { pool_->request_stop(); }
  // The children still running are killed at the pool's shutdown rather than waited for.
  void abandon_started() override { pool_->abandon_running(); }
  void cancel(const std::string& job_id) override { pool_->cancel_dispatched_job(job_id); }
  void give_up(const std::string& job_id, std::int64_t epoch) override { pool_->give_up_dispatched_job(job_id, epoch); }
  void set_lease_registry(std::shared_ptr<const LeaseRegistry> registry) override {
    pool_->set_lease_registry(std::move(registry));
  }

  bool started_no_children() const { return pool_->started_no_children(); }

 private:
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<PreforkPool> pool_;
};

// The interpreter prefork children run when TARVOK_PYTHON is unset: this process's own ("python"
// when it cannot be read). Called with the interpreter lock held.
PyResult<std::string> interpreter_path();

// How long a started child has to say hello; TARVOK_PREFORK_HELLO_TIMEOUT_MS shortens it (tests do).
std::chrono::milliseconds prefork_hello_timeout();

// The scheduler's in-flight lease table as the pool reads it.
std::shared_ptr<const LeaseRegistry> scheduler_leases(std::shared_ptr<Scheduler> scheduler);

}  // namespace tarvok::py

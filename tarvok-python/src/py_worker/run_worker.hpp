#pragma once
// The seams run_worker leaves to the neighbouring pieces it starts: the claim owner of its
// scheduler and the worker's durable-step handle.
#include <string>

#include "binding/py_ref.hpp"
#include "py_queue/zerezur.hpp"
#include "scheduler/scheduler.hpp"

namespace tarvok::py {

// Makes the registered worker id the scheduler's claim owner.
void worker_claim_owner(SchedulerConfig& config, const std::string& worker_id);
// The WorkerSteps object handed to every attempt's context (None while steps are unavailable).
PyResult<PyRef> create_worker_steps(const ZeRezur& queue, const std::string& worker_id);

}  // namespace tarvok::py

#pragma once
// One attempt of a plain (synchronous) task on a blocking thread, reported as exactly one JobResult.
#include <memory>

#include "native_pool/attempt_watch.hpp"
#include "py_worker/attempt.hpp"

namespace tarvok::py {

// Runs without the interpreter lock held on entry and holds it only for the attempt's Python half;
// returns once the result is in `results` (after waiting for room) or discarded by a closed channel.
// The task's call runs under `watch`: past the job's time-out it is interrupted and the attempt
// fails as timed out; an attempt the worker abandoned reports nothing (its job went back already).
void run_python_task(std::shared_ptr<const WorkerPython> python, DispatchedJob dispatched, ResultChannel& results,
                     AttemptWatch& watch);

}  // namespace tarvok::py

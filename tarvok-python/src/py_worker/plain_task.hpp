#pragma once
// One attempt of a plain (synchronous) task on a blocking thread, reported as exactly one JobResult.
#include <memory>

#include "py_worker/attempt.hpp"

namespace tarvok::py {

// Runs without the interpreter lock held on entry and holds it only for the attempt's Python half;
// returns once the result is in `results` (after waiting for room) or discarded by a closed channel.
void run_python_task(std::shared_ptr<const WorkerPython> python, DispatchedJob dispatched, ResultChannel& results);

}  // namespace tarvok::py

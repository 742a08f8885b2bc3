#pragma once
// After a batch is settled: the Python-side job event and the middleware hooks of every job that
// was retried, dead-lettered or cancelled.
#include "py_worker/attempt.hpp"
#include "scheduler/result_handler.hpp"

namespace tarvok::py {

inline constexpr const char* kWorkerTarget = "_tarvok::py_queue::worker";

// Called with the interpreter lock held, once per settled result, in batch order. Failures are
// logged, never raised.
void dispatch_job_event_to_python(const WorkerPython& python, const ResultOutcome& outcome);

}  // namespace tarvok::py

#pragma once
// How an attempt's Python exception becomes its JobResult: a durable sleep, a cooperative
// cancellation, or a failure with its error text and retry decision.
#include <cstdint>

#include "binding/py_ref.hpp"
#include "job/job.hpp"
#include "scheduler/job_result.hpp"

namespace tarvok::py {

inline constexpr const char* kPyWorkerTarget = "_tarvok::py_worker";

// `exception` is the normalized exception object; `retry_filters` the worker's dict of task name
// -> {"retry_on": [...], "dont_retry_on": [...]}. Takes the interpreter lock itself; never fails.
JobResult classify_task_outcome(const PyRef& exception, const PyRef& retry_filters, const Job& job,
                                std::int64_t wall_time_ns);

}  // namespace tarvok::py

#pragma once
// How an attempt's Python exception becomes its JobResult: a durable sleep, a cooperative
// cancellation, or a failure with its error text and retry decision.
#include <cstdint>

#include "binding/error.hpp"
#include "job/job.hpp"
#include "scheduler/job_result.hpp"

namespace tarvok::py {

inline constexpr const char* kPyWorkerTarget = "_tarvok::py_worker";

// The package's names classification consults; each is null when it could not be imported, and
// the rule that needs it then does not apply.
struct OutcomeNames {
  PyRef sleep_signal;       // tarvok.steps.errors.StepSleepSignal
  PyRef cancelled_error;    // tarvok.exceptions.TaskCancelledError
  PyRef encode_from_parts;  // tarvok.task_errors.encode_from_parts
  PyRef format_exception;   // traceback.format_exception
};

// The caller holds the interpreter lock; import failures are discarded.
OutcomeNames resolve_outcome_names();

// `retry_filters` is the worker's dict of task name -> {"retry_on": [...], "dont_retry_on": [...]}.
// Takes the interpreter lock itself for its probing and logs after letting it go; never fails.
JobResult classify_task_outcome(PyErr& exception, const OutcomeNames& names, const PyRef& retry_filters, const Job& job,
                                std::int64_t wall_time_ns);

}  // namespace tarvok::py

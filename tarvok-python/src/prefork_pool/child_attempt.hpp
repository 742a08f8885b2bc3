#pragma once
// The prefork child's way into the one attempt pipeline: an attempt built from the job frame the
// parent sent, and the outcome it settled on, read back as a tuple the child turns into a frame.
#include <Python.h>

namespace tarvok::py {

// _prefork_attempt(task_registry, retry_filters, steps, job_header, payload) -> TaskAttempt
PyMethodDef* prefork_attempt_def();
// _prefork_outcome(attempt) -> tuple or None
PyMethodDef* prefork_outcome_def();

}  // namespace tarvok::py

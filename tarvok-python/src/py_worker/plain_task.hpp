#pragma once
// One attempt of a plain (synchronous) task on a blocking thread: look the task up, set the task
// context, decode the payload, call the task, clear the context, encode the result, and report
// exactly one JobResult.
#include <memory>

#include "binding/py_ref.hpp"
#include "scheduler/job_result.hpp"

namespace tarvok::py {

// The Python objects every attempt of one worker reads; dropped on any thread.
struct WorkerPython {
  PyRef task_registry;  // dict: task name -> callable
  PyRef retry_filters;  // dict: task name -> {"retry_on": [...], "dont_retry_on": [...]}
  PyRef worker_steps;   // the WorkerSteps object, or None
};

// Runs without the interpreter lock held on entry; `dispatch` stamps the result.
void run_python_task(const WorkerPython& python, const DispatchedJob& dispatched, ResultChannel& results);

}  // namespace tarvok::py

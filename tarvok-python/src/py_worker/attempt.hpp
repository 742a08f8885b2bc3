#pragma once
// One attempt of one job, the same for every pool: look the task up, set the task context, decode
// the payload and call the task; then clear the context, encode the return value or classify the
// exception, and build the attempt's one JobResult. A plain task runs both halves on its blocking
// thread; a coroutine task awaits the task's coroutine between them (see TaskAttempt).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "binding/convert.hpp"
#include "py_worker/outcome.hpp"
#include "scheduler/job_result.hpp"

namespace tarvok::py {

inline constexpr const char* kTaskExecutorTarget = "_tarvok::native_async::task_executor";

// The attribute names an attempt looks up on every job, interned once.
struct AttemptNames {
  PyRef queue_ref;            // "_queue_ref"
  PyRef set_context;          // "_set_context"
  PyRef clear_context;        // "_clear_context"
  PyRef loads;                // "loads"
  PyRef dumps;                // "dumps"
  PyRef deserialize_payload;  // "_deserialize_payload"
  PyRef serialize_result;     // "_serialize_result"
};

// The Python objects every attempt of one worker reads, resolved once when the worker starts and
// only read afterwards; dropped on any thread. What the application may rebind while the worker
// runs (the queue reference, the context hooks, the codec's functions) is looked up by name on
// every attempt.
struct WorkerPython {
  PyRef task_registry;    // dict: task name -> callable
  PyRef retry_filters;    // dict: task name -> {"retry_on": [...], "dont_retry_on": [...]}
  PyRef worker_steps;     // the WorkerSteps object, or None
  PyRef cloudpickle;      // the default codec module
  PyRef context;          // tarvok.context: the task context and the queue reference
  PyRef context_globals;  // the namespace of tarvok.context, where its names are read
  AttemptNames names;
  OutcomeNames outcome;
  PyRef event_type;           // tarvok.events.EventType, for the job events after settlement
  PyRef simple_namespace;     // types.SimpleNamespace, the job context middleware hooks get
  PyRef attempt_interrupted;  // tarvok.exceptions.AttemptInterrupted, raised in an interrupted task
};

// Imports cloudpickle, tarvok.context and the job events' names (their failure stops the start) and
// the names outcome classification consults. The caller holds the interpreter lock.
PyResult<std::shared_ptr<const WorkerPython>> resolve_worker_python(PyRef task_registry, PyRef retry_filters,
                                                                    PyRef worker_steps);

// What the Python half of an attempt left: the encoded return value, or the exception that ended it.
struct AttemptEnd {
  std::optional<Bytes> result;  // absent for a task that returned None
  std::optional<PyErr> error;
};

// One attempt between its start and its settlement. Not thread-safe; the caller of call() and end()
// holds the interpreter lock.
class Attempt {
 public:
  // Takes the start instant and logs the job as received; needs no lock.
  Attempt(std::shared_ptr<const WorkerPython> python, DispatchedJob dispatched);

  // Looks the task up, sets the context, decodes the payload and calls the task with
  // it: the call's value (for a coroutine task, the coroutine to await) or the attempt's exception.
  // A second call is refused.
  PyResult<PyRef> call();
  // Clears the context when call() set it, then encodes the value `returned` holds.
  AttemptEnd end(PyResult<PyRef> returned);
  // The attempt's JobResult, stamped with its dispatch; takes Python itself for classification.
  JobResult result(AttemptEnd end) const;
  // The attempt's JobResult once the worker ended it at the job's time-out, whatever the task
  // did then: a retryable failure "job timed out after {}ms", marked timed out. Needs no lock.
  JobResult timed_out_result() const;
  // What is left of the job's time-out since the attempt started (zero once it passed); none when
  // the job has no time-out.
  std::optional<std::chrono::nanoseconds> time_left() const;

  const Job& job() const { return dispatched_.job; }
  // The claim the attempt runs under.
  std::int64_t epoch() const { return dispatched_.epoch; }

 private:
  std::shared_ptr<const WorkerPython> python_;
  DispatchedJob dispatched_;
  std::chrono::steady_clock::time_point start_;
  PyRef task_name_;  // the task name as a str, from call() until end()
  bool called_ = false;
  bool context_set_ = false;
};

}  // namespace tarvok::py

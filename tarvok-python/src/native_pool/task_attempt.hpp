#pragma once
// TaskAttempt: one coroutine job's attempt as the Python executor sees it. The executor calls
// `call()` on its event loop, awaits the coroutine it returns, and settles the attempt with
// `succeed`, `fail` or `abandon`; context, decoding, encoding and classification are the ones
// plain tasks use.
#include <memory>

#include "binding/class.hpp"
#include "py_worker/attempt.hpp"

namespace tarvok::py {

struct TaskAttempt {
  std::unique_ptr<Attempt> attempt;  // null once settled
  std::shared_ptr<ResultChannel> results;
};

template <>
struct ClassInfo<TaskAttempt> {
  static constexpr const char* name = "TaskAttempt";
  static constexpr const char* module = "tarvok._tarvok";
  static constexpr const char* doc =
      "One coroutine job's attempt, handed to the async executor with its permit.\n\n"
      "`call()` sets the task context, decodes the payload and calls the task; the executor awaits\n"
      "what it returns and then settles the attempt once: `succeed(value)`, `fail(exception)`, or\n"
      "`abandon()` when the event loop stops under it (the job stays claimed for the reaper).";
};

// The caller holds the interpreter lock.
PyResult<PyRef> create_task_attempt(std::shared_ptr<const WorkerPython> python, DispatchedJob dispatched,
                                    std::shared_ptr<ResultChannel> results);

}  // namespace tarvok::py

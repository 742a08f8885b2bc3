#pragma once
// TaskAttempt: one coroutine job's attempt as the Python executor sees it. The executor calls
// `call()` on its event loop, awaits the coroutine it returns, and settles the attempt with
// `succeed`, `fail` or `abandon`; context, decoding, encoding and classification are the ones
// plain tasks use. Reporting never waits (the event loop holds the interpreter lock, which the
// worker loop needs to drain the channel): a result that finds the channel full is kept here until
// `try_report` finds room, which the channel's `room_fd` announces to the event loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binding/class.hpp"
#include "native_pool/attempt_watch.hpp"
#include "py_worker/attempt.hpp"

namespace tarvok::py {

struct TaskAttempt {
  std::unique_ptr<Attempt> attempt;  // null once settled
  std::shared_ptr<ResultChannel> results;
  std::optional<JobResult> unreported;  // a settled result the full channel had no room for yet
  std::string job_id;
  std::int64_t epoch = 0;               // the claim the attempt runs under
  std::shared_ptr<AttemptWatch> watch;  // holds the worker's give-ups; none: never given up
};

template <>
struct ClassInfo<TaskAttempt> {
  static constexpr const char* name = "TaskAttempt";
  static constexpr const char* module = "tarvok._tarvok";
  static constexpr const char* doc =
      "One coroutine job's attempt, handed to the async executor with its permit.\n\n"
      "`call()` sets the task context, decodes the payload and calls the task; the executor awaits\n"
      "what it returns and then settles the attempt once: `succeed(value)`, `fail(exception)`, or\n"
      "`abandon()` when the event loop stops under it, or `time_out()` once the coroutine,\n"
      "cancelled past the job's time-out (`time_left()`), has ended.\n\n"
      "Reporting never waits: `succeed` and `fail` return False when the result channel is full, and\n"
      "the attempt keeps the result until a later `try_report()` returns True. True also when the\n"
      "worker no longer settles results (the result is then dropped). `room_fd()` turns readable\n"
      "when that later offer may succeed; `take_room_signal()` rearms it.\n\n"
      "`given_up()` turns True once the worker gave this attempt up (its job's claim went to another\n"
      "worker): it must not start then, and once it has ended `succeed`, `fail` and `time_out` report\n"
      "nothing (True). `job_id()` names its job.";
};

// The caller holds the interpreter lock. `watch`: where the worker's give-ups are held (none for an
// attempt that is never given up).
PyResult<PyRef> create_task_attempt(std::shared_ptr<const WorkerPython> python, DispatchedJob dispatched,
                                    std::shared_ptr<ResultChannel> results,
                                    std::shared_ptr<AttemptWatch> watch = nullptr);

}  // namespace tarvok::py

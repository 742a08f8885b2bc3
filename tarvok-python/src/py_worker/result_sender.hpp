#pragma once
// PyResultSender: the Python-side way into the worker's result channel, used by the coroutine
// executor. Only non-waiting sends exist (see the class documentation).
#include <memory>

#include "binding/class.hpp"
#include "scheduler/job_result.hpp"

namespace tarvok::py {

struct PyResultSender {
  std::shared_ptr<ResultChannel> channel;
};

template <>
struct ClassInfo<PyResultSender> {
  static constexpr const char* name = "PyResultSender";
  static constexpr const char* module = "tarvok._tarvok";
  static constexpr const char* doc =
      "Python-accessible sender through which the async executor pushes JobResult values into the\n"
      "same channel that plain tasks use.\n\n"
      "Async callers must use the non-waiting `try_report_*` methods: a waiting send made while holding\n"
      "the interpreter lock on the executor's single event-loop thread could never complete, because\n"
      "the loop that drains the channel takes that lock on every turn. Each method returns False when\n"
      "the channel is full (retry later) and True when the result was queued or the worker is gone.";
};

// A sender object over `channel`.
PyResult<PyRef> create_result_sender(std::shared_ptr<ResultChannel> channel);

}  // namespace tarvok::py

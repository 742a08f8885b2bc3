#include "py_worker/plain_task.hpp"

#include "binding/gil.hpp"

namespace tarvok::py {

void run_python_task(std::shared_ptr<const WorkerPython> python, DispatchedJob dispatched, ResultChannel& results) {
  Attempt attempt(std::move(python), std::move(dispatched));
  AttemptEnd end = [&] {
    GilHeld gil;
    return attempt.end(attempt.call());
  }();
  // A closed channel means the worker no longer settles anything: the result goes with it.
  (void)results.send(attempt.result(std::move(end)));
}

}  // namespace tarvok::py

#include "py_worker/plain_task.hpp"

#include "binding/gil.hpp"

namespace tarvok::py {

void run_python_task(std::shared_ptr<const WorkerPython> python, DispatchedJob dispatched, ResultChannel& results,
                     AttemptWatch& watch) {
  // Its claim went to another worker while it waited here: it is not run, and nothing is reported.
  if (watch.take_given_up(dispatched.job.id, dispatched.epoch)) return;
  Attempt attempt(std::move(python), std::move(dispatched));
  AttemptWatch::Ending ending = AttemptWatch::Ending::Ran;
  AttemptEnd end = [&] {
    GilHeld gil;
    watch.enter(attempt.job().id, attempt.epoch(), attempt.time_left());
    PyResult<PyRef> returned = attempt.call();
    ending = watch.leave(attempt.job().id);
    return attempt.end(std::move(returned));
  }();
  switch (ending) {
    case AttemptWatch::Ending::Ran:
      // A closed channel means the worker no longer settles anything: the result goes with it.
      (void)results.send(attempt.result(std::move(end)));
      return;
    case AttemptWatch::Ending::TimedOut:
      (void)results.send(attempt.timed_out_result());
      break;
    case AttemptWatch::Ending::Abandoned:
      break;
  }
  // What the interrupted task left behind goes under the lock.
  GilHeld gil;
  end.error.reset();
}

}  // namespace tarvok::py

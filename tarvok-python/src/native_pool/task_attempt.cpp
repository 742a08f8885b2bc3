/*
 * Gives Python one coroutine attempt as an object: the executor starts it, ends it, and passes its
 * result to the shared result channel without blocking. An ending with something to report builds
 * the result from the live attempt, parks it in `unreported`, drops the attempt and makes a first
 * offer; if the channel is full, later offers come through `try_report`. So `attempt` is non-null
 * only before the ending, and `unreported` is filled only by it. The watch is asked at the ending
 * whether the worker gave the claim up, in which case nothing is parked.
 */
#include "native_pool/task_attempt.hpp"

#include <chrono>

#include "binding/methods.hpp"

namespace tarvok::py {

namespace {

// Guards the methods that need a live attempt; since the endings drop it, a second `succeed`,
// `fail` or `time_out` gets this error and no attempt yields two results. The pointer is borrowed
// from `t.attempt` and dangles after its reset, so callers must be done with it by then.
PyResult<Attempt*> unsettled(TaskAttempt& t) {
  if (!t.attempt) return std::unexpected(runtime_error("the attempt is already settled"));
  return t.attempt.get();
}

// Offers the held result without waiting: false while the channel is full (the result stays held);
// true once it is queued, or dropped by a channel that no longer has a receiver.
bool offer(TaskAttempt& t) {
  // Nothing held counts as done: the attempt was given up, abandoned, or already reported. The
  // executor then stops offering.
  if (!t.unreported) return true;
  if (t.results->try_send(*t.unreported) == SendResult::Full) return false;
  t.unreported.reset();
  return true;
}

// Asked with the id and the epoch, because the epoch names the claim this attempt runs under. An
// attempt built without a watch answers false.
bool given_up(TaskAttempt& t) {
  return t.watch && t.watch->given_up(t.job_id, t.epoch);
}

// The attempt is over (settled or abandoned): a give-up held for it has nothing left to stop.
void forget_give_up(TaskAttempt& t) {
  if (t.watch) (void)t.watch->take_given_up(t.job_id, t.epoch);
}

// Settles once: the attempt is dropped and its result offered to the channel, unless the worker
// gave it up meanwhile, when the job is another worker's to settle and nothing is reported.
PyResult<PyRef> settle(TaskAttempt& t, PyResult<PyRef> returned) {
  // Returns before anything is touched, so a repeated settlement cannot replace a result still
  // held for the channel.
  Attempt* attempt = TRY(unsettled(t));
  // The order of these steps matters. `end` comes first, so a give-up that arrives while it runs
  // is still seen by the check below; the result is built while the attempt exists; the give-up is
  // forgotten only after it was consulted; the reset comes last because `attempt` points into what
  // it frees.
  AttemptEnd end = attempt->end(std::move(returned));
  if (!given_up(t)) t.unreported.emplace(attempt->result(std::move(end)));
  forget_give_up(t);
  t.attempt.reset();
  return into_py(offer(t));
}

constexpr FunctionDescription call_desc{"call", "TaskAttempt", {}, 0};
PyResult<PyRef> call(TaskAttempt& t, const Args&) {
  Attempt* attempt = TRY(unsettled(t));
  // Leaves the attempt unsettled even when the call itself fails, so the executor still has to end
  // it, with `fail` for example.
  return attempt->call();
}

constexpr const char* succeed_params[] = {"value"};
constexpr FunctionDescription succeed_desc{"succeed", "TaskAttempt", succeed_params, 1};
PyResult<PyRef> succeed(TaskAttempt& t, const Args& a) {
  PyRef value = TRY(a.get<PyRef>(0));
  // The value is not inspected here; it travels as the success side of the result, and the attempt
  // decides in `end` and `result` what is reported.
  return settle(t, std::move(value));
}

constexpr const char* fail_params[] = {"exception"};
constexpr FunctionDescription fail_desc{"fail", "TaskAttempt", fail_params, 1};
PyResult<PyRef> fail(TaskAttempt& t, const Args& a) {
  PyRef exception = TRY(a.get<PyRef>(0));
  // Checked before settling, so a wrong argument leaves the attempt open for another try. The
  // check accepts everything derived from BaseException, which includes asyncio's CancelledError.
  if (!PyExceptionInstance_Check(exception.get())) {
    return std::unexpected(downcast_error(exception.get(), "BaseException"));
  }
  // Wrapped as the error side of the result, so both outcomes share one settling path.
  return settle(t, std::unexpected(PyErr::of(exception.get())));
}

constexpr FunctionDescription try_report_desc{"try_report", "TaskAttempt", {}, 0};
PyResult<PyRef> try_report(TaskAttempt& t, const Args&) {
  // Without this check an unsettled attempt would hold no result, and `offer` would answer True as
  // if it had been reported.
  if (t.attempt) return std::unexpected(runtime_error("the attempt is not settled yet"));
  return into_py(offer(t));
}

constexpr FunctionDescription room_fd_desc{"room_fd", "TaskAttempt", {}, 0};
PyResult<PyRef> room_fd(TaskAttempt& t, const Args&) {
  const int fd = t.results->room_fd();
  if (fd < 0) {
    // Reads errno, so no other call may come between the failed `room_fd` and this one.
    PyErr_SetFromErrno(PyExc_OSError);
    return std::unexpected(PyErr::fetch());
  }
  return into_py(static_cast<std::int64_t>(fd));
}

constexpr FunctionDescription take_room_signal_desc{"take_room_signal", "TaskAttempt", {}, 0};
PyResult<PyRef> take_room_signal(TaskAttempt& t, const Args&) {
  // Acts on the channel, not on this attempt, so it clears the signal for everyone who reports
  // there. Clearing after the new offers instead could wipe out a signal raised in between and
  // leave a refused result waiting.
  t.results->take_room_signal();
  return into_py(None{});
}

constexpr FunctionDescription time_left_desc{"time_left", "TaskAttempt", {}, 0};
PyResult<PyRef> time_left(TaskAttempt& t, const Args&) {
  Attempt* attempt = TRY(unsettled(t));
  auto left = attempt->time_left();
  if (!left) return into_py(None{});
  // Converts to fractional seconds: 1500 ms left becomes 1.5.
  return into_py(std::chrono::duration<double>(*left).count());
}

constexpr FunctionDescription time_out_desc{"time_out", "TaskAttempt", {}, 0};
// Does not check that the time-out has passed; the executor decides that from `time_left`. A call
// on a settled attempt is an error, as in `settle`.
PyResult<PyRef> time_out(TaskAttempt& t, const Args&) {
  Attempt* attempt = TRY(unsettled(t));
  (void)attempt->end(into_py(None{}));  // clears the context; the task's own outcome does not count
  // Same give-up rule as `settle`, but the result comes from the attempt's own time-out report and
  // not from what `end` returned.
  if (!given_up(t)) t.unreported.emplace(attempt->timed_out_result());
  forget_give_up(t);
  t.attempt.reset();
  return into_py(offer(t));
}

constexpr FunctionDescription abandon_desc{"abandon", "TaskAttempt", {}, 0};
PyResult<PyRef> abandon(TaskAttempt& t, const Args&) {
  // Unlike the other endings this accepts a settled attempt and does nothing, so it may be called
  // late or twice. A result still held for a full channel is not discarded by it.
  if (t.attempt) {
    (void)t.attempt->end(into_py(None{}));
    forget_give_up(t);
    t.attempt.reset();
  }
  return into_py(None{});
}

constexpr FunctionDescription job_id_desc{"job_id", "TaskAttempt", {}, 0};
PyResult<PyRef> job_id(TaskAttempt& t, const Args&) {
  // Read from the copy beside the attempt, so it also works after settling.
  return into_py(t.job_id);
}

constexpr FunctionDescription given_up_desc{"given_up", "TaskAttempt", {}, 0};
PyResult<PyRef> given_up_now(TaskAttempt& t, const Args&) {
  // Asks the watch anew on each call, so the executor can check before starting the coroutine and
  // again later.
  return into_py(given_up(t));
}

// CPython keeps pointers to method definitions, so the table needs static storage.
const PyMethodDef attempt_methods[] = {
    method_mut<TaskAttempt, call_desc, &call>(
        "call($self)\n--\n\n"
        "Set the task context, decode the payload and call the task; returns what the task returned."),
    method_mut<TaskAttempt, succeed_desc, &succeed>(
        "succeed($self, value)\n--\n\n"
        "Clear the context and report the encoded value (None stores no result); False when the\n"
        "channel is full and the result waits for try_report()."),
    method_mut<TaskAttempt, fail_desc, &fail>(
        "fail($self, exception)\n--\n\n"
        "Clear the context and report the exception as the attempt's outcome; False when the\n"
        "channel is full and the result waits for try_report()."),
    method_mut<TaskAttempt, try_report_desc, &try_report>(
        "try_report($self)\n--\n\n"
        "Offer the result a full channel refused again, without waiting; False while it is still full."),
    method_mut<TaskAttempt, room_fd_desc, &room_fd>(
        "room_fd($self)\n--\n\n"
        "A file descriptor of the result channel, for the event loop to watch: it turns readable once\n"
        "room is made after a refused report, or once the worker no longer settles results. It stays\n"
        "open while any attempt reporting to that channel lives; the caller must not close it."),
    method_mut<TaskAttempt, take_room_signal_desc, &take_room_signal>(
        "take_room_signal($self)\n--\n\n"
        "Make room_fd() unreadable again (it stays readable once the worker no longer settles). Call it\n"
        "before offering refused results again, so a refusal among them is signalled anew."),
    method_mut<TaskAttempt, time_left_desc, &time_left>(
        "time_left($self)\n--\n\n"
        "Seconds left of the job's time-out since the attempt started (0.0 once it passed); None\n"
        "when the job has none."),
    method_mut<TaskAttempt, time_out_desc, &time_out>(
        "time_out($self)\n--\n\n"
        "Clear the context and report the attempt as timed out (\"job timed out after {}ms\", retried\n"
        "like any failure), once its coroutine has ended after the cancellation; False when the\n"
        "channel is full and the result waits for try_report()."),
    method_mut<TaskAttempt, abandon_desc, &abandon>("abandon($self)\n--\n\n"
                                                    "Clear the context and report nothing. Later calls do nothing."),
    method_mut<TaskAttempt, job_id_desc, &job_id>("job_id($self)\n--\n\n"
                                                  "The id of the attempt's job."),
    method_mut<TaskAttempt, given_up_desc, &given_up_now>(
        "given_up($self)\n--\n\n"
        "Whether the worker gave this attempt up because its job's claim went to another worker."),
};

MethodBlock attempt_block{.ordinal = 1, .methods = attempt_methods};
// A namespace-scope object, so the block is registered during static initialisation, without a
// call from elsewhere in this file.
const BlockRegistration attempt_registration{PyClass<TaskAttempt>::registry, attempt_block};

}  // namespace

PyResult<PyRef> create_task_attempt(std::shared_ptr<const WorkerPython> python, DispatchedJob dispatched,
                                    std::shared_ptr<ResultChannel> results, std::shared_ptr<AttemptWatch> watch) {
  // Copied out before the job moves into the attempt. Braced initialisers run left to right, so
  // reading the id from `dispatched` further down the list would find a moved-from string.
  std::string job_id = dispatched.job.id;
  const std::int64_t epoch = dispatched.epoch;
  return PyClass<TaskAttempt>::create(TaskAttempt{std::make_unique<Attempt>(std::move(python), std::move(dispatched)),
                                                  std::move(results), std::nullopt, std::move(job_id), epoch,
                                                  std::move(watch)});
}

}  // namespace tarvok::py

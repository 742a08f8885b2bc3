/*
 * Turns a settled retry, dead letter or cancellation into an event on the Python queue object,
 * followed by calls to the matching middleware hooks. The outcome is first flattened into a view,
 * whose empty fields later decide the payload keys and the hook; an outcome of another kind yields
 * no view and nothing happens. Failures travel up as PyResult values and are logged at the entry
 * point, except that an exception from a single hook is logged in Python and the chain goes on.
 */
#include "py_worker/middleware.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "binding/convert.hpp"
#include "binding/gil.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

// Borrows its strings from the ResultOutcome it was made from, so it must not outlive that
// outcome. Two fields steer dispatch: a null `error` means cancelled, a set `retry` means
// retrying, and an error without `retry` means dead-lettered.
struct EventView {
  const char* event_member;
  const std::string* job_id;
  const std::string* task_name;
  const std::string* queue;
  const std::string* error;           // none for cancellations
  std::optional<std::int32_t> retry;  // retrying only
  bool timed_out = false;
  std::int64_t wall_time_ns = 0;
};

std::optional<EventView> view_of(const ResultOutcome& outcome) {
  if (const auto* r = std::get_if<result_outcome::Retrying>(&outcome)) {
    return EventView{"JOB_RETRYING", &r->job_id,     &r->task_name, &r->queue,
                     &r->error,      r->retry_count, r->timed_out,  r->wall_time_ns};
  }
  if (const auto* d = std::get_if<result_outcome::Dead>(&outcome)) {
    return EventView{"JOB_DEAD", &d->job_id,   &d->task_name, &d->queue,
                     &d->error,  std::nullopt, d->timed_out,  d->wall_time_ns};
  }
  if (const auto* c = std::get_if<result_outcome::Cancelled>(&outcome)) {
    return EventView{"JOB_CANCELLED", &c->job_id,   &c->task_name, &c->queue,
                     nullptr,         std::nullopt, false,         c->wall_time_ns};
  }
  return std::nullopt;
}

PyResult<PyRef> build_job_context(const WorkerPython& python, const EventView& e) {
  // The context is a plain namespace filled attribute by attribute. Its retry_count is 0 for every
  // outcome; on_retry receives the real count as a separate argument.
  PyRef ctx = PyRef::steal(PyObject_CallNoArgs(python.simple_namespace.get()));
  if (!ctx) return std::unexpected(PyErr::fetch());
  if (PyObject_SetAttrString(ctx.get(), "id", into_py(*e.job_id).get()) != 0 ||
      PyObject_SetAttrString(ctx.get(), "task_name", into_py(*e.task_name).get()) != 0 ||
      PyObject_SetAttrString(ctx.get(), "queue_name", into_py(*e.queue).get()) != 0 ||
      PyObject_SetAttrString(ctx.get(), "retry_count", into_py(0).get()) != 0) {
    return std::unexpected(PyErr::fetch());
  }
  return ctx;
}

PyResult<void> call_middleware_hook(PyObject* queue_ref, const EventView& e, const char* hook, PyRef args) {
  PyRef chain = PyRef::steal(PyObject_CallMethod(queue_ref, "_get_middleware_chain", "O", into_py(*e.task_name).get()));
  if (!chain) return std::unexpected(PyErr::fetch());
  PyRef it = PyRef::steal(PyObject_GetIter(chain.get()));
  if (!it) return std::unexpected(PyErr::fetch());
  // PyIter_Next returns null both at the end and on an error, so the loop's exit is told apart by
  // the PyErr_Occurred check below. The same `args` tuple goes to each middleware, so a change one
  // makes to the context is seen by the next.
  while (PyRef middleware = PyRef::steal(PyIter_Next(it.get()))) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(middleware.get(), hook));
    PyRef returned = method ? PyRef::steal(PyObject_Call(method.get(), args.get(), nullptr)) : PyRef();
    if (returned) continue;
    // A missing hook attribute and a hook that raised both land here. Fetching takes the pending
    // exception away, which the logging calls and the next iteration need; only a failure to log
    // ends the chain early.
    PyErr failure = PyErr::fetch();
    std::string message = fmt::format("middleware {}() error: {}", hook, failure.text());
    PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
    PyRef logger = logging ? PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "tarvok")) : PyRef();
    PyRef logged =
        logger ? PyRef::steal(PyObject_CallMethod(logger.get(), "warning", "O", into_py(message).get())) : PyRef();
    if (!logged) return std::unexpected(PyErr::fetch());
  }
  if (PyErr_Occurred() != nullptr) return std::unexpected(PyErr::fetch());
  return {};
}

PyResult<void> dispatch(const WorkerPython& python, const EventView& e) {
  PyRef queue_ref = PyRef::steal(PyObject_GetAttrString(python.context.get(), "_queue_ref"));
  if (!queue_ref) return std::unexpected(PyErr::fetch());
  // A context without a queue has no one to notify, which counts as success.
  if (queue_ref.get() == Py_None) return {};
  PyRef member = PyRef::steal(PyObject_GetAttrString(python.event_type.get(), e.event_member));
  if (!member) return std::unexpected(PyErr::fetch());

  PyRef payload = checked(PyDict_New());
  auto put = [&](const char* key, PyRef value) { return PyDict_SetItemString(payload.get(), key, value.get()) == 0; };
  bool ok = put("job_id", into_py(*e.job_id)) && put("task_name", into_py(*e.task_name));
  if (ok && e.error != nullptr) ok = put("error", into_py(*e.error));
  if (ok && e.retry) ok = put("retry_count", into_py(*e.retry));
  // Integer division drops the fraction: 2,500,000 ns becomes 2 and 999,999 ns becomes 0, while a
  // wall time of zero or less is sent as None.
  if (ok) {
    ok = put("duration_ms",
             e.wall_time_ns > 0 ? into_py(static_cast<std::int64_t>(e.wall_time_ns / 1000000)) : into_py(None{}));
  }
  if (!ok) return std::unexpected(PyErr::fetch());
  // The event goes out before the hooks, and if emitting it raises, no hook runs for this job.
  PyRef emitted = PyRef::steal(PyObject_CallMethod(queue_ref.get(), "_emit_event", "OO", member.get(), payload.get()));
  if (!emitted) return std::unexpected(PyErr::fetch());

  auto context_args = [&]() -> PyResult<PyRef> {
    PyRef ctx = TRY(build_job_context(python, e));
    return checked(PyTuple_Pack(1, ctx.get()));
  };
  // A timeout is reported in addition to its consequence: on_timeout runs first, then on_retry or
  // on_dead_letter below with a context of its own.
  if (e.timed_out && e.error != nullptr) {
    TRY(call_middleware_hook(queue_ref.get(), e, "on_timeout", TRY(context_args())));
  }
  if (e.error == nullptr) {
    return call_middleware_hook(queue_ref.get(), e, "on_cancel", TRY(context_args()));
  }
  PyRef ctx = TRY(build_job_context(python, e));
  PyRef error = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, into_py(*e.error).get(), nullptr));
  if (!error) return std::unexpected(PyErr::fetch());
  if (e.retry) {
    PyRef args = checked(PyTuple_Pack(3, ctx.get(), error.get(), into_py(*e.retry).get()));
    return call_middleware_hook(queue_ref.get(), e, "on_retry", std::move(args));
  }
  PyRef args = checked(PyTuple_Pack(2, ctx.get(), error.get()));
  return call_middleware_hook(queue_ref.get(), e, "on_dead_letter", std::move(args));
}

}  // namespace

void dispatch_job_event_to_python(const WorkerPython& python, const ResultOutcome& outcome) {
  auto view = view_of(outcome);
  if (!view) return;
  auto done = dispatch(python, *view);
  if (!done) {
    std::string text = done.error().text();
    logf(LogLevel::Error, kWorkerTarget, "[tarvok] middleware dispatch error: {}", text);
  }
}

}  // namespace tarvok::py

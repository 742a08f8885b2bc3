#include "py_worker/attempt.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "binding/gil.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

// Job texts come from storage; a damaged one still reaches the task rather than failing the attempt.
PyResult<PyRef> text(std::string_view s) {
  PyRef made = PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
  if (!made) return std::unexpected(PyErr::fetch());
  return made;
}

PyResult<PyRef> optional_text(const std::optional<std::string>& s) {
  if (!s) return into_py(None{});
  return text(*s);
}

PyResult<PyRef> bytes_of(const Bytes& b) {
  PyRef made = PyRef::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
  if (!made) return std::unexpected(PyErr::fetch());
  return made;
}

PyResult<PyRef> called(PyObject* made) {
  if (made == nullptr) return std::unexpected(PyErr::fetch());
  return PyRef::steal(made);
}

// The registered callable (borrowed), or null. A job enqueued from a script run as __main__ finds
// the first task registered under a dotted name ending in the same short name.
PyResult<PyObject*> lookup_task(PyObject* registry, const std::string& name) {
  if (!PyDict_Check(registry)) return std::unexpected(downcast_error(registry, "dict"));
  PyRef key = TRY(text(name));
  PyObject* fn = PyDict_GetItemWithError(registry, key.get());
  if (fn != nullptr) return fn;
  if (PyErr_Occurred() != nullptr) return std::unexpected(PyErr::fetch());
  if (name.size() >= 9 && name.starts_with("__main__") && name[8] == '.') {
    const std::string_view suffix = std::string_view(name).substr(8);
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(registry, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) continue;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(k, &size);
      if (data == nullptr) {
        PyErr_Clear();
        continue;
      }
      if (std::string_view(data, static_cast<std::size_t>(size)).ends_with(suffix)) return v;
    }
  }
  return nullptr;
}

// The payload decodes to (args, kwargs): args a tuple, kwargs a dict or None.
struct CallArguments {
  PyRef args;
  PyRef kwargs;  // null for None
};

PyResult<CallArguments> decode_payload(const WorkerPython& python, PyObject* task_name, const Job& job) {
  PyRef payload = TRY(bytes_of(job.payload));
  PyRef ref = TRY(called(PyObject_GetAttrString(python.context.get(), "_queue_ref")));
  PyRef decoded =
      ref.get() == Py_None
          ? TRY(called(PyObject_CallMethod(python.cloudpickle.get(), "loads", "O", payload.get())))
          : TRY(called(PyObject_CallMethod(ref.get(), "_deserialize_payload", "OO", task_name, payload.get())));
  if (!PyTuple_Check(decoded.get())) return std::unexpected(downcast_error(decoded.get(), "tuple"));
  if (PyTuple_GET_SIZE(decoded.get()) != 2) {
    return std::unexpected(value_error(
        fmt::format("expected payload to be a 2-tuple (args, kwargs), got {}", PyTuple_GET_SIZE(decoded.get()))));
  }
  PyObject* args = PyTuple_GET_ITEM(decoded.get(), 0);
  PyObject* kwargs = PyTuple_GET_ITEM(decoded.get(), 1);
  if (kwargs != Py_None && !PyDict_Check(kwargs)) return std::unexpected(downcast_error(kwargs, "dict"));
  if (!PyTuple_Check(args)) return std::unexpected(downcast_error(args, "tuple"));
  return CallArguments{PyRef::borrow(args), kwargs == Py_None ? PyRef() : PyRef::borrow(kwargs)};
}

PyResult<Bytes> encode_result(const WorkerPython& python, const Job& job, PyObject* value) {
  PyRef ref = TRY(called(PyObject_GetAttrString(python.context.get(), "_queue_ref")));
  PyRef task_name = TRY(text(job.task_name));
  PyRef encoded = ref.get() == Py_None
                      ? TRY(called(PyObject_CallMethod(python.cloudpickle.get(), "dumps", "O", value)))
                      : TRY(called(PyObject_CallMethod(ref.get(), "_serialize_result", "OO", task_name.get(), value)));
  return from_py<Bytes>(encoded.get());
}

std::int64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ns);
}

PyResult<PyRef> import(const char* name) {
  return called(PyImport_ImportModule(name));
}

}  // namespace

PyResult<std::shared_ptr<const WorkerPython>> resolve_worker_python(PyRef task_registry, PyRef retry_filters,
                                                                    PyRef worker_steps) {
  PyRef cloudpickle = TRY(import("cloudpickle"));
  PyRef context = TRY(import("tarvok.context"));
  PyRef events = TRY(import("tarvok.events"));
  PyRef event_type = TRY(called(PyObject_GetAttrString(events.get(), "EventType")));
  PyRef types = TRY(import("types"));
  PyRef simple_namespace = TRY(called(PyObject_GetAttrString(types.get(), "SimpleNamespace")));
  return std::make_shared<const WorkerPython>(
      WorkerPython{std::move(task_registry), std::move(retry_filters), std::move(worker_steps), std::move(cloudpickle),
                   std::move(context), resolve_outcome_names(), std::move(event_type), std::move(simple_namespace)});
}

Attempt::Attempt(std::shared_ptr<const WorkerPython> python, DispatchedJob dispatched)
    : python_(std::move(python)), dispatched_(std::move(dispatched)), start_(std::chrono::steady_clock::now()) {
  logf(LogLevel::Info, kTaskExecutorTarget, "[tarvok] Task {}[{}] received", job().task_name, job().id);
}

PyResult<PyRef> Attempt::call() {
  if (called_) return std::unexpected(runtime_error("the task of this attempt was already called"));
  called_ = true;
  const Job& job = dispatched_.job;
  PyObject* fn = TRY(lookup_task(python_->task_registry.get(), job.task_name));
  if (fn == nullptr)
    return std::unexpected(PyErr::lazy(PyExc_KeyError, fmt::format("task '{}' not registered", job.task_name)));
  PyRef task = PyRef::borrow(fn);
  PyRef id = TRY(text(job.id));
  PyRef task_name = TRY(text(job.task_name));
  PyRef queue = TRY(text(job.queue));
  PyRef namespace_ = TRY(optional_text(job.namespace_));
  PyRef metadata = TRY(optional_text(job.metadata));
  TRY(called(PyObject_CallMethod(python_->context.get(), "_set_context", "OOiOOOO", id.get(), task_name.get(),
                                 job.retry_count, queue.get(), namespace_.get(), python_->worker_steps.get(),
                                 metadata.get())));
  context_set_ = true;
  CallArguments arguments = TRY(decode_payload(*python_, task_name.get(), job));
  return called(PyObject_Call(task.get(), arguments.args.get(), arguments.kwargs.get()));
}

AttemptEnd Attempt::end(PyResult<PyRef> returned) {
  if (context_set_) {
    // The task's outcome stands whatever clearing the context does.
    context_set_ = false;
    PyRef cleared = PyRef::steal(PyObject_CallMethod(python_->context.get(), "_clear_context", nullptr));
    if (!cleared) PyErr_Clear();
  }
  AttemptEnd out;
  if (!returned) {
    out.error.emplace(std::move(returned.error()));
  } else if (returned->get() != Py_None) {
    auto encoded = encode_result(*python_, dispatched_.job, returned->get());
    if (encoded) {
      out.result = std::move(*encoded);
    } else {
      out.error.emplace(std::move(encoded.error()));
    }
  }
  return out;
}

JobResult Attempt::result(AttemptEnd end) const {
  const Job& job = dispatched_.job;
  const std::int64_t wall = elapsed_ns(start_);
  JobResult result;
  if (end.error) {
    result = classify_task_outcome(*end.error, python_->outcome, python_->retry_filters, job, wall);
    GilHeld gil;  // the exception goes back under the lock
    end.error.reset();
  } else {
    if (log_enabled(LogLevel::Info)) {
      logf(LogLevel::Info, kTaskExecutorTarget, "[tarvok] Task {}[{}] succeeded in {:.3f}s", job.task_name, job.id,
           static_cast<double>(elapsed_ns(start_)) / 1e9);
    }
    result = job_result::Success{job.id, job.task_name, std::move(end.result), wall, std::nullopt};
  }
  std::visit([&](auto& r) { r.dispatch = dispatched_.stamp(); }, result);
  return result;
}

}  // namespace tarvok::py

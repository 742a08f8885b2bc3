#include "py_worker/attempt.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "binding/gil.hpp"
#include "py_queue/payload.hpp"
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

// The callable registered under `key` (the str of `name`), borrowed, or null. A job enqueued
// from a script run as __main__ finds the first task registered under a dotted name ending in the
// same short name.
PyResult<PyObject*> lookup_task(PyObject* registry, PyObject* key, const std::string& name) {
  if (!PyDict_Check(registry)) return std::unexpected(downcast_error(registry, "dict"));
  PyObject* fn = PyDict_GetItemWithError(registry, key);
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

// What reading `name` from tarvok.context gives: found in its namespace without building a
// str or an exception, else by attribute access (a module __getattr__, or its AttributeError).
PyResult<PyRef> context_global(const WorkerPython& python, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(python.context_globals.get(), name);
  if (found != nullptr) return PyRef::borrow(found);
  if (PyErr_Occurred() != nullptr) return std::unexpected(PyErr::fetch());
  return called(PyObject_GetAttr(python.context.get(), name));
}

// object.name(*args); `with_self` holds a free slot, then the object, then the arguments.
template <std::size_t N>
PyResult<PyRef> call_method(PyObject* name, std::array<PyObject*, N>& with_self) {
  static_assert(N >= 2);
  return called(
      PyObject_VectorcallMethod(name, with_self.data() + 1, (N - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The decoder of the payload and the encoder of the result: the queue reference's hooks, given
// the task name first, or cloudpickle when no reference is installed.
PyResult<PyRef> codec_call(const WorkerPython& python, PyObject* codec_name, PyObject* hook_name, PyObject* task_name,
                           PyObject* value) {
  PyRef ref = TRY(context_global(python, python.names.queue_ref.get()));
  if (ref.get() == Py_None) {
    std::array<PyObject*, 3> with_self{nullptr, python.cloudpickle.get(), value};
    return call_method(codec_name, with_self);
  }
  std::array<PyObject*, 4> with_self{nullptr, ref.get(), task_name, value};
  return call_method(hook_name, with_self);
}

// The payload decodes to (args, kwargs): args a tuple, kwargs a dict or None; an empty payload to
// no arguments.
struct CallArguments {
  PyRef args;
  PyRef kwargs;  // null for None
};

PyResult<CallArguments> decode_payload(const WorkerPython& python, PyObject* task_name, const Job& job) {
  // An empty payload is a call without arguments: a periodic task registered without args
  // enqueues one, and no decoder makes a call of nothing.
  if (job.payload.empty()) return CallArguments{TRY(called(PyTuple_New(0))), PyRef()};
  PyRef payload = TRY(bytes_of(job.payload));
  PyRef decoded = TRY(
      codec_call(python, python.names.loads.get(), python.names.deserialize_payload.get(), task_name, payload.get()));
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

// A payload that does not decode to (args, kwargs) fails every attempt alike; its exception keeps
// its type (retry rules match on it) and gains a note saying what a payload must be, so the stored
// error says more than a decoder's complaint.
PyResult<CallArguments> decode_payload_of(const WorkerPython& python, PyObject* task_name, const Job& job) {
  auto decoded = decode_payload(python, task_name, job);
  if (!decoded) {
    decoded.error().add_note(
        "the job's payload is not an encode_payload(args, kwargs) value: enqueue the job with "
        "encode_payload(args, kwargs) (tarvok.encode_payload, or the installed queue serializer's "
        "dumps((args, kwargs))), not with the arguments themselves");
  }
  return decoded;
}

PyResult<Bytes> encode_result(const WorkerPython& python, PyObject* task_name, PyObject* value) {
  PyRef encoded =
      TRY(codec_call(python, python.names.dumps.get(), python.names.serialize_result.get(), task_name, value));
  // A serializer may hand back any bytes-like value a payload may be: bytes, a bytearray or a
  // sequence of integers 0..255.
  return TRY(from_py<Payload>(encoded.get())).bytes;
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

PyResult<PyRef> interned(const char* name) {
  return called(PyUnicode_InternFromString(name));
}

// Assigned one by one: a failure returns with the names taken so far released (see TRY).
PyResult<AttemptNames> intern_attempt_names() {
  AttemptNames names;
  names.queue_ref = TRY(interned("_queue_ref"));
  names.set_context = TRY(interned("_set_context"));
  names.clear_context = TRY(interned("_clear_context"));
  names.loads = TRY(interned("loads"));
  names.dumps = TRY(interned("dumps"));
  names.deserialize_payload = TRY(interned("_deserialize_payload"));
  names.serialize_result = TRY(interned("_serialize_result"));
  return names;
}

}  // namespace

PyResult<std::shared_ptr<const WorkerPython>> resolve_worker_python(PyRef task_registry, PyRef retry_filters,
                                                                    PyRef worker_steps) {
  PyRef cloudpickle = TRY(import("cloudpickle"));
  PyRef context = TRY(import("tarvok.context"));
  PyRef context_globals = PyRef::borrow(PyModule_GetDict(context.get()));  // a module always has one
  AttemptNames names = TRY(intern_attempt_names());
  PyRef events = TRY(import("tarvok.events"));
  PyRef event_type = TRY(called(PyObject_GetAttrString(events.get(), "EventType")));
  PyRef types = TRY(import("types"));
  PyRef simple_namespace = TRY(called(PyObject_GetAttrString(types.get(), "SimpleNamespace")));
  PyRef exceptions = TRY(import("tarvok.exceptions"));
  PyRef attempt_interrupted = TRY(called(PyObject_GetAttrString(exceptions.get(), "AttemptInterrupted")));
  return std::make_shared<const WorkerPython>(
      WorkerPython{std::move(task_registry), std::move(retry_filters), std::move(worker_steps), std::move(cloudpickle),
                   std::move(context), std::move(context_globals), std::move(names), resolve_outcome_names(),
                   std::move(event_type), std::move(simple_namespace), std::move(attempt_interrupted)});
}

Attempt::Attempt(std::shared_ptr<const WorkerPython> python, DispatchedJob dispatched)
    : python_(std::move(python)), dispatched_(std::move(dispatched)), start_(std::chrono::steady_clock::now()) {
  logf(LogLevel::Info, kTaskExecutorTarget, "[tarvok] Task {}[{}] received", job().task_name, job().id);
}

PyResult<PyRef> Attempt::call() {
  if (called_) return std::unexpected(runtime_error("the task of this attempt was already called"));
  called_ = true;
  const Job& job = dispatched_.job;
  task_name_ = TRY(text(job.task_name));
  PyObject* fn = TRY(lookup_task(python_->task_registry.get(), task_name_.get(), job.task_name));
  if (fn == nullptr)
    return std::unexpected(PyErr::lazy(PyExc_KeyError, fmt::format("task '{}' not registered", job.task_name)));
  PyRef task = PyRef::borrow(fn);
  PyRef id = TRY(text(job.id));
  PyRef retry_count = TRY(called(PyLong_FromLong(job.retry_count)));
  PyRef queue = TRY(text(job.queue));
  PyRef namespace_ = TRY(optional_text(job.namespace_));
  PyRef metadata = TRY(optional_text(job.metadata));
  PyRef set_context = TRY(context_global(*python_, python_->names.set_context.get()));
  std::array<PyObject*, 8> args{nullptr,
                                id.get(),
                                task_name_.get(),
                                retry_count.get(),
                                queue.get(),
                                namespace_.get(),
                                python_->worker_steps.get(),
                                metadata.get()};
  TRY(called(PyObject_Vectorcall(set_context.get(), args.data() + 1, 7 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
  context_set_ = true;
  CallArguments arguments = TRY(decode_payload_of(*python_, task_name_.get(), job));
  return called(PyObject_Call(task.get(), arguments.args.get(), arguments.kwargs.get()));
}

AttemptEnd Attempt::end(PyResult<PyRef> returned) {
  if (context_set_) {
    // The task's outcome stands whatever clearing the context does.
    context_set_ = false;
    auto clear_context = context_global(*python_, python_->names.clear_context.get());
    PyRef cleared = clear_context ? PyRef::steal(PyObject_CallNoArgs(clear_context->get())) : PyRef();
    if (!cleared) PyErr_Clear();
  }
  AttemptEnd out;
  if (!returned) {
    out.error.emplace(std::move(returned.error()));
  } else if (returned->get() != Py_None) {
    auto encoded = encode_result(*python_, task_name_.get(), returned->get());
    if (encoded) {
      out.result = std::move(*encoded);
    } else {
      out.error.emplace(std::move(encoded.error()));
    }
  }
  task_name_ = PyRef();  // let go under the interpreter lock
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
    if (log_enabled(LogLevel::Info, kTaskExecutorTarget)) {
      logf(LogLevel::Info, kTaskExecutorTarget, "[tarvok] Task {}[{}] succeeded in {:.3f}s", job.task_name, job.id,
           static_cast<double>(elapsed_ns(start_)) / 1e9);
    }
    result = job_result::Success{job.id, job.task_name, std::move(end.result), wall, std::nullopt};
  }
  std::visit([&](auto& r) { r.dispatch = dispatched_.stamp(); }, result);
  return result;
}

std::optional<std::chrono::nanoseconds> Attempt::time_left() const {
  const std::chrono::milliseconds timeout(dispatched_.job.timeout_ms);
  // A time-out beyond a century is none (the deadline would not fit the clock).
  if (timeout.count() <= 0 || timeout >= std::chrono::hours(24 * 365 * 100)) return std::nullopt;
  const auto left = start_ + timeout - std::chrono::steady_clock::now();
  return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(left), std::chrono::nanoseconds(0));
}

JobResult Attempt::timed_out_result() const {
  const Job& job = dispatched_.job;
  std::string error = fmt::format("job timed out after {}ms", job.timeout_ms);
  logf(LogLevel::Error, kPyWorkerTarget, "[tarvok] Task {}[{}] failed: {}", job.task_name, job.id, error);
  return job_result::Failure{
      job.id, std::move(error),   job.task_name, elapsed_ns(start_), job.retry_count, job.max_retries, true,
      true,   dispatched_.stamp()};
}

}  // namespace tarvok::py

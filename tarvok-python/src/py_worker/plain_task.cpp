#include "py_worker/plain_task.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "binding/convert.hpp"
#include "binding/gil.hpp"
#include "py_worker/outcome.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

constexpr const char* kExecutorTarget = "_tarvok::native_async::task_executor";

PyRef text(const std::string& s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

PyRef optional_text(const std::optional<std::string>& s) {
  return s ? text(*s) : PyRef::borrow(Py_None);
}

// The exception now set, normalized, or a RuntimeError when none is set.
PyRef take_exception() {
  if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_RuntimeError, "task failed without an exception");
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
}

PyRef not_instance(PyObject* object, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", Py_TYPE(object)->tp_name, target);
  return take_exception();
}

PyObject* lookup_task(PyObject* registry, const std::string& name) {
  PyRef key = text(name);
  if (!key) return nullptr;
  PyObject* fn = PyDict_GetItemWithError(registry, key.get());
  if (fn != nullptr || PyErr_Occurred() != nullptr) return fn;
  // A job enqueued from a script run as __main__ finds the task registered under its module path.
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

struct Attempt {
  PyRef exception;           // set on failure
  std::optional<Bytes> out;  // the encoded result
};

// Steps 11-16 after the context is set: decode, call, and encode. Returns the exception on failure.
PyRef call_task(PyObject* context, PyObject* cloudpickle, PyObject* fn, const Job& job, std::optional<Bytes>& out) {
  PyRef payload = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(job.payload.data()),
                                                         static_cast<Py_ssize_t>(job.payload.size())));
  if (!payload) return take_exception();
  PyRef ref = PyRef::steal(PyObject_GetAttrString(context, "_queue_ref"));
  if (!ref) return take_exception();
  PyRef task_name = text(job.task_name);
  PyRef decoded =
      ref.get() == Py_None
          ? PyRef::steal(PyObject_CallMethod(cloudpickle, "loads", "O", payload.get()))
          : PyRef::steal(PyObject_CallMethod(ref.get(), "_deserialize_payload", "OO", task_name.get(), payload.get()));
  if (!decoded) return take_exception();
  if (!PyTuple_Check(decoded.get())) return not_instance(decoded.get(), "tuple");
  if (PyTuple_GET_SIZE(decoded.get()) != 2) {
    PyErr_SetString(PyExc_ValueError, fmt::format("expected payload to be a 2-tuple (args, kwargs), got {}",
                                                  PyTuple_GET_SIZE(decoded.get()))
                                          .c_str());
    return take_exception();
  }
  PyObject* args = PyTuple_GET_ITEM(decoded.get(), 0);
  PyObject* kwargs = PyTuple_GET_ITEM(decoded.get(), 1);
  if (kwargs != Py_None && !PyDict_Check(kwargs)) return not_instance(kwargs, "dict");
  if (!PyTuple_Check(args)) return not_instance(args, "tuple");
  PyRef value = PyRef::steal(PyObject_Call(fn, args, kwargs == Py_None ? nullptr : kwargs));
  if (!value) return take_exception();
  if (value.get() == Py_None) return {};
  PyRef ref_again = PyRef::steal(PyObject_GetAttrString(context, "_queue_ref"));
  if (!ref_again) return take_exception();
  PyRef encoded =
      ref_again.get() == Py_None
          ? PyRef::steal(PyObject_CallMethod(cloudpickle, "dumps", "O", value.get()))
          : PyRef::steal(PyObject_CallMethod(ref_again.get(), "_serialize_result", "OO", task_name.get(), value.get()));
  if (!encoded) return take_exception();
  auto bytes = from_py<Bytes>(encoded.get());
  if (!bytes) {
    std::move(bytes.error()).restore();
    return take_exception();
  }
  out = std::move(*bytes);
  return {};
}

Attempt attempt_locked(const WorkerPython& python, const Job& job) {
  Attempt a;
  PyRef cloudpickle = PyRef::steal(PyImport_ImportModule("cloudpickle"));
  if (!cloudpickle) return {take_exception(), {}};
  PyObject* registry = python.task_registry.get();
  if (!PyDict_Check(registry)) return {not_instance(registry, "dict"), {}};
  PyObject* fn = lookup_task(registry, job.task_name);  // borrowed
  if (fn == nullptr) {
    if (PyErr_Occurred() != nullptr) return {take_exception(), {}};
    PyErr_SetString(PyExc_KeyError, fmt::format("task '{}' not registered", job.task_name).c_str());
    return {take_exception(), {}};
  }
  PyRef fn_ref = PyRef::borrow(fn);
  PyRef context = PyRef::steal(PyImport_ImportModule("tarvok.context"));
  if (!context) return {take_exception(), {}};
  PyRef set = PyRef::steal(PyObject_CallMethod(context.get(), "_set_context", "OOiOOOO", text(job.id).get(),
                                               text(job.task_name).get(), job.retry_count, text(job.queue).get(),
                                               optional_text(job.namespace_).get(), python.worker_steps.get(),
                                               optional_text(job.metadata).get()));
  if (!set) return {take_exception(), {}};
  a.exception = call_task(context.get(), cloudpickle.get(), fn_ref.get(), job, a.out);
  // The task's outcome stands whatever clearing the context does.
  PyRef cleared = PyRef::steal(PyObject_CallMethod(context.get(), "_clear_context", nullptr));
  if (!cleared) PyErr_Clear();
  return a;
}

std::int64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ns);
}

}  // namespace

void run_python_task(const WorkerPython& python, const DispatchedJob& dispatched, ResultChannel& results) {
  const Job& job = dispatched.job;
  const auto start = std::chrono::steady_clock::now();
  logf(LogLevel::Info, kExecutorTarget, "[tarvok] Task {}[{}] received", job.task_name, job.id);
  Attempt attempt;
  {
    GilHeld gil;
    attempt = attempt_locked(python, job);
  }
  const std::int64_t wall = elapsed_ns(start);
  JobResult result;
  if (attempt.exception) {
    result = classify_task_outcome(attempt.exception, python.retry_filters, job, wall);
  } else {
    if (log_enabled(LogLevel::Info)) {
      logf(LogLevel::Info, kPyWorkerTarget, "[tarvok] Task {}[{}] succeeded in {:.3f}s", job.task_name, job.id,
           static_cast<double>(elapsed_ns(start)) / 1e9);
    }
    result = job_result::Success{job.id, job.task_name, std::move(attempt.out), wall, std::nullopt};
  }
  std::visit([&](auto& r) { r.dispatch = dispatched.stamp(); }, result);
  {
    // The exception object goes back under the lock it was made under.
    GilHeld gil;
    attempt.exception = PyRef();
  }
  results.send(std::move(result));
}

}  // namespace tarvok::py

/*
 * Decides what a Python exception raised by a task means for its job: sleep until a given time,
 * cancelled, or failed with an error text and a retry decision. The Python classes and functions
 * this needs are looked up once into OutcomeNames, and a name that cannot be resolved stays empty,
 * which skips the step that uses it. Probes that raise are treated as a plain "no" and their error
 * is cleared, so classification always falls through to some result.
 */
#include "py_worker/outcome.hpp"

#include <optional>
#include <string>

#include "binding/gil.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

// Takes and discards the current Python error; for probes whose failure only means "no".
void discard_error() {
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
}

// Returns an empty reference when the import or the lookup fails, with no Python error left
// pending.
PyRef module_attr(const char* module, const char* name) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  if (!m) {
    discard_error();
    return {};
  }
  PyRef attr = PyRef::steal(PyObject_GetAttrString(m.get(), name));
  if (!attr) discard_error();
  return attr;
}

bool is_subclass(PyObject* type, PyObject* base) {
  int r = PyObject_IsSubclass(type, base);
  if (r < 0) {
    discard_error();
    return false;
  }
  return r == 1;
}

std::optional<std::string> as_text(PyObject* object) {
  if (object == nullptr || !PyUnicode_Check(object)) return std::nullopt;
  Py_ssize_t size = 0;
  // The buffer belongs to the string object, hence the copy below. Encoding fails for text with
  // lone surrogates, which counts as no text.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    discard_error();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> encoded_error(PyObject* encode, PyObject* type, PyObject* exc, PyObject* tb) {
  if (encode == nullptr) return std::nullopt;
  PyRef text = PyRef::steal(PyObject_CallFunctionObjArgs(encode, type, exc, tb, nullptr));
  if (!text) {
    discard_error();
    return std::nullopt;
  }
  return as_text(text.get());
}

std::optional<std::string> formatted_traceback(PyObject* format, PyObject* type, PyObject* exc, PyObject* tb) {
  if (format == nullptr) return std::nullopt;
  PyRef lines = PyRef::steal(PyObject_CallFunctionObjArgs(format, type, exc, tb, nullptr));
  if (!lines) {
    discard_error();
    return std::nullopt;
  }
  // A str is itself a sequence and would be joined character by character, so it is ruled out
  // before the sequence test.
  if (PyUnicode_Check(lines.get()) || !PySequence_Check(lines.get())) return std::nullopt;
  Py_ssize_t n = PySequence_Size(lines.get());
  if (n < 0) {
    discard_error();
    return std::nullopt;
  }
  std::string out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(lines.get(), i));
    auto text = as_text(item.get());
    // One unreadable item drops the whole text rather than leaving a gap, and the caller falls
    // back to the exception's own display.
    if (!text) {
      discard_error();
      return std::nullopt;
    }
    out += *text;
  }
  return out;
}

// True when some class listed in `list` is a base of `type`; items whose test raises are skipped.
bool listed(PyObject* list, PyObject* type) {
  Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (is_subclass(type, PyList_GET_ITEM(list, i))) return true;
  }
  return false;
}

// The first rule that applies wins: a bool `tarvok_should_retry` on the exception, then the task's
// dont_retry_on list, then a non-empty retry_on list, else retry. With dont_retry_on [ValueError]
// and retry_on [Exception], a UnicodeDecodeError is not retried, because it derives from
// ValueError and that list is read first.
bool decide_retry(PyObject* exc, PyObject* type, PyObject* filters, const std::string& task_name) {
  PyRef explicit_flag = PyRef::steal(PyObject_GetAttrString(exc, "tarvok_should_retry"));
  if (!explicit_flag) discard_error();
  if (explicit_flag && PyBool_Check(explicit_flag.get())) return explicit_flag.get() == Py_True;
  if (filters == nullptr || !PyDict_Check(filters)) return true;
  PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(task_name.data(), static_cast<Py_ssize_t>(task_name.size())));
  if (!key) {
    discard_error();
    return true;
  }
  // Null means either a missing key or a lookup error; both leave the task unfiltered, so it
  // retries.
  PyObject* entry = PyDict_GetItemWithError(filters, key.get());  // borrowed
  if (entry == nullptr) {
    discard_error();
    return true;
  }
  if (!PyDict_Check(entry)) return true;
  PyObject* dont = PyDict_GetItemString(entry, "dont_retry_on");
  if (dont != nullptr && PyList_Check(dont) && listed(dont, type)) return false;
  PyObject* only = PyDict_GetItemString(entry, "retry_on");
  // An empty retry_on list sets no restriction; a non-empty one refuses each class it does not
  // cover.
  if (only != nullptr && PyList_Check(only) && PyList_GET_SIZE(only) > 0) return listed(only, type);
  return true;
}

}  // namespace

// Takes no lock of its own, so the caller must hold the interpreter lock.
OutcomeNames resolve_outcome_names() {
  return OutcomeNames{
      .sleep_signal = module_attr("tarvok.steps.errors", "StepSleepSignal"),
      .cancelled_error = module_attr("tarvok.exceptions", "TaskCancelledError"),
      .encode_from_parts = module_attr("tarvok.task_errors", "encode_from_parts"),
      .format_exception = module_attr("traceback", "format_exception"),
  };
}

JobResult classify_task_outcome(PyErr& exception, const OutcomeNames& names, const PyRef& retry_filters, const Job& job,
                                std::int64_t wall_time_ns) {
  std::optional<std::int64_t> wake_at;
  bool cancelled = false;
  std::string error;
  bool should_retry = true;
  {
    // Declared first in the block so it is destroyed last, after the references below have been
    // released under the lock. Only plain C++ values leave the block.
    GilHeld gil;
    PyObject* exc = exception.value();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));

    if (names.sleep_signal && is_subclass(type, names.sleep_signal.get())) {
      PyRef value = PyRef::steal(PyObject_GetAttrString(exc, "wake_at"));
      if (value && PyLong_Check(value.get())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
        // -1 is both a valid value and the error return, so it is refused only with an error
        // pending. A sleep signal whose wake_at is missing, not an int or too large for 64 bits
        // leaves `wake_at` empty and goes on to the cancellation and failure checks.
        if (overflow == 0 && !(v == -1 && PyErr_Occurred() != nullptr)) wake_at = v;
      }
      discard_error();
    }
    if (!wake_at) cancelled = names.cancelled_error && is_subclass(type, names.cancelled_error.get());
    if (!wake_at && !cancelled) {
      PyRef tb = PyRef::steal(PyException_GetTraceback(exc));
      PyObject* tb_or_none = tb ? tb.get() : Py_None;
      // The error text comes from the first source that works: the package's encoder, then the
      // standard traceback formatter, then the exception's display text. Each fallback covers an
      // unresolved name, a call that raised and an unusable return value.
      auto text = encoded_error(names.encode_from_parts.get(), type, exc, tb_or_none);
      if (!text) text = formatted_traceback(names.format_exception.get(), type, exc, tb_or_none);
      error = text ? std::move(*text) : exception.display();
      should_retry = decide_retry(exc, type, retry_filters.get(), job.task_name);
    }
    // Leaves no Python error pending on this thread when the lock is let go.
    discard_error();
  }
  if (wake_at) {
    logf(LogLevel::Info, kPyWorkerTarget, "[tarvok] Task {}[{}] sleeping until {}", job.task_name, job.id, *wake_at);
    return job_result::Slept{job.id, job.task_name, *wake_at, wall_time_ns, std::nullopt};
  }
  if (cancelled) return job_result::Cancelled{job.id, job.task_name, wall_time_ns, std::nullopt};
  logf(LogLevel::Error, kPyWorkerTarget, "[tarvok] Task {}[{}] failed: {}", job.task_name, job.id, error);
  return job_result::Failure{job.id,          error,        job.task_name, wall_time_ns, job.retry_count,
                             job.max_retries, should_retry, false,         std::nullopt};
}

}  // namespace tarvok::py

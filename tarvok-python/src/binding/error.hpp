#pragma once
// The one mapping of failures to Python exceptions. A body returns PyResult<T>; its error is a
// PyErr, created lazily (type and message) and made the current Python exception only at the
// boundary. Internal invariant failures are panics: thrown as `Panic`, caught by the boundary and
// raised as the panic exception, which derives from BaseException so `except Exception` misses it.
#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "binding/py_ref.hpp"
#include "job/core_error.hpp"

namespace tarvok::py {

class PyErr {
 public:
  // An exception of `type` (a borrowed, long-lived type object) with `message` as its one argument.
  static PyErr lazy(PyObject* type, std::string message);
  // Takes the current Python exception; panics when none is set.
  static PyErr fetch();
  // An exception object held by Python code (a caught exception), with its traceback.
  static PyErr of(PyObject* exception);

  PyErr(PyErr&&) noexcept = default;
  PyErr& operator=(PyErr&&) noexcept = default;

  // Makes this the current Python exception (consumes it).
  void restore() &&;
  // The exception object, created on first need; the caller holds Python.
  PyObject* value();
  // True when the exception is an instance of `type`.
  bool matches(PyObject* type);
  // Adds a note shown under the traceback; skipped silently when the exception has no add_note.
  void add_note(const std::string& note);
  // The exception's str(), or "<exception str() failed>" when that raises; never fails.
  std::string text();
  // "{qualified type name}: {text()}"; never fails.
  std::string display();

 private:
  PyErr() = default;
  PyObject* lazy_type_ = nullptr;  // borrowed; set while not yet normalised
  std::string message_;
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

template <class T>
using PyResult = std::expected<T, PyErr>;

// An internal invariant failure.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void panic(const std::string& message);

// The panic exception type, made once per process (BaseException subclass).
PyObject* panic_type();

// The default for engine failures: RuntimeError with the display text, unprefixed.
PyErr engine_error(const CoreError& error);
PyErr runtime_error(std::string message);
PyErr value_error(std::string message);
PyErr type_error(std::string message);
PyErr overflow_error(std::string message);
PyErr attribute_error(std::string message);
PyErr panic_error(std::string message);

// The error of a durable-step call: an instance of the matching class of tarvok.steps.errors built
// with the display text and `should_retry`; RuntimeError with the same text when that fails.
PyErr step_error(const CoreError& error);

// An engine result as a body's result, its error mapped by `map`.
template <class T>
PyResult<T> map_result(Result<T> result, PyErr (*map)(const CoreError&)) {
  if (!result) return std::unexpected(map(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The default: `auto job = TRY(from_engine(storage.get_job(id)));`.
template <class T>
PyResult<T> from_engine(Result<T> result) {
  return map_result(std::move(result), &engine_error);
}

// An enqueue's error: RuntimeError with the error's text, which says that the job may have been
// stored when the reply was lost, so that a caller does not take the failure for a job that is
// not there and enqueue it twice.
PyErr enqueue_error(const CoreError& error);

template <class T>
PyResult<T> from_enqueue(Result<T> result) {
  return map_result(std::move(result), &enqueue_error);
}

// Durable-step calls, whose errors become the step exception classes.
template <class T>
PyResult<T> from_step(Result<T> result) {
  return map_result(std::move(result), &step_error);
}

// The downcast refusal: "'{}' object is not an instance of '{}'" ("'None' is not ..." for None).
PyErr downcast_error(PyObject* object, const char* target);

// The qualified name of the object's type, as error texts quote it.
std::string type_name_of(PyObject* object);

}  // namespace tarvok::py

#pragma once
// PyRef: one owned reference to a Python object. Dropped while the thread holds Python, it
// decrements at once; dropped elsewhere (an engine thread, a released-lock scope), it defers.
#include <utility>

#include "binding/gil.hpp"

namespace tarvok::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes ownership of a new reference (may be null).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed one; the caller holds Python.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  // A second owned reference to the same object; the caller holds Python.
  PyRef clone() const { return borrow(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (for C API calls that steal).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

  void reset() {
    PyObject* object = std::exchange(object_, nullptr);
    if (object == nullptr) return;
    if (holds_python()) {
      Py_DECREF(object);
    } else {
      defer_decref(object);
    }
  }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace tarvok::py

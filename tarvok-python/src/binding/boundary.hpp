#pragma once
// The boundary trampoline every wrapper runs its body in: counts the entry into native code,
// applies deferred decrements, turns a returned error into the current Python exception and a
// panic into the panic exception. A C++ exception from a library (an allocation the interpreter
// asked to be too large, a thread that could not start) becomes MemoryError or RuntimeError, so
// no call from Python ends the process. A panic that cannot be reported aborts the process.
#include <cxxabi.h>

#include <exception>
#include <new>
#include <utility>

#include "binding/error.hpp"
#include "binding/gil.hpp"

namespace tarvok::py {

[[noreturn]] void abort_uncaught_panic();

// Entry into native code from Python, for the length of one trampoline.
class EntryScope {
 public:
  EntryScope();
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Sets the panic exception for an internal failure caught at the boundary; aborts if even that fails.
void raise_panic(const char* message) noexcept;
// Sets MemoryError for an allocation that failed below the body.
void raise_memory_error() noexcept;
// Sets RuntimeError carrying the text of a library exception that reached the boundary.
void raise_native_failure(const char* message) noexcept;

// A thread that CPython ends while the interpreter finalizes is unwound out of the Python code it
// ran; the unwinding stops here, where the thread waits for the process to end (it may not go
// back into Python, and an unwinding past this noexcept frame would abort).
#define TARVOK_PY_CATCH_PANICS                    \
  catch (abi::__forced_unwind&) {                 \
    ::tarvok::py::park_until_exit();              \
  }                                               \
  catch (const ::tarvok::py::Panic& e) {          \
    ::tarvok::py::raise_panic(e.what());          \
  }                                               \
  catch (const std::bad_alloc&) {                 \
    ::tarvok::py::raise_memory_error();           \
  }                                               \
  catch (const std::exception& e) {               \
    ::tarvok::py::raise_native_failure(e.what()); \
  }                                               \
  catch (...) {                                   \
    ::tarvok::py::raise_panic("unknown panic");   \
  }

// For wrappers returning an object: the body yields PyResult<PyRef>; NULL marks failure.
template <class F>
PyObject* boundary_object(F&& body) noexcept {
  EntryScope entry;
  try {
    PyResult<PyRef> result = std::forward<F>(body)();
    if (result) return result->release();
    std::move(result.error()).restore();
  }
  TARVOK_PY_CATCH_PANICS
  return nullptr;
}

// For wrappers returning a status: the body yields PyResult<void>; -1 marks failure.
template <class F>
int boundary_status(F&& body) noexcept {
  EntryScope entry;
  try {
    PyResult<void> result = std::forward<F>(body)();
    if (result) return 0;
    std::move(result.error()).restore();
  }
  TARVOK_PY_CATCH_PANICS
  return -1;
}

// For deallocators and other paths that cannot report an error: any panic aborts.
template <class F>
void boundary_silent(F&& body) noexcept {
  EntryScope entry;
  try {
    std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    park_until_exit();
  } catch (...) {
    abort_uncaught_panic();
  }
}

}  // namespace tarvok::py

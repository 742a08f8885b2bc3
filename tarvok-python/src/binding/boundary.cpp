#include "binding/boundary.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarvok::py {

void abort_uncaught_panic() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

EntryScope::EntryScope() {
  int& count = entry_count();
  if (count < 0) Py_FatalError("native code entered Python on a thread that must not touch it");
  ++count;
  apply_deferred_decrefs();
}

EntryScope::~EntryScope() {
  --entry_count();
}

void raise_panic(const char* message) noexcept {
  try {
    panic_error(message).restore();
  } catch (...) {
    abort_uncaught_panic();
  }
}

void raise_memory_error() noexcept {
  PyErr_NoMemory();
}

void raise_native_failure(const char* message) noexcept {
  try {
    runtime_error(message).restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    abort_uncaught_panic();
  }
}

}  // namespace tarvok::py

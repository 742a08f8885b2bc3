#pragma once
// Who may touch Python objects, and when. A thread "holds" Python while its entry count is positive:
// inside a boundary trampoline, or inside a `GilHeld` scope. Native code that drops a reference
// without holding Python defers the decrement; the next entry or re-acquisition applies it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarvok::py {

// True when the calling thread may touch Python objects now (never once the interpreter finalizes).
bool holds_python();

// True once the interpreter has begun to finalize. From then on no thread but the main one (which
// finalizes) takes the interpreter lock: each scope below that would take it parks the thread
// instead, and the process ends around it.
bool interpreter_finalizing();

// Blocks the calling thread until the process ends.
[[noreturn]] void park_until_exit();

// Queues a reference decrement for the next thread that holds Python.
void defer_decref(PyObject* object);

// Applies every deferred decrement; the caller holds the interpreter lock.
void apply_deferred_decrefs();

// The calling thread's count of nested entries into native code from Python.
int& entry_count();

// Releases the interpreter lock for one scope around an engine call. The engine call must not
// touch Python objects. The lock is taken back on every exit, exceptions included.
class GilReleased {
 public:
  GilReleased();
  ~GilReleased();
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  int saved_count_;
  PyThreadState* state_;
};

// Runs `engine_call` with the interpreter lock released and returns its result.
template <class F>
decltype(auto) without_gil(F&& engine_call) {
  GilReleased released;
  return std::forward<F>(engine_call)();
}

// Lets the engine hand the interpreter lock on while it waits on the network
// (util/network_wait.hpp): a thread that holds Python gives it up for the wait, as in GilReleased;
// any other thread waits as it is. Installed once, at module initialisation.
void install_network_wait_release();

// Takes the interpreter lock on a thread that may not hold it (an engine thread).
class GilHeld {
 public:
  GilHeld();
  ~GilHeld();
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

// Keeps a Python thread state for the calling engine thread over the scope, without holding the
// interpreter lock: the GilHeld scopes inside then only take and give back the lock, where each
// would otherwise create and destroy a thread state. For the body of a long-lived engine thread
// that calls into Python repeatedly; entered without holding Python, and left before the
// interpreter finalises (the thread is joined first).
class PythonThreadKept {
 public:
  PythonThreadKept();
  ~PythonThreadKept();
  PythonThreadKept(const PythonThreadKept&) = delete;
  PythonThreadKept& operator=(const PythonThreadKept&) = delete;

 private:
  PyGILState_STATE state_;
  PyThreadState* saved_;
};

// Marks the scope of a garbage-collector traversal, during which native code must not call into
// Python: a trampoline entered inside it is a fatal error.
class TraversalScope {
 public:
  TraversalScope();
  ~TraversalScope();
  TraversalScope(const TraversalScope&) = delete;
  TraversalScope& operator=(const TraversalScope&) = delete;

 private:
  int saved_count_;
};

}  // namespace tarvok::py

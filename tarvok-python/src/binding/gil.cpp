#include "binding/gil.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/network_wait.hpp"

namespace tarvok::py {

namespace {

thread_local int t_entry_count = 0;

// Deferred decrements: rare (a reference dropped on an engine thread), so a mutex is enough; the
// atomic flag keeps the common entry path to one load.
std::mutex g_deferred_mutex;
std::vector<PyObject*> g_deferred;
std::atomic<bool> g_has_deferred{false};

// The interpreter finalizes on the main thread; every other thread is kept out of it from then on.
bool must_keep_out() {
  return interpreter_finalizing() && gettid() != getpid();
}

// Takes the interpreter lock back for `state`, or parks the thread for good when the interpreter is
// finalizing: CPython ends a thread that asks for the lock then by unwinding its stack, which must
// not run through our frames (a destructor, the noexcept boundary) into std::terminate. The check
// comes first; the catch covers finalization starting between the check and the lock.
void restore_or_park(PyThreadState* state) {
  if (must_keep_out()) park_until_exit();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_until_exit();
  }
}

PyGILState_STATE ensure_or_park() {
  if (must_keep_out()) park_until_exit();
  try {
    return PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_until_exit();
  }
}

}  // namespace

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void park_until_exit() {
  for (;;) pause();
}

int& entry_count() {
  return t_entry_count;
}

bool holds_python() {
  // Once the interpreter finalizes, a reference dropped by a thread being unwound out of Python is
  // left alone rather than decremented without the lock; the finalizing thread leaks its last few.
  return t_entry_count > 0 && !must_keep_out();
}

void defer_decref(PyObject* object) {
  std::lock_guard lock(g_deferred_mutex);
  g_deferred.push_back(object);
  g_has_deferred.store(true, std::memory_order_release);
}

void apply_deferred_decrefs() {
  if (!g_has_deferred.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> pending;
  {
    std::lock_guard lock(g_deferred_mutex);
    pending.swap(g_deferred);
    g_has_deferred.store(false, std::memory_order_release);
  }
  for (PyObject* object : pending) Py_DECREF(object);
}

GilReleased::GilReleased() : saved_count_(std::exchange(t_entry_count, 0)), state_(nullptr) {
  // A thread unwound out of Python while finalizing holds no lock to give up.
  if (must_keep_out()) park_until_exit();
  state_ = PyEval_SaveThread();
}

GilReleased::~GilReleased() {
  restore_or_park(state_);
  t_entry_count = saved_count_;
  apply_deferred_decrefs();
}

GilHeld::GilHeld() : state_(ensure_or_park()) {
  ++t_entry_count;
  apply_deferred_decrefs();
}

GilHeld::~GilHeld() {
  --t_entry_count;
  // Reached while finalizing only when CPython unwinds this thread out of the Python code it ran
  // in the scope: the thread no longer holds the lock and must not touch its state.
  if (must_keep_out()) return;
  PyGILState_Release(state_);
}

PythonThreadKept::PythonThreadKept() : state_(ensure_or_park()), saved_(PyEval_SaveThread()) {}

PythonThreadKept::~PythonThreadKept() {
  // As in ~GilHeld: once the interpreter finalizes the thread leaves its state be.
  if (must_keep_out()) return;
  restore_or_park(saved_);
  PyGILState_Release(state_);
}

namespace {

// What a thread gave up for one network wait; waits do not nest (an inner one holds nothing).
thread_local std::optional<GilReleased> t_network_wait;

void* release_for_network_wait() {
  if (!holds_python()) return nullptr;
  t_network_wait.emplace();
  return &t_network_wait;
}

void resume_after_network_wait(void* token) {
  static_cast<std::optional<GilReleased>*>(token)->reset();
}

}  // namespace

void install_network_wait_release() {
  install_network_wait_hooks(NetworkWaitHooks{&release_for_network_wait, &resume_after_network_wait});
}

TraversalScope::TraversalScope() : saved_count_(std::exchange(t_entry_count, -1)) {}

TraversalScope::~TraversalScope() {
  t_entry_count = saved_count_;
}

}  // namespace tarvok::py

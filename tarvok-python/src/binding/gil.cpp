#include "binding/gil.hpp"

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

}  // namespace

int& entry_count() {
  return t_entry_count;
}

bool holds_python() {
  return t_entry_count > 0;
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

GilReleased::GilReleased() : saved_count_(std::exchange(t_entry_count, 0)), state_(PyEval_SaveThread()) {}

GilReleased::~GilReleased() {
  PyEval_RestoreThread(state_);
  t_entry_count = saved_count_;
  apply_deferred_decrefs();
}

GilHeld::GilHeld() : state_(PyGILState_Ensure()) {
  ++t_entry_count;
  apply_deferred_decrefs();
}

GilHeld::~GilHeld() {
  --t_entry_count;
  PyGILState_Release(state_);
}

PythonThreadKept::PythonThreadKept() : state_(PyGILState_Ensure()), saved_(PyEval_SaveThread()) {}

PythonThreadKept::~PythonThreadKept() {
  PyEval_RestoreThread(saved_);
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

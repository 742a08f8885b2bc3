#include "py_worker/exit_stop.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "binding/gil.hpp"
#include "binding/methods.hpp"

namespace tarvok::py {

namespace {

// The live runs of the process. Never destroyed: the exit hook and late runs may still use it
// while static objects are torn down.
struct LiveRuns {
  std::mutex mu;  // guards the map only; the wakes run after it is let go
  std::condition_variable changed;
  std::map<std::uint64_t, std::function<void()>> wakes;
  std::uint64_t next = 0;
  pid_t pid = 0;  // the process the runs belong to (a forked child inherits none of them)
  std::atomic<bool> exiting{false};
  bool installed = false;  // under the interpreter lock
};

LiveRuns& live_runs() {
  static LiveRuns* runs = new LiveRuns;
  return *runs;
}

// The exit hook: every live run stops now, and the exit waits for them within the budget (plus
// the time a run takes to notice and to come back to Python).
PyResult<PyRef> stop_runs_for_exit() {
  without_gil([] {
    LiveRuns& runs = live_runs();
    runs.exiting.store(true, std::memory_order_release);
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(runs.mu);
      if (runs.pid != getpid()) return;
      for (auto& [token, wake] : runs.wakes) wakes.push_back(wake);
    }
    for (auto& wake : wakes) wake();
    std::unique_lock lock(runs.mu);
    runs.changed.wait_for(lock, kExitBudget + std::chrono::milliseconds(1000), [&] { return runs.wakes.empty(); });
  });
  return into_py(None{});
}

PyMethodDef stop_runs_for_exit_def = function_noargs<&stop_runs_for_exit>(
    "_stop_workers_for_exit",
    "_stop_workers_for_exit()\n--\n\nStops the workers still running, for the interpreter's exit.");

}  // namespace

ExitWatch::ExitWatch(std::function<void()> wake) {
  LiveRuns& runs = live_runs();
  std::lock_guard lock(runs.mu);
  if (runs.pid != getpid()) {
    runs.wakes.clear();
    runs.pid = getpid();
  }
  token_ = runs.next++;
  runs.wakes.emplace(token_, std::move(wake));
}

ExitWatch::~ExitWatch() {
  LiveRuns& runs = live_runs();
  std::lock_guard lock(runs.mu);
  runs.wakes.erase(token_);
  runs.changed.notify_all();
}

bool ExitWatch::exiting() const {
  return live_runs().exiting.load(std::memory_order_acquire);
}

PyResult<void> install_exit_stop() {
  LiveRuns& runs = live_runs();
  if (runs.installed) return {};
  // threading's exit hooks run before the interpreter waits for non-daemon threads, so a worker
  // in one of those stops too instead of holding the exit up.
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return std::unexpected(PyErr::fetch());
  PyRef hook = PyRef::steal(PyCFunction_New(&stop_runs_for_exit_def, nullptr));
  if (!hook) return std::unexpected(PyErr::fetch());
  PyRef registered = PyRef::steal(PyObject_CallMethod(threading.get(), "_register_atexit", "O", hook.get()));
  if (!registered) {
    // Once threading has run its exit hooks it refuses new ones; atexit's still run before the
    // interpreter finalizes.
    PyErr_Clear();
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit || !PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()))) {
      return std::unexpected(PyErr::fetch());
    }
  }
  runs.installed = true;
  return {};
}

}  // namespace tarvok::py

#pragma once
// Interpreter exit stops the workers still running in the process. A worker left running into
// finalization would have its threads meet an interpreter that is going away; instead, the exit
// (sys.exit, or the main thread returning, whichever thread the worker runs in, daemon or not)
// tells every run to stop now and waits for them, within kExitBudget, before the interpreter
// waits for its non-daemon threads and finalizes. A run stopping for the exit hands its running
// jobs back to Pending when storage answers in time.
#include <chrono>
#include <cstdint>
#include <functional>

#include "binding/error.hpp"

namespace tarvok::py {

// How long a run stopping for the exit may take to hand its jobs back and unregister.
constexpr std::chrono::milliseconds kExitBudget{3000};

// One run of run_worker, known to the exit hook for its lifetime.
class ExitWatch {
 public:
  // `wake` makes the run notice the exit soon (it stops its claims and wakes its run loop); it is
  // called without the interpreter lock and must not wait.
  explicit ExitWatch(std::function<void()> wake);
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // True once the interpreter exits: the run stops now.
  bool exiting() const;

 private:
  std::uint64_t token_;
};

// Has the interpreter's exit stop the live runs; the first call per process installs the hook,
// later calls do nothing. Needs the interpreter lock.
PyResult<void> install_exit_stop();

}  // namespace tarvok::py

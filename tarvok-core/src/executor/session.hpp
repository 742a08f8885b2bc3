#pragma once
// A running attachment: the shared session state and its four named threads.
//
//   reader    "tarvok-executor-reader"    the only reader of the link: jobs into the job queue,
//                                         step acks to their commits, snapshots, cancels, the end
//   runtime   "tarvok-executor-runtime"   runs the job runner's loop over the job queue
//   results   "tarvok-executor-results"   progress, task logs and each job's terminal message
//   heartbeat "tarvok-executor-heartbeat" free slots every heartbeat interval until draining
//
// A stop (asked for, a shutdown frame, the connection lost, a failed write) closes the job queue;
// the runner finishes what it holds, its loop ends, the results thread sends what is left and ends.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "executor/session_state.hpp"
#include "link/attach_handshake.hpp"
#include "prefork/job_runner.hpp"
#include "util/thread.hpp"

namespace tarvok {

class ExecutorSession {
 public:
  // Builds the state and the queues (job and result queues hold 2 × max(slots, 1)) and starts the
  // four threads in the order runtime, results, heartbeat, reader. A thread that cannot be started
  // is an internal failure: std::runtime_error "spawning the executor {runtime|result|heartbeat|
  // reader} thread cannot fail with a valid name", after the threads already started have been
  // told to end. `before_start`, when given, sees the state before any thread runs (an owner wires
  // it into its runner there, so the first job already finds it).
  static ExecutorSession attach(
      AttachedLink link, std::shared_ptr<JobRunner> runner,
      const std::function<void(const std::shared_ptr<ExecutorSessionState>&)>& before_start = {});

  ExecutorSession(ExecutorSession&&) noexcept = default;
  ExecutorSession& operator=(ExecutorSession&&) = delete;
  // Never joins: the threads run on until the connection ends.
  ~ExecutorSession();

  const std::shared_ptr<ExecutorSessionState>& state() const { return state_; }
  const std::shared_ptr<JobRunner>& runner() const { return runner_; }

  // Stop, the runner's request_stop, up to the shutdown budget for the results thread to end (a
  // warning names the jobs still in flight after it), the transport's shutdown; then the threads are
  // joined when the results thread ended, else left to finish on their own. Logs "detached".
  void shutdown() &&;

 private:
  ExecutorSession() = default;

  NamedThread runtime_;
  NamedThread results_;
  NamedThread heartbeat_;
  NamedThread reader_;
  std::chrono::nanoseconds shutdown_budget_{};
  std::shared_ptr<ExecutorSessionState> state_;
  std::shared_ptr<JobRunner> runner_;
  // Per thread, in the order above: whether its body ended by an exception.
  std::array<std::shared_ptr<std::atomic<bool>>, 4> panicked_;
};

}  // namespace tarvok

/*
 * Runs one attachment to a scheduler on four threads that share an ExecutorSessionState, a bounded
 * job channel and a bounded result channel. Jobs read from the link go through the job channel to
 * the runner, and its results come back through the result channel to be written by the results
 * loop. Ending follows the same path: closing the job channel lets the runner's loop return, which
 * sets runner_finished, and that flag lets the results loop drain and mark itself done. shutdown()
 * waits for that mark, within its budget, before it cuts the link, so finished jobs can still be
 * reported.
 */
#include "executor/session.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "link/frame.hpp"
#include "link/unknown_frame_warnings.hpp"
#include "util/log.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

namespace sm = scheduler_message;

namespace {

using Clock = std::chrono::steady_clock;

// The runner's end of the job queue.
class QueuedJobSource final : public JobSource {
 public:
  explicit QueuedJobSource(ChannelReceiver<DispatchedJob> receiver) : receiver_(std::move(receiver)) {}
  std::optional<DispatchedJob> recv() override {
    // After close_receiver() this answers nullopt without asking the channel, so jobs still queued
    // there are not handed out. closed_ is a plain bool with no lock, so the three methods belong
    // on one thread.
    if (closed_) return std::nullopt;
    return receiver_.recv();
  }
  std::optional<DispatchedJob> try_recv() override {
    if (closed_) return std::nullopt;
    return receiver_.try_recv();
  }
  void close_receiver() override {
    closed_ = true;
    receiver_.close();
  }

 private:
  ChannelReceiver<DispatchedJob> receiver_;
  bool closed_ = false;
};

// Whether a thread body ended by an exception, which nothing else would report.
using PanicFlag = std::shared_ptr<std::atomic<bool>>;

void reader_loop(BufferedReader reader, ExecutorSessionState& state, JobRunner& runner) {
  UnknownFrameWarnings unknown;
  while (true) {
    auto frame = read_scheduler_frame(reader);
    if (!frame) {
      if (frame.error().is<protocol_error::PeerClosed>()) {
        logf(LogLevel::Info, kExecutorLogTarget, "[tarvok] scheduler closed the connection to executor {}",
             state.executor_id());
      } else if (!state.draining()) {
        logf(LogLevel::Warn, kExecutorLogTarget, "[tarvok] executor {} read error: {}", state.executor_id(),
             frame.error().display());
      }
      break;
    }
    // A frame of an unknown type is skipped and reading goes on, so a scheduler that sends such
    // frames keeps its connection.
    if (const auto* skipped = std::get_if<UnknownFrame>(&*frame)) {
      unknown.warn_once(skipped->type, state.executor_id());
      continue;
    }
    auto& [message, payload] = std::get<SchedulerFrame>(*frame);
    const bool go_on =
        std::visit(Overloaded{
                       [&](sm::StepAck& ack) {
                         state.deliver_step_ack(std::move(ack));
                         return true;
                       },
                       [&](sm::JobSteps& steps) {
                         state.record_step_snapshot(steps.job_id, payload);
                         return true;
                       },
                       [&](sm::Job& job) {
                         state.accept_job(job, std::move(payload));
                         return true;
                       },
                       [&](sm::Cancel& cancel) {
                         runner.cancel_dispatched_job(cancel.job_id);
                         return true;
                       },
                       [&](sm::Shutdown&) {
                         logf(LogLevel::Info, kExecutorLogTarget, "[tarvok] scheduler asked executor {} to shut down",
                              state.executor_id());
                         return false;
                       },
                       [&](sm::HelloAck&) {
                         logf(LogLevel::Warn, kExecutorLogTarget,
                              "[tarvok] executor {} received a handshake frame mid-stream", state.executor_id());
                         return true;
                       },
                   },
                   message);
    if (!go_on) break;
  }
  // Waiters go first: a job blocked in commit_step gets its refusal at once instead of holding up
  // the runner until its bound runs out. mark_stopped() is repeated at the end because stop()
  // returns early when another thread began the drain, possibly before that thread has marked the
  // state stopped.
  state.drop_step_ack_waiters();
  state.stop();
  runner.request_stop();
  state.mark_stopped();
}

// Waits for whichever comes first of a result, a progress wake-up or a task-log line (results are
// waited on, the other two looked at every slice); each job's progress and log lines go out before
// its terminal message.
void results_loop(ExecutorSessionState& state, ResultChannel& results, const std::atomic<bool>& runner_finished) {
  bool ok = true;
  while (ok) {
    if (auto line = state.take_task_log()) {
      ok = state.send_task_log_line(*line);
      continue;
    }
    if (state.take_progress_wakeup()) {
      ok = state.flush_progress();
      continue;
    }
    // Read before the receive, not after it. Were it read afterwards, the runner could queue its
    // last result and finish between an empty batch and the check, and that result would be lost.
    const bool finished = runner_finished.load();
    // The runner sends nothing after its loop has returned: once finished, what is queued is all.
    auto batch = results.recv_batch(finished ? std::chrono::milliseconds(0) : kExecutorPollSlice);
    for (const auto& result : batch) {
      if (!(ok = state.send_result(result))) break;
    }
    // Progress and log lines reported since the checks at the top of the loop have no later pass
    // to carry them, so they are flushed before leaving.
    if (ok && batch.empty() && finished) {
      if (state.flush_progress()) state.flush_task_logs();
      break;
    }
  }
  // Nothing takes results any more (the link is gone or the runner finished): a runner thread
  // waiting for room is let go, and what it still sends is dropped.
  results.close();
  if (const auto dropped = state.dropped_log_lines(); dropped != 0) {
    logf(LogLevel::Warn, kExecutorLogTarget,
         "[tarvok] executor {} dropped {} task log line(s) that were produced faster than they could be sent",
         state.executor_id(), dropped);
  }
  state.mark_results_done();
}

// The first heartbeat goes out after one full interval, not at the start. The wait is cut into
// slices so that a drain is noticed within about one slice even when the interval is long. The
// closing heartbeat with zero free slots comes from stop().
void heartbeat_loop(ExecutorSessionState& state, std::chrono::nanoseconds interval) {
  while (true) {
    const auto due = Clock::now() + interval;
    while (!state.draining()) {
      const auto now = Clock::now();
      if (now >= due) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kExecutorPollSlice));
    }
    if (state.draining()) return;
    if (!state.send_frame(executor_message::Heartbeat{state.free_slots()}, {})) return;
  }
}

// An exception that escapes a thread's body ends the whole process, so the wrapper catches
// everything and leaves a flag for shutdown() to report. The wrapper copies just the executor id;
// the state is kept alive by what the body captures.
NamedThread start_thread(const char* name, const char* what, PanicFlag panicked, std::function<void()> body,
                         const std::shared_ptr<ExecutorSessionState>& state) {
  try {
    return NamedThread(name, [panicked = std::move(panicked), body = std::move(body), id = state->executor_id()] {
      try {
        body();
      } catch (const std::exception& e) {
        panicked->store(true);
        logf(LogLevel::Error, kExecutorLogTarget, "[tarvok] executor {} thread failed: {}", id, e.what());
      } catch (...) {
        panicked->store(true);
      }
    });
  } catch (const std::system_error&) {
    throw std::runtime_error(fmt::format("spawning the executor {} thread cannot fail with a valid name", what));
  }
}

}  // namespace

ExecutorSession ExecutorSession::attach(
    AttachedLink link, std::shared_ptr<JobRunner> runner,
    const std::function<void(const std::shared_ptr<ExecutorSessionState>&)>& before_start) {
  // Four slots give queues of 8; zero slots are treated as one and give 2.
  const std::size_t queue_capacity = 2 * static_cast<std::size_t>(std::max<std::uint32_t>(link.config.slots, 1));
  auto [job_sender, job_receiver] = make_bounded_channel<DispatchedJob>(queue_capacity);
  auto results = std::make_shared<ResultChannel>(queue_capacity);

  ExecutorSession session;
  session.shutdown_budget_ = link.config.shutdown_budget;
  session.runner_ = std::move(runner);
  session.state_ = std::make_shared<ExecutorSessionState>(ExecutorSessionSetup{
      link.config.executor_id,
      std::move(link.scheduler_id),
      std::move(link.peer_label),
      std::move(link.scheduler_capabilities),
      link.config.slots,
      std::move(link.writer),
      std::move(link.shutdown),
      link.config.step_ack_timeout,
      link.config.task_log_queue_capacity,
      std::move(job_sender),
  });
  for (auto& flag : session.panicked_) flag = std::make_shared<std::atomic<bool>>(false);
  if (before_start) before_start(session.state_);

  // The thread bodies capture shared pointers and not the session, because the session may be
  // moved or destroyed while they still run.
  const auto state = session.state_;
  const auto runner_ref = session.runner_;
  auto runner_finished = std::make_shared<std::atomic<bool>>(false);
  auto source = std::make_shared<QueuedJobSource>(std::move(job_receiver));
  // Shared by the body closures; std::function needs copyable ones.
  auto reader = std::make_shared<BufferedReader>(std::move(link.reader));
  try {
    session.runtime_ = start_thread(
        "tarvok-executor-runtime", "runtime", session.panicked_[0],
        [state, runner_ref, source, results, runner_finished] {
          // The flag has to be set on both ways out, since without it results_loop would keep
          // waiting on a healthy link. It is set before the close, so the pass that follows the
          // close reads it as true. The rethrow lets start_thread's wrapper record the failure.
          try {
            runner_ref->serve(*source, results);
          } catch (...) {
            runner_finished->store(true);
            results->close();
            throw;
          }
          runner_finished->store(true);
          results->close();
        },
        state);
    session.results_ = start_thread(
        "tarvok-executor-results", "result", session.panicked_[1],
        [state, results, runner_finished] { results_loop(*state, *results, *runner_finished); }, state);
    session.heartbeat_ = start_thread(
        "tarvok-executor-heartbeat", "heartbeat", session.panicked_[2],
        [state, interval = link.config.heartbeat_interval] { heartbeat_loop(*state, interval); }, state);
    // Started last, so the runner and results threads have been started before the first job frame
    // is read.
    session.reader_ = start_thread(
        "tarvok-executor-reader", "reader", session.panicked_[3],
        [state, runner_ref, reader] { reader_loop(std::move(*reader), *state, *runner_ref); }, state);
  } catch (...) {
    // The threads already running end with the connection.
    state->stop();
    runner_ref->request_stop();
    state->shutdown_transport();
    throw;
  }
  return session;
}

// Runs also on sessions that were moved from, already joined by shutdown() or abandoned halfway
// through attach(), so detach() has to accept a handle with no running thread behind it.
ExecutorSession::~ExecutorSession() {
  runtime_.detach();
  results_.detach();
  heartbeat_.detach();
  reader_.detach();
}

void ExecutorSession::shutdown() && {
  state_->stop();
  runner_->request_stop();
  const auto deadline = Clock::now() + shutdown_budget_;
  while (!state_->results_done()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kExecutorPollSlice));
  }
  // A job counts from accept_job until its result was handled or it was handed back, so queued
  // jobs are included.
  if (const auto left = state_->in_flight(); left != 0) {
    logf(LogLevel::Warn, kExecutorLogTarget,
         "[tarvok] executor {} did not drain {} job(s) within the shutdown budget; disconnecting — they will be reaped",
         state_->executor_id(), left);
  }
  // Has to come before the joins: the reader may be blocked in a read that ends with the
  // connection.
  state_->shutdown_transport();
  // Asked again because the results thread may have ended just after the deadline.
  if (state_->results_done()) {
    NamedThread* threads[] = {&runtime_, &results_, &heartbeat_, &reader_};
    for (std::size_t i = 0; i < std::size(threads); ++i) {
      threads[i]->join();
      // Read after the join, when the thread can no longer change it.
      if (panicked_[i]->load()) {
        logf(LogLevel::Error, kExecutorLogTarget, "[tarvok] an executor thread panicked during shutdown of {}",
             state_->executor_id());
      }
    }
  }
  logf(LogLevel::Info, kExecutorLogTarget, "[tarvok] executor {} detached", state_->executor_id());
}

}  // namespace tarvok

#pragma once
// The native pool: plain_limit blocking threads take the jobs from the channel; each runs a plain
// task itself and hands a coroutine task to the Python async executor (at most async_limit in
// flight, each holding a PyJobPermit).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "binding/convert.hpp"
#include "native_pool/attempt_watch.hpp"
#include "native_pool/job_permit.hpp"
#include "py_worker/execution_pool.hpp"
#include "py_worker/plain_task.hpp"
#include "scheduler/scheduler.hpp"

namespace tarvok::py {

inline constexpr const char* kNativePoolTarget = "_tarvok::native_async::pool";

// Builds the AsyncTaskExecutor of tarvok.async_support.executor and starts it. The caller holds the
// interpreter lock.
PyResult<PyRef> start_async_task_executor(std::size_t async_limit);

// How the watch passes a give-up on to the async executor (its give_up method), while it lives.
std::function<void(const std::string& job_id)> executor_give_up(const std::shared_ptr<PyRef>& executor);

// Built with std::make_shared: a task thread the pool stopped waiting for keeps it alive.
class NativePool final : public ExecutionPool, public std::enable_shared_from_this<NativePool> {
 public:
  // The caller holds the interpreter lock.
  NativePool(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<const WorkerPython> python,
             std::shared_ptr<PyRef> async_executor, std::size_t plain_limit, std::size_t async_limit)
      : scheduler_(std::move(scheduler)),
        python_(std::move(python)),
        async_executor_(std::move(async_executor)),
        plain_limit_(plain_limit < 1 ? 1 : plain_limit),
        async_limit_(async_limit < 1 ? 1 : async_limit),
        plain_permits_(std::make_shared<PermitSemaphore>(plain_limit_)),
        async_permits_(std::make_shared<PermitSemaphore>(async_limit_)),
        watch_(std::make_shared<AttemptWatch>(PyRef::borrow(python_->attempt_interrupted.get()),
                                              executor_give_up(async_executor_))) {}

  // Returns once every task thread has ended, or, after abandon_started(), once the threads still
  // in a task have had a short grace to notice the interruption: those are left to end on their own.
  void run(JobChannel& jobs, std::shared_ptr<ResultChannel> results) override;
  // Hands back every job still queued in the channel (its threads may all be busy with running
  // tasks) and wakes a thread waiting for a permit, which then hands its job back.
  void stop() override;
  void cancel(const std::string&) override {}
  // A plain attempt is interrupted; a coroutine's task is cancelled on the async executor's loop.
  void give_up(const std::string& job_id, std::int64_t epoch) override { watch_->give_up(job_id, epoch); }
  // Interrupts the plain tasks running now; a task thread that returns from its task afterwards
  // ends instead of taking the next job.
  void abandon_started() override;

 private:
  // Back to Pending: the pool stopped before it could run the job.
  void hand_back(const DispatchedJob& job);
  // The job in hand and every queued one go back; the channel refuses further sends.
  void hand_back_all(JobChannel& jobs, const DispatchedJob& in_hand);
  // One blocking thread's loop, until the channel's sender closed or the pool stopped.
  void take_jobs(JobChannel& jobs, const std::shared_ptr<ResultChannel>& results);

  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<const WorkerPython> python_;
  std::shared_ptr<PyRef> async_executor_;
  std::size_t plain_limit_;
  std::size_t async_limit_;
  std::shared_ptr<PermitSemaphore> plain_permits_;
  std::shared_ptr<PermitSemaphore> async_permits_;
  // Shared with the coroutine attempts, which ask it whether they were given up.
  std::shared_ptr<AttemptWatch> watch_;
  std::atomic<bool> stopped_{false};
  // The task threads that have ended, and whether the worker gave up the running attempts; the
  // mutex guards the count only (no wait or call runs under it but the condition's own wait).
  std::mutex threads_mu_;
  std::condition_variable threads_changed_;
  std::size_t threads_ended_ = 0;
  std::atomic<bool> abandoned_{false};
  // The channel run() takes from, while it runs; stop() empties it. The mutex guards the pointer
  // and the taking out of queued jobs, never a storage call.
  std::mutex channel_mu_;
  JobChannel* channel_ = nullptr;
};

}  // namespace tarvok::py

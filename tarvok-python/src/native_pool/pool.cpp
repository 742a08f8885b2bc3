#include "native_pool/pool.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "binding/gil.hpp"
#include "native_pool/job_permit.hpp"
#include "native_pool/task_attempt.hpp"
#include "scheduler/poller.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace tarvok::py {

namespace {

// How long the pool waits, after giving the running attempts up, for their threads to end.
constexpr std::chrono::milliseconds kAbandonedGrace{250};

enum class Mode { Plain, Async };

Mode task_mode(const WorkerPython& python, const std::string& task_name) {
  GilHeld gil;
  PyObject* registry = python.task_registry.get();
  if (!PyDict_Check(registry)) return Mode::Plain;
  PyRef key =
      PyRef::steal(PyUnicode_DecodeUTF8(task_name.data(), static_cast<Py_ssize_t>(task_name.size()), "replace"));
  PyObject* fn = key ? PyDict_GetItemWithError(registry, key.get()) : nullptr;
  if (fn == nullptr) {
    PyErr_Clear();
    return Mode::Plain;
  }
  PyRef flag = PyRef::steal(PyObject_GetAttrString(fn, "_tarvok_is_async"));
  if (!flag) {
    PyErr_Clear();
    return Mode::Plain;
  }
  return flag.get() == Py_True ? Mode::Async : Mode::Plain;
}

// Hands one coroutine job to the executor with its attempt and permit; the exception's display
// text when that fails.
std::optional<std::string> submit_async(PyObject* executor, std::shared_ptr<const WorkerPython> python,
                                        DispatchedJob dispatched, std::shared_ptr<ResultChannel> results,
                                        OwnedPermit permit, std::shared_ptr<AttemptWatch> watch) {
  GilHeld gil;
  auto submitted = [&]() -> PyResult<void> {
    PyRef attempt =
        TRY(create_task_attempt(std::move(python), std::move(dispatched), std::move(results), std::move(watch)));
    PyRef permit_object = TRY(create_job_permit(std::move(permit)));
    PyRef returned =
        PyRef::steal(PyObject_CallMethod(executor, "submit_job", "OO", attempt.get(), permit_object.get()));
    if (!returned) return std::unexpected(PyErr::fetch());
    return {};
  }();
  if (submitted) return std::nullopt;
  return submitted.error().display();
}

}  // namespace

std::function<void(const std::string& job_id)> executor_give_up(const std::shared_ptr<PyRef>& executor) {
  // Weak: the watch may outlive the worker's hold on the executor (a coroutine attempt keeps it).
  return [weak = std::weak_ptr<PyRef>(executor)](const std::string& job_id) {
    auto live = weak.lock();
    if (!live) return;
    PyRef id = into_py(job_id);
    PyRef returned = id ? PyRef::steal(PyObject_CallMethod(live->get(), "give_up", "O", id.get())) : PyRef();
    if (!returned) {
      logf(LogLevel::Error, kNativePoolTarget, "[tarvok] could not stop the coroutine of job {}: {}", job_id,
           PyErr::fetch().display());
    }
  };
}

PyResult<PyRef> start_async_task_executor(std::size_t async_limit) {
  PyRef module = PyRef::steal(PyImport_ImportModule("tarvok.async_support.executor"));
  if (!module) return std::unexpected(PyErr::fetch());
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), "AsyncTaskExecutor"));
  if (!cls) return std::unexpected(PyErr::fetch());
  PyRef limit = into_py(static_cast<std::uint64_t>(async_limit));
  PyRef executor = PyRef::steal(PyObject_CallOneArg(cls.get(), limit.get()));
  if (!executor) return std::unexpected(PyErr::fetch());
  PyRef started = PyRef::steal(PyObject_CallMethod(executor.get(), "start", nullptr));
  if (!started) return std::unexpected(PyErr::fetch());
  return executor;
}

void NativePool::hand_back(const DispatchedJob& dispatched) {
  scheduler_->untrack_in_flight(dispatched.job.id);
  auto back = reschedule_claimed_job(*scheduler_, dispatched.job, now_ms());
  if (!back) {
    logf(LogLevel::Warn, kNativePoolTarget, "[tarvok] could not hand job {} back after the pool stopped: {}",
         dispatched.job.id, back.error().display());
  }
}

void NativePool::hand_back_all(JobChannel& jobs, const DispatchedJob& in_hand) {
  jobs.close_receiver();
  hand_back(in_hand);
  while (auto queued = jobs.try_recv()) hand_back(*queued);
}

void NativePool::stop() {
  stopped_.store(true, std::memory_order_release);
  plain_permits_->close();
  async_permits_->close();
  // The queued jobs are taken out under channel_mu_ (which only keeps the channel from going away
  // meanwhile) and handed back after it is let go: a storage call never runs under it.
  std::vector<DispatchedJob> queued;
  {
    std::lock_guard lock(channel_mu_);
    if (channel_ == nullptr) return;
    channel_->close_receiver();
    while (auto job = channel_->try_recv()) queued.push_back(std::move(*job));
  }
  for (const DispatchedJob& job : queued) hand_back(job);
}

void NativePool::abandon_started() {
  abandoned_.store(true, std::memory_order_release);
  watch_->abandon_all();
  threads_changed_.notify_all();
}

void NativePool::run(JobChannel& jobs, std::shared_ptr<ResultChannel> results) {
  {
    std::lock_guard lock(channel_mu_);
    channel_ = &jobs;
  }
  // Each blocking thread takes its jobs from the channel itself and runs a plain task where it
  // received it, so a job passes no thread that only forwards it.
  std::vector<NamedThread> threads;
  std::vector<std::shared_ptr<std::atomic<bool>>> ended;
  threads.reserve(plain_limit_);
  for (std::size_t i = 0; i < plain_limit_; ++i) {
    auto done = ended.emplace_back(std::make_shared<std::atomic<bool>>(false));
    threads.emplace_back(fmt::format("tarvok-task-{}", i), [self = shared_from_this(), &jobs, results, done] {
      self->take_jobs(jobs, results);
      done->store(true, std::memory_order_release);
      {
        std::lock_guard lock(self->threads_mu_);
        ++self->threads_ended_;
      }
      self->threads_changed_.notify_all();
    });
  }
  // Plain tasks already started finish here; coroutines keep their permits until Python lets go.
  // Once the worker gave the running attempts up, a task that does not end soon after its
  // interruption (one blocked in native code) is not waited for.
  {
    std::unique_lock lock(threads_mu_);
    threads_changed_.wait(lock, [&] { return threads_ended_ == threads.size() || abandoned_.load(); });
    threads_changed_.wait_for(lock, kAbandonedGrace, [&] { return threads_ended_ == threads.size(); });
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (ended[i]->load(std::memory_order_acquire)) {
      threads[i].join();
    } else {
      logf(LogLevel::Warn, kNativePoolTarget, "[tarvok] {} is still in an abandoned task; not waiting for it",
           threads[i].name());
      threads[i].detach();
    }
  }
  watch_->stop();
  std::lock_guard lock(channel_mu_);
  channel_ = nullptr;
}

void NativePool::take_jobs(JobChannel& jobs, const std::shared_ptr<ResultChannel>& results) {
  PythonThreadKept python;
  // A task's mode is read from the registry once per task name, not under the lock for every job.
  std::unordered_map<std::string, Mode> modes;
  auto mode_of = [&](const std::string& task_name) {
    auto known = modes.find(task_name);
    if (known != modes.end()) return known->second;
    return modes.emplace(task_name, task_mode(*python_, task_name)).first->second;
  };
  while (auto next = jobs.recv()) {
    DispatchedJob dispatched = std::move(*next);
    // Nothing taken after the stop runs, and nothing is dropped: every queued job goes back.
    if (stopped_.load(std::memory_order_acquire)) {
      hand_back_all(jobs, dispatched);
      return;
    }
    if (mode_of(dispatched.job.task_name) == Mode::Plain) {
      if (!plain_permits_->acquire()) {
        hand_back_all(jobs, dispatched);
        return;
      }
      run_python_task(python_, std::move(dispatched), *results, *watch_);
      plain_permits_->release();
      // The pool may no longer wait for this thread, and the channel may be gone.
      if (abandoned_.load(std::memory_order_acquire)) return;
      continue;
    }
    if (!async_permits_->acquire()) {
      hand_back_all(jobs, dispatched);
      return;
    }
    // What a failed submission reports, kept before the job moves into its attempt.
    job_result::Failure refused{dispatched.job.id,
                                {},
                                dispatched.job.task_name,
                                0,
                                dispatched.job.retry_count,
                                dispatched.job.max_retries,
                                true,
                                false,
                                dispatched.stamp()};
    if (auto failed = submit_async(async_executor_->get(), python_, std::move(dispatched), results,
                                   OwnedPermit(async_permits_), watch_)) {
      logf(LogLevel::Error, kNativePoolTarget, "[tarvok] Failed to submit async task {}[{}]: {}", refused.task_name,
           refused.job_id, *failed);
      refused.error = fmt::format("async submit error: {}", *failed);
      // Waits for room without the interpreter lock; dropped once the worker stopped settling.
      (void)results->send(std::move(refused));
    }
  }
}

}  // namespace tarvok::py

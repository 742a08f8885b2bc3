/*
 * Takes claimed jobs from a channel one at a time and routes each by a marker on its Python task:
 * a plain task runs on a fixed set of blocking threads, a coroutine task is handed to a Python
 * executor object. Either way a permit is taken before the job leaves the loop, so the loop waits
 * while that kind has no free slot. A coroutine hand-off that fails is reported on the result
 * channel. Once the pool is stopped or a permit is refused, the job in hand and those still queued
 * are rescheduled, and then the blocking threads are joined.
 */
#include "native_async/pool.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "binding/gil.hpp"
#include "native_async/job_permit.hpp"
#include "py_worker/result_sender.hpp"
#include "scheduler/poller.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace tarvok::py {

namespace {

// The blocking threads of plain tasks: a fixed set, fed through a queue. shutdown() lets queued
// work finish and joins.
class BlockingThreads {
 public:
  // The threads start in the constructor body, after every member is initialised, so work() can
  // use the mutex and queue at once. A count of 3 gives tarvok-task-0 to tarvok-task-2.
  explicit BlockingThreads(std::size_t count) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back(fmt::format("tarvok-task-{}", i), [this] { work(); });
    }
  }
  ~BlockingThreads() { shutdown(); }

  // Must come before shutdown(): a job queued after the threads have exited would stay in the
  // queue.
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }
  // May be called again: run() calls it and the destructor repeats it, by which time no thread is
  // left to join.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        // An empty queue after the wait means closed_ is set. While jobs remain, a closed set
        // keeps taking them.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so a long task holds up neither submit() nor the other threads.
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::vector<NamedThread> threads_;
};

enum class Mode { Plain, Async };

// Anything short of the exact object True in the task's marker, including an unknown task or a
// missing attribute, counts as Plain, so such a job goes to run_python_task and not to the
// coroutine executor.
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

// Hands one coroutine job to the executor; the exception's display text when that fails.
std::optional<std::string> submit_async(PyObject* executor, const Job& job, OwnedPermit permit) {
  // Declared first so that it is destroyed last: the Python references below must be dropped with
  // the interpreter lock held.
  GilHeld gil;
  PyRef payload = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(job.payload.data()),
                                                         static_cast<Py_ssize_t>(job.payload.size())));
  PyRef permit_object;
  if (payload) {
    // From here the Python object owns the permit. If a later step fails, dropping the object
    // gives the slot back, so run() releases nothing itself.
    auto made = create_job_permit(std::move(permit));
    if (made) {
      permit_object = std::move(*made);
    } else {
      // Makes the error the pending Python exception again, so the code after the call reports it
      // in the same way as one raised by submit_job.
      std::move(made.error()).restore();
    }
  }
  PyRef returned;
  if (permit_object) {
    PyRef metadata = job.metadata ? into_py(*job.metadata) : into_py(None{});
    returned = PyRef::steal(PyObject_CallMethod(
        executor, "submit_job", "s#s#Oiis#OO", job.id.data(), static_cast<Py_ssize_t>(job.id.size()),
        job.task_name.data(), static_cast<Py_ssize_t>(job.task_name.size()), payload.get(), job.retry_count,
        job.max_retries, job.queue.data(), static_cast<Py_ssize_t>(job.queue.size()), permit_object.get(),
        metadata.get()));
  }
  if (returned) return std::nullopt;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = "unknown error";
  if (value != nullptr) {
    PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(value)));
    PyRef str = PyRef::steal(PyObject_Str(value));
    const char* q = qual ? PyUnicode_AsUTF8(qual.get()) : nullptr;
    const char* m = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    // Reading the type name or calling str() can itself raise. That second error is cleared, and
    // fixed text takes the place of the missing part.
    PyErr_Clear();
    text = fmt::format("{}: {}", q ? q : "Exception", m ? m : "<exception str() failed>");
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

}  // namespace

// The caller must hold the interpreter lock, as it is not taken here. The executor is returned
// only after its start() has succeeded; a failure at any step passes the Python exception on.
PyResult<PyRef> start_async_task_executor(std::shared_ptr<ResultChannel> results, const PyRef& task_registry,
                                          const PyRef& worker_steps, std::size_t async_limit) {
  PyRef sender = TRY(create_result_sender(std::move(results)));
  PyRef module = PyRef::steal(PyImport_ImportModule("tarvok.async_support.executor"));
  if (!module) return std::unexpected(PyErr::fetch());
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), "AsyncTaskExecutor"));
  if (!cls) return std::unexpected(PyErr::fetch());
  PyRef context = PyRef::steal(PyImport_ImportModule("tarvok.context"));
  if (!context) return std::unexpected(PyErr::fetch());
  PyRef queue_ref = PyRef::steal(PyObject_GetAttrString(context.get(), "_queue_ref"));
  if (!queue_ref) return std::unexpected(PyErr::fetch());
  PyRef limit = into_py(static_cast<std::uint64_t>(async_limit));
  // The arguments are positional, so their order has to match the constructor of
  // AsyncTaskExecutor.
  PyRef executor = PyRef::steal(PyObject_CallFunctionObjArgs(
      cls.get(), sender.get(), task_registry.get(), queue_ref.get(), limit.get(), worker_steps.get(), nullptr));
  if (!executor) return std::unexpected(PyErr::fetch());
  PyRef started = PyRef::steal(PyObject_CallMethod(executor.get(), "start", nullptr));
  if (!started) return std::unexpected(PyErr::fetch());
  return executor;
}

void NativePool::hand_back(const DispatchedJob& dispatched) {
  scheduler_->untrack_in_flight(dispatched.job.id);
  // A failure is only logged, so hand_back_all() still goes on to the remaining jobs.
  auto back = reschedule_claimed_job(*scheduler_, dispatched.job, now_ms());
  if (!back) {
    logf(LogLevel::Warn, kNativePoolTarget, "[tarvok] could not hand job {} back after the pool stopped: {}",
         dispatched.job.id, back.error().display());
  }
}

void NativePool::hand_back_all(JobChannel& jobs, const DispatchedJob& in_hand) {
  jobs.close_receiver();
  // This job has already left the channel, so the drain below would not find it.
  hand_back(in_hand);
  while (auto queued = jobs.try_recv()) hand_back(*queued);
}

void NativePool::run(JobChannel& jobs, std::shared_ptr<ResultChannel> results) {
  BlockingThreads threads(plain_limit_);
  while (auto next = jobs.recv()) {
    DispatchedJob dispatched = std::move(*next);
    // Nothing taken after the stop runs, and nothing is dropped: every queued job goes back.
    if (stopped_.load(std::memory_order_acquire)) {
      hand_back_all(jobs, dispatched);
      break;
    }
    if (task_mode(*python_, dispatched.job.task_name) == Mode::Plain) {
      // The stop can come after the check above, while this waits. A refused permit is therefore
      // treated like a stop.
      if (!plain_permits_->acquire()) {
        hand_back_all(jobs, dispatched);
        break;
      }
      // The closure owns the job and shares ownership of the rest, so it does not depend on this
      // loop's locals. The slot is given back once the task has returned.
      threads.submit([python = python_, results, job = std::move(dispatched), permits = plain_permits_]() mutable {
        run_python_task(*python, job, *results);
        permits->release();
      });
      continue;
    }
    // One loop serves both kinds, so waiting here also delays the plain jobs queued behind this
    // one.
    if (!async_permits_->acquire()) {
      hand_back_all(jobs, dispatched);
      break;
    }
    const Job& job = dispatched.job;
    // OwnedPermit takes charge of the permit acquired above; it does not acquire another.
    if (auto failed = submit_async(async_executor_->get(), job, OwnedPermit(async_permits_))) {
      logf(LogLevel::Error, kNativePoolTarget, "[tarvok] Failed to submit async task {}[{}]: {}", job.task_name, job.id,
           *failed);
      // No coroutine will report this job, so the failure is sent from here. A ValueError with the
      // text "bad" arrives as "async submit error: ValueError: bad".
      results->send(job_result::Failure{job.id, fmt::format("async submit error: {}", *failed), job.task_name, 0,
                                        job.retry_count, job.max_retries, true, false, dispatched.stamp()});
    }
  }
  // Plain tasks already started finish here; coroutines keep their permits until Python lets go.
  threads.shutdown();
}

}  // namespace tarvok::py

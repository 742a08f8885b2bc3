// Job control: cancel a pending job, ask a running one to stop, read the request back, the job's
// dependencies and dependents, its progress, and forcing a stuck running job back to pending.
#include "binding/methods.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/queue_events.hpp"

namespace tarvok::py {

namespace {

// The array order fixes the slot numbers the bodies read with a.get, and the last number in a
// description is how many leading parameters are required. These six methods share one array
// because each takes only the job id.
constexpr const char* job_id_params[] = {"job_id"};
constexpr FunctionDescription cancel_job_desc{"cancel_job", "ZeRezur", job_id_params, 1};
constexpr FunctionDescription request_cancel_desc{"request_cancel", "ZeRezur", job_id_params, 1};
constexpr FunctionDescription is_cancel_requested_desc{"is_cancel_requested", "ZeRezur", job_id_params, 1};
constexpr FunctionDescription get_dependencies_desc{"get_dependencies", "ZeRezur", job_id_params, 1};
constexpr FunctionDescription get_dependents_desc{"get_dependents", "ZeRezur", job_id_params, 1};
constexpr FunctionDescription requeue_job_desc{"requeue_job", "ZeRezur", job_id_params, 1};
constexpr const char* progress_params[] = {"job_id", "progress"};
constexpr FunctionDescription update_progress_desc{"update_progress", "ZeRezur", progress_params, 2};

// Cancels through storage, then tells the event sinks, and answers with a plain bool.
PyResult<PyRef> cancel_job(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  // The cascade's dependents are storage's to close; the caller learns only whether this job was,
  // the queue's event sinks hear of every job closed.
  CancelledJobs closed = TRY(from_engine(q.storage.cancel_job(job_id, q.namespace_)));
  // Runs only after storage has succeeded: a storage error leaves through TRY above, so no cancel
  // event goes out for a change that failed.
  publish_cancelled_jobs(q, closed, kCancelledByRequest);
  // An empty list gives False; one entry or several give the same True.
  return into_py(!closed.cancelled.empty());
}

// Sets the stored cancel flag first and then notifies the listener in this process, so whoever
// reacts to the callback can already read the flag back.
PyResult<PyRef> request_cancel(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  bool requested = TRY(from_engine(q.storage.request_cancel(job_id, q.namespace_)));
  // Nothing was flagged, so the listener must not be told about this job.
  if (!requested) return into_py(false);
  // Holding a shared_ptr keeps the function alive through the call below, even if another thread
  // swaps the listener's callback in the meantime.
  std::shared_ptr<const std::function<void(const std::string&)>> callback;
  {
    // The lock covers only the pointer copy. Calling while holding it would deadlock a callback
    // that touches the listener again, and would block other threads for as long as the callback
    // runs.
    std::lock_guard lock(q.cancel_listener->mu);
    callback = q.cancel_listener->callback;
  }
  // Both tests are needed: the pointer may be null, and calling an empty std::function throws.
  if (callback && *callback) (*callback)(job_id);
  // True reports that storage accepted the request, whether or not a callback was there to hear
  // it.
  return into_py(true);
}

// Reads back the flag that request_cancel sets, from storage and not from the listener.
PyResult<PyRef> is_cancel_requested(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  return into_py(TRY(from_engine(q.storage.is_cancel_requested(job_id, q.namespace_))));
}

// Looks upstream, at the jobs this one waits for; get_dependents looks the other way.
PyResult<PyRef> get_dependencies(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  return into_py(TRY(from_engine(q.storage.get_dependencies(job_id, q.namespace_))));
}

PyResult<PyRef> get_dependents(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  return into_py(TRY(from_engine(q.storage.get_dependents(job_id, q.namespace_))));
}

// Stores a percentage for the job; it returns None, so a caller learns of trouble only through an
// exception.
PyResult<PyRef> update_progress(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto progress = TRY(a.get<std::int32_t>(1));
  // Both ends are accepted: 0 and 100 pass, while -1 and 101 raise ValueError before storage is
  // touched.
  if (progress < 0 || progress > 100) return std::unexpected(value_error("progress must be between 0 and 100"));
  TRY(from_engine(q.storage.update_progress(job_id, progress, q.namespace_)));
  return into_py(None{});
}

PyResult<PyRef> requeue_job(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  // The clock is read here and handed down, so storage works with this one timestamp for the whole
  // change.
  const std::int64_t now = now_ms();
  return into_py(TRY(from_engine(q.storage.requeue_job(job_id, now))));
}

}  // namespace

// CPython takes the text before the "--" line as the method's signature for help and inspect, so
// it has to be kept in step with the parameter array by hand. The same holds for the other
// definitions below.
PyMethodDef cancel_job_def() {
  return method<ZeRezur, cancel_job_desc, &cancel_job>(
      "cancel_job($self, job_id)\n--\n\nCancel a pending job. Returns True if cancelled, False if not pending.");
}
PyMethodDef request_cancel_def() {
  return method<ZeRezur, request_cancel_desc, &request_cancel>(
      "request_cancel($self, job_id)\n--\n\n"
      "Request cancellation of a running job. Returns True if cancel was requested.\n\n"
      "Sets the storage cancel flag and, if a worker pool is currently running,\n"
      "notifies it via a side channel so out-of-process pools (prefork) can\n"
      "observe the cancel without polling storage.");
}
PyMethodDef is_cancel_requested_def() {
  return method<ZeRezur, is_cancel_requested_desc, &is_cancel_requested>(
      "is_cancel_requested($self, job_id)\n--\n\nCheck if cancellation has been requested for a job.");
}
PyMethodDef get_dependencies_def() {
  return method<ZeRezur, get_dependencies_desc, &get_dependencies>(
      "get_dependencies($self, job_id)\n--\n\nGet the IDs of jobs that a given job depends on.");
}
PyMethodDef get_dependents_def() {
  return method<ZeRezur, get_dependents_desc, &get_dependents>(
      "get_dependents($self, job_id)\n--\n\nGet the IDs of jobs that depend on a given job.");
}
PyMethodDef update_progress_def() {
  return method<ZeRezur, update_progress_desc, &update_progress>(
      "update_progress($self, job_id, progress)\n--\n\nUpdate progress for a running job (0-100).");
}
PyMethodDef requeue_job_def() {
  return method<ZeRezur, requeue_job_desc, &requeue_job>(
      "requeue_job($self, job_id)\n--\n\n"
      "Force a stuck Running job back to Pending, releasing its execution\n"
      "claim. Returns false when the job is missing or not Running.");
}

}  // namespace tarvok::py

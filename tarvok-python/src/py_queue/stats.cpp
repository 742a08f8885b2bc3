// Queue statistics and bulk administration: counts by status, pauses, purges and revokes, and the
// age-based purge and archive of finished jobs.
#include "binding/methods.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/names.hpp"
#include "py_queue/queue_events.hpp"

namespace tarvok::py {

namespace {

// Answers ZeRezur calls for statistics and bulk job changes by asking storage and converting the
// reply to Python objects. A handler reads its arguments, calls q.storage and lets TRY leave early
// on failure; the functions ending in _def then tie each handler to its Python name and docstring.
// The three statistics handlers share stats_dict, so their dicts have the same keys. Purging a
// queue and revoking a task also publish events for the cancelled jobs once storage has succeeded.
// Statistics and pausing pass q.namespace_ to storage, while the pending count, purges, revoke and
// archive do not.
PyRef stats_dict(const QueueStats& s) {
  return DictBuilder()
      .set("pending", s.pending)
      .set("running", s.running)
      .set("completed", s.completed)
      .set("failed", s.failed)
      .set("dead", s.dead)
      .set("cancelled", s.cancelled)
      .finish();
}

// One parameter list serves five descriptions, so renaming its entry renames the keyword argument
// of all five methods.
constexpr const char* queue_params[] = {"queue_name"};
constexpr FunctionDescription stats_by_queue_desc{"stats_by_queue", "ZeRezur", queue_params, 1};
constexpr FunctionDescription count_pending_desc{"count_pending_by_queue", "ZeRezur", queue_params, 1};
constexpr FunctionDescription pause_queue_desc{"pause_queue", "ZeRezur", queue_params, 1};
constexpr FunctionDescription resume_queue_desc{"resume_queue", "ZeRezur", queue_params, 1};
constexpr FunctionDescription purge_queue_desc{"purge_queue", "ZeRezur", queue_params, 1};
constexpr const char* stats_task_params[] = {"task_name"};
constexpr FunctionDescription revoke_task_desc{"revoke_task", "ZeRezur", stats_task_params, 1};
// Shared by the purge and the archive, which both take an age in seconds and turn it into a
// cutoff.
constexpr const char* stats_age_params[] = {"older_than_seconds"};
constexpr FunctionDescription purge_completed_desc{"purge_completed", "ZeRezur", stats_age_params, 1};
constexpr FunctionDescription archive_old_desc{"archive_old_jobs", "ZeRezur", stats_age_params, 1};

PyResult<PyRef> stats(const ZeRezur& q) {
  return stats_dict(TRY(from_engine(q.storage.stats(q.namespace_))));
}

PyResult<PyRef> stats_by_queue(const ZeRezur& q, const Args& a) {
  auto queue = TRY(name_arg(a, 0));
  return stats_dict(TRY(from_engine(q.storage.stats_by_queue(queue, q.namespace_))));
}

// Builds a dict of dicts keyed by queue name. A queue that storage does not report has no key, and
// an empty answer gives an empty dict, so callers should not expect zero counts for an idle queue.
PyResult<PyRef> stats_all_queues(const ZeRezur& q) {
  auto by_queue = TRY(from_engine(q.storage.stats_all_queues(q.namespace_)));
  PyRef out = checked(PyDict_New());
  for (const auto& [queue, counts] : by_queue) {
    PyRef key = into_py(queue);
    // PyDict_SetItem takes its own references, so key and the temporary from stats_dict still
    // release theirs; the temporary lives until the whole condition has been evaluated. On failure
    // a Python exception is already set, and checked(nullptr) reports it in the same way as a null
    // result from PyDict_New.
    if (PyDict_SetItem(out.get(), key.get(), stats_dict(counts).get()) != 0) checked(nullptr);
  }
  return out;
}

// Only the queue name goes to storage. The pending figure from stats_by_queue is asked for with
// the namespace as well, so the two numbers answer different questions.
PyResult<PyRef> count_pending_by_queue(const ZeRezur& q, const Args& a) {
  auto queue = TRY(name_arg(a, 0));
  return into_py(TRY(from_engine(q.storage.count_pending_by_queue(queue))));
}

PyResult<PyRef> pause_queue(const ZeRezur& q, const Args& a) {
  auto queue = TRY(name_arg(a, 0));
  TRY(from_engine(q.storage.pause_queue(queue, q.namespace_)));
  return into_py(None{});
}

PyResult<PyRef> resume_queue(const ZeRezur& q, const Args& a) {
  auto queue = TRY(name_arg(a, 0));
  TRY(from_engine(q.storage.resume_queue(queue, q.namespace_)));
  return into_py(None{});
}

PyResult<PyRef> list_paused_queues(const ZeRezur& q) {
  return into_py(TRY(from_engine(q.storage.list_paused_queues(q.namespace_))));
}

PyResult<PyRef> purge_queue(const ZeRezur& q, const Args& a) {
  auto queue = TRY(name_arg(a, 0));
  CancelledJobs closed = TRY(from_engine(q.storage.purge_queue(queue)));
  // Runs after TRY, so a purge that failed in storage announces nothing. The whole of closed is
  // handed over, not just the list that is counted below.
  publish_cancelled_jobs(q, closed, kPurged);
  return into_py(static_cast<std::uint64_t>(closed.cancelled.size()));
}

// Follows the same steps as purge_queue, but selects by task name and publishes with kRevoked,
// which lets listeners tell the two causes apart.
PyResult<PyRef> revoke_task(const ZeRezur& q, const Args& a) {
  auto task_name = TRY(name_arg(a, 0));
  CancelledJobs closed = TRY(from_engine(q.storage.revoke_task(task_name)));
  publish_cancelled_jobs(q, closed, kRevoked);
  return into_py(static_cast<std::uint64_t>(closed.cancelled.size()));
}

PyResult<PyRef> purge_completed(const ZeRezur& q, const Args& a) {
  // The inner TRY covers a missing or wrongly typed argument and the outer one an age that
  // age_cutoff refuses. Either way the function returns before storage deletes anything.
  const std::int64_t cutoff = TRY(age_cutoff(TRY(a.get<std::int64_t>(0))));
  return into_py(TRY(from_engine(q.storage.purge_completed(cutoff))));
}

PyResult<PyRef> archive_old_jobs(const ZeRezur& q, const Args& a) {
  const std::int64_t cutoff = TRY(age_cutoff(TRY(a.get<std::int64_t>(0))));
  return into_py(TRY(from_engine(q.storage.archive_old_jobs(cutoff))));
}

}  // namespace

// A method without arguments has no FunctionDescription, so its name is passed separately. CPython
// takes the docstring's first line, up to the "--" separator, as the text signature shown by
// help() and inspect.
PyMethodDef stats_def() {
  return method_noargs<ZeRezur, &stats>("stats", "stats($self)\n--\n\nGet queue statistics.");
}
// The Python name comes from the description, but the signature in the docstring is separate text.
// A renamed or added parameter has to be changed in both.
PyMethodDef stats_by_queue_def() {
  return method<ZeRezur, stats_by_queue_desc, &stats_by_queue>(
      "stats_by_queue($self, queue_name)\n--\n\nGet queue statistics for a specific queue.");
}
PyMethodDef stats_all_queues_def() {
  return method_noargs<ZeRezur, &stats_all_queues>(
      "stats_all_queues", "stats_all_queues($self)\n--\n\nGet queue statistics broken down by queue name.");
}
PyMethodDef count_pending_by_queue_def() {
  return method<ZeRezur, count_pending_desc, &count_pending_by_queue>(
      "count_pending_by_queue($self, queue_name)\n--\n\n"
      "Count pending jobs on a queue \xe2\x80\x94 the lean primitive behind the\n"
      "`max_pending` admission cap (avoids the full `stats_by_queue` breakdown).");
}
PyMethodDef pause_queue_def() {
  return method<ZeRezur, pause_queue_desc, &pause_queue>(
      "pause_queue($self, queue_name)\n--\n\n"
      "Pause a queue in this queue's namespace (no jobs will be dispatched\nfrom it).");
}
PyMethodDef resume_queue_def() {
  return method<ZeRezur, resume_queue_desc, &resume_queue>(
      "resume_queue($self, queue_name)\n--\n\nResume a paused queue in this queue's namespace.");
}
PyMethodDef list_paused_queues_def() {
  return method_noargs<ZeRezur, &list_paused_queues>(
      "list_paused_queues", "list_paused_queues($self)\n--\n\nList this namespace's paused queues.");
}
PyMethodDef purge_queue_def() {
  return method<ZeRezur, purge_queue_desc, &purge_queue>(
      "purge_queue($self, queue_name)\n--\n\nCancel all pending jobs in a queue. Returns count cancelled.");
}
PyMethodDef revoke_task_def() {
  return method<ZeRezur, revoke_task_desc, &revoke_task>(
      "revoke_task($self, task_name)\n--\n\nCancel all pending jobs for a task name. Returns count cancelled.");
}
PyMethodDef purge_completed_def() {
  return method<ZeRezur, purge_completed_desc, &purge_completed>(
      "purge_completed($self, older_than_seconds)\n--\n\n"
      "Purge completed jobs older than given seconds ago. Returns count deleted.");
}
PyMethodDef archive_old_jobs_def() {
  return method<ZeRezur, archive_old_desc, &archive_old_jobs>(
      "archive_old_jobs($self, older_than_seconds)\n--\n\n"
      "Archive completed/dead/cancelled jobs older than cutoff (seconds ago).");
}

}  // namespace tarvok::py

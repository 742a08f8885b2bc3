// Periodic (cron) tasks of the queue's namespace: declare, list, delete, pause and resume.
#include "job/periodic.hpp"
#include "binding/methods.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/names.hpp"
#include "py_queue/payload.hpp"
#include "scheduler/cron.hpp"

namespace tarvok::py {

namespace {

constexpr const char* register_params[] = {"name", "task_name", "cron_expr", "args", "queue", "timezone"};
// The 3 matches the parameters without a default in the text signature: name, task_name and
// cron_expr. register_periodic reads its arguments by position, so the order of register_params
// and the indexes there must change together.
constexpr FunctionDescription register_desc{"register_periodic", "ZeRezur", register_params, 3};
constexpr const char* name_params[] = {"name"};
constexpr FunctionDescription delete_desc{"delete_periodic", "ZeRezur", name_params, 1};
constexpr FunctionDescription pause_desc{"pause_periodic", "ZeRezur", name_params, 1};
constexpr FunctionDescription resume_desc{"resume_periodic", "ZeRezur", name_params, 1};

// Fills a whole entry and works out its first run before touching storage, so a bad name,
// expression or zone returns an error with nothing written.
PyResult<PyRef> register_periodic(const ZeRezur& q, const Args& a) {
  PeriodicEntry entry;
  entry.name = TRY(name_arg(a, 0));
  entry.task_name = TRY(name_arg(a, 1));
  entry.cron_expr = TRY(a.get<std::string>(2));
  // When args is absent or None, entry.args stays as PeriodicEntry initialises it.
  if (auto args = TRY(a.get<std::optional<Payload>>(3))) entry.args = std::move(args->bytes);
  entry.queue = TRY(name_arg_or(a, 4, "default"));
  entry.timezone = TRY(a.get<std::optional<std::string>>(5));

  // The clock is read once, and the first run is computed from this moment.
  const std::int64_t now = now_ms();
  // The zone is looked up before the expression is parsed, so a bad zone is the error reported.
  auto next = entry.timezone ? next_cron_run_in_timezone(entry.cron_expr, now, *entry.timezone)
                             : next_cron_run_utc(entry.cron_expr, now);
  // A cron or zone error becomes a ValueError carrying the scheduler's own text, while a storage
  // failure further down goes through from_engine.
  if (!next) return std::unexpected(value_error(next.error().display()));
  entry.next_run = *next;
  // This is the starting state of a new schedule. Keeping the pause of one already declared, as
  // the method's doc text promises, rests on the storage call, since nothing here reads the
  // existing entry.
  entry.enabled = true;
  entry.namespace_ = q.namespace_;
  TRY(from_engine(q.storage.register_periodic(entry)));
  return into_py(None{});
}

// The dict leaves out the entry's args and its namespace, so a caller cannot rebuild a full
// declaration from a listing.
PyResult<PyRef> periodic_dict(const PeriodicEntry& e) {
  return DictBuilder()
      .set("name", e.name)
      .set("task_name", e.task_name)
      .set("cron_expr", e.cron_expr)
      .set("queue", e.queue)
      .set("enabled", e.enabled)
      .set("last_run", e.last_run)
      .set("next_run", e.next_run)
      .set("timezone", e.timezone)
      .finish();
}

PyResult<PyRef> list_periodic(const ZeRezur& q) {
  auto entries = TRY(from_engine(q.storage.list_periodic(q.namespace_)));
  return list_of(entries, periodic_dict);
}

PyResult<PyRef> delete_periodic(const ZeRezur& q, const Args& a) {
  auto name = TRY(name_arg(a, 0));
  // The namespace goes along with the name, because a name alone does not say which namespace's
  // schedule is meant.
  return into_py(TRY(from_engine(q.storage.delete_periodic(name, q.namespace_))));
}

// Shared body of pause and resume, which differ only in the flag. No next run is computed here,
// unlike in register_periodic.
PyResult<PyRef> set_enabled(const ZeRezur& q, const Args& a, bool enabled) {
  auto name = TRY(name_arg(a, 0));
  return into_py(TRY(from_engine(q.storage.set_periodic_enabled(name, enabled, q.namespace_))));
}
PyResult<PyRef> pause_periodic(const ZeRezur& q, const Args& a) {
  return set_enabled(q, a, false);
}
PyResult<PyRef> resume_periodic(const ZeRezur& q, const Args& a) {
  return set_enabled(q, a, true);
}

}  // namespace

PyMethodDef register_periodic_def() {
  // The defaults in this signature are only text for Python's introspection. The working ones are
  // in register_periodic, such as "default" for the queue, so a change to one needs the other.
  return method<ZeRezur, register_desc, &register_periodic>(
      "register_periodic($self, name, task_name, cron_expr, args=None, queue=\"default\", timezone=None)\n--\n\n"
      "Declare a periodic task in this queue's namespace. A schedule already\n"
      "declared keeps its pause and its last run.");
}
PyMethodDef list_periodic_def() {
  return method_noargs<ZeRezur, &list_periodic>(
      "list_periodic", "list_periodic($self)\n--\n\nList this namespace's periodic tasks, paused ones included.");
}
PyMethodDef delete_periodic_def() {
  return method<ZeRezur, delete_desc, &delete_periodic>(
      "delete_periodic($self, name)\n--\n\nDelete a periodic task. True when it existed.");
}
PyMethodDef pause_periodic_def() {
  return method<ZeRezur, pause_desc, &pause_periodic>(
      "pause_periodic($self, name)\n--\n\nPause a periodic task. True when it exists.");
}
PyMethodDef resume_periodic_def() {
  return method<ZeRezur, resume_desc, &resume_periodic>(
      "resume_periodic($self, name)\n--\n\nResume a paused periodic task. True when it exists.");
}

}  // namespace tarvok::py

// Task log lines, execution metrics and job errors, within the queue's namespace.
#include "binding/methods.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/names.hpp"

namespace tarvok::py {

namespace {

// Turns one log row into a dict for list_of. The keys are what Python callers index by, so
// renaming one breaks them.
PyResult<PyRef> log_dict(const LogEntry& e) {
  return DictBuilder()
      .set("id", e.id)
      .set("job_id", e.job_id)
      .set("task_name", e.task_name)
      .set("level", e.level)
      .set("message", e.message)
      .set("extra", e.extra)
      .set("logged_at", e.logged_at)
      .finish();
}

// Values are passed on as recorded, wall time in nanoseconds and memory in bytes, with no rounding
// or aggregation.
PyResult<PyRef> metric_dict(const MetricEntry& e) {
  return DictBuilder()
      .set("id", e.id)
      .set("task_name", e.task_name)
      .set("job_id", e.job_id)
      .set("wall_time_ns", e.wall_time_ns)
      .set("memory_bytes", e.memory_bytes)
      .set("succeeded", e.succeeded)
      .set("recorded_at", e.recorded_at)
      .finish();
}

// One dict for each recorded failure; attempt tells the entries of a retried job apart.
PyResult<PyRef> error_dict(const JobError& e) {
  return DictBuilder()
      .set("id", e.id)
      .set("job_id", e.job_id)
      .set("attempt", e.attempt)
      .set("error", e.error)
      .set("failed_at", e.failed_at)
      .finish();
}

// Only extra is optional, which is why the required count is 4 out of 5.
constexpr const char* write_params[] = {"job_id", "task_name", "level", "message", "extra"};
constexpr FunctionDescription write_desc{"write_task_log", "ZeRezur", write_params, 4};
// Shared by the two lookups that take nothing but a job id.
constexpr const char* log_job_id_params[] = {"job_id"};
constexpr FunctionDescription get_logs_desc{"get_task_logs", "ZeRezur", log_job_id_params, 1};
constexpr FunctionDescription job_errors_desc{"get_job_errors", "ZeRezur", log_job_id_params, 1};
constexpr const char* query_params[] = {"task_name", "level", "since_seconds", "limit"};
constexpr FunctionDescription query_desc{"query_task_logs", "ZeRezur", query_params, 0};
constexpr const char* metrics_params[] = {"task_name", "since_seconds"};
constexpr FunctionDescription metrics_desc{"get_metrics", "ZeRezur", metrics_params, 0};

// The task name goes through name_arg, while level and message are taken as plain strings, so no
// fixed set of levels is enforced at this point.
PyResult<PyRef> write_task_log(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto task_name = TRY(name_arg(a, 1));
  auto level = TRY(a.get<std::string>(2));
  auto message = TRY(a.get<std::string>(3));
  auto extra = TRY(a.get<std::optional<std::string>>(4));
  // The line is stored under the queue's namespace, the same one both log readers pass, so a queue
  // finds its own lines again.
  TRY(from_engine(q.storage.write_task_log(job_id, task_name, level, message, extra, q.namespace_)));
  return into_py(None{});
}

// Returns the lines of one job without a time window or limit; query_task_logs is the one to use
// across jobs.
PyResult<PyRef> get_task_logs(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto lines = TRY(from_engine(q.storage.get_task_logs(job_id, q.namespace_)));
  return list_of(lines, log_dict);
}

// Searches across jobs. A missing task name or level reaches storage as an empty optional, and the
// window and limit have defaults.
PyResult<PyRef> query_task_logs(const ZeRezur& q, const Args& a) {
  auto task_name = TRY(optional_name_arg(a, 0));
  auto level = TRY(a.get<std::optional<std::string>>(1));
  auto since_seconds = TRY(a.get_or<std::int64_t>(2, 3600));
  auto limit = TRY(a.get_or<std::int64_t>(3, 100));
  // A negative limit is refused before the query; zero passes.
  if (limit < 0) return std::unexpected(value_error(kLimitNegative));
  // Turns the relative window into an absolute start time: the default 3600 selects lines from the
  // last hour, measured from this call.
  const std::int64_t since = seconds_before_now(since_seconds);
  auto lines = TRY(from_engine(q.storage.query_task_logs(task_name, level, since, limit, q.namespace_)));
  return list_of(lines, log_dict);
}

// Has no limit parameter, so the time window and the task name are what narrow the result.
PyResult<PyRef> get_metrics(const ZeRezur& q, const Args& a) {
  auto task_name = TRY(optional_name_arg(a, 0));
  // Same conversion as in query_task_logs, again with one hour as the default.
  const std::int64_t since = seconds_before_now(TRY(a.get_or<std::int64_t>(1, 3600)));
  auto metrics = TRY(from_engine(q.storage.get_metrics(task_name, since, q.namespace_)));
  return list_of(metrics, metric_dict);
}

// Reads the error records of a single job, which are kept apart from its log lines.
PyResult<PyRef> get_job_errors(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto errors = TRY(from_engine(q.storage.get_job_errors(job_id, q.namespace_)));
  return list_of(errors, error_dict);
}

}  // namespace

PyMethodDef write_task_log_def() {
  return method<ZeRezur, write_desc, &write_task_log>(
      "write_task_log($self, job_id, task_name, level, message, extra=None)\n--\n\n"
      "Write a structured log entry for a task.");
}
PyMethodDef get_task_logs_def() {
  return method<ZeRezur, get_logs_desc, &get_task_logs>(
      "get_task_logs($self, job_id)\n--\n\nGet logs for a specific job.");
}
// The 3600 and 100 shown to Python repeat the get_or defaults in query_task_logs and have to
// change with them.
PyMethodDef query_task_logs_def() {
  return method<ZeRezur, query_desc, &query_task_logs>(
      "query_task_logs($self, task_name=None, level=None, since_seconds=3600, limit=100)\n--\n\nQuery logs with "
      "filters.");
}
PyMethodDef get_metrics_def() {
  return method<ZeRezur, metrics_desc, &get_metrics>(
      "get_metrics($self, task_name=None, since_seconds=3600)\n--\n\n"
      "Get raw metric records for a task (or all tasks).");
}
PyMethodDef get_job_errors_def() {
  return method<ZeRezur, job_errors_desc, &get_job_errors>(
      "get_job_errors($self, job_id)\n--\n\nGet error history for a job.");
}

}  // namespace tarvok::py

#include "py_job.hpp"

#include <fmt/format.h>

#include "binding/methods.hpp"

namespace tarvok::py {

PyJob PyJob::from_job(Job job) {
  return PyJob{
      .id = std::move(job.id),
      .queue = std::move(job.queue),
      .task_name = std::move(job.task_name),
      .payload = std::move(job.payload),
      .status = job.status,
      .priority = job.priority,
      .created_at = job.created_at,
      .scheduled_at = job.scheduled_at,
      .started_at = job.started_at,
      .completed_at = job.completed_at,
      .retry_count = job.retry_count,
      .max_retries = job.max_retries,
      .result = std::move(job.result),
      .error = std::move(job.error),
      .timeout_ms = job.timeout_ms,
      .unique_key = std::move(job.unique_key),
      .progress = job.progress,
      .metadata = std::move(job.metadata),
      .notes = std::move(job.notes),
      .namespace_ = std::move(job.namespace_),
      .enqueued_by = std::move(job.enqueued_by),
  };
}

const char* py_job_status_text(JobStatus status) {
  switch (status) {
    case JobStatus::Pending:
      return "pending";
    case JobStatus::Running:
      return "running";
    case JobStatus::Complete:
      return "complete";
    case JobStatus::Failed:
      return "failed";
    case JobStatus::Dead:
      return "dead";
    case JobStatus::Cancelled:
      return "cancelled";
  }
  return "pending";  // a number no status has, read from a newer or damaged row
}

PyResult<PyRef> py_job_object(Job job) {
  return PyClass<PyJob>::create(PyJob::from_job(std::move(job)));
}

std::span<const PyGetSetDef> ClassInfo<PyJob>::intrinsic() {
  static const PyGetSetDef items[] = {
      field<&PyJob::id>("id", nullptr),
      field<&PyJob::queue>("queue", nullptr),
      field<&PyJob::task_name>("task_name", nullptr),
      field<&PyJob::priority>("priority", nullptr),
      field<&PyJob::retry_count>("retry_count", nullptr),
      field<&PyJob::max_retries>("max_retries", nullptr),
      field<&PyJob::created_at>("created_at", nullptr),
      field<&PyJob::scheduled_at>("scheduled_at", nullptr),
      field<&PyJob::started_at>("started_at", nullptr),
      field<&PyJob::completed_at>("completed_at", nullptr),
      field<&PyJob::error>("error", nullptr),
      field<&PyJob::timeout_ms>("timeout_ms", nullptr),
      field<&PyJob::unique_key>("unique_key", nullptr),
      field<&PyJob::progress>("progress", nullptr),
      field<&PyJob::metadata>("metadata", nullptr),
      field<&PyJob::notes>("notes",
                           "Pre-encoded canonical JSON for structured notes (\xe2\x89\xa4 15 fields).\n"
                           "Python wraps this with `json.loads` via `JobResult.notes`."),
      field<&PyJob::namespace_>("namespace", nullptr),
      field<&PyJob::enqueued_by>("enqueued_by",
                                 "Public id of the token that submitted the job through a server door;\n"
                                 "`None` for an in-process enqueue."),
  };
  return items;
}

namespace {

PyResult<PyRef> status(const PyJob& job) {
  return into_py(py_job_status_text(job.status));
}
PyResult<PyRef> payload_bytes(const PyJob& job) {
  return into_py(job.payload);
}
PyResult<PyRef> result_bytes(const PyJob& job) {
  return into_py(job.result);
}

PyResult<std::string> job_repr(const PyJob& job) {
  return fmt::format("PyJob(id={}, task={}, status={}, priority={})", job.id, job.task_name,
                     py_job_status_text(job.status), job.priority);
}

const PyGetSetDef job_getsets[] = {
    getter<PyJob, &status>("status", nullptr),
    getter<PyJob, &payload_bytes>("payload_bytes",
                                  "The serialized ``(args, kwargs)`` payload that was enqueued for this\n"
                                  "job. Use the queue's per-task serializer to decode."),
    getter<PyJob, &result_bytes>("result_bytes", nullptr),
};
MethodBlock job_block{.ordinal = 1, .getsets = job_getsets, .repr = repr<PyJob, &job_repr>()};
const BlockRegistration job_registration{PyClass<PyJob>::registry, job_block};

}  // namespace

}  // namespace tarvok::py

/*
 * Turns an engine Job into a Python object and maps job statuses to and from the lower-case words
 * Python uses. py_job_object moves the job into a PyJob inside the new object; each getter then
 * converts one member when the attribute is read, without going back to storage. Both directions
 * of the status mapping and the joined list read one table whose index is the status code, so they
 * cannot disagree. The getters come in two groups: those from intrinsic(), and those that a static
 * registration at the bottom adds together with the repr.
 */
#include "py_job.hpp"

#include <cctype>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "binding/methods.hpp"

namespace tarvok::py {

namespace {

// The engine's status names, lower-cased once, in status order.
const std::vector<std::string>& status_texts() {
  // Built by the first call and kept until the process ends, so callers may hold references to the
  // strings. C++ guarantees that concurrent first calls build it once.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    // Codes are tried from 0 until one names no status, so they must be contiguous: a gap would
    // drop every status after it. Pushing one name per code is what makes index and code equal.
    for (std::int64_t code = 0; auto status = job_status_from_code(code); ++code) {
      std::string name(job_status_name(*status));
      // The cast to unsigned char comes first because std::tolower is undefined for a negative
      // char.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(std::move(name));
    }
    return out;
  }();
  return texts;
}

}  // namespace

const std::string& py_job_status_text(JobStatus status) {
  const auto& texts = status_texts();
  // The unsigned cast lets one comparison reject both ends: a code of -1 would become a huge index
  // and fail the size test just as one past the table does.
  const auto index = static_cast<std::size_t>(job_status_code(status));
  // A number no status has, read from a newer or damaged row, shows as pending.
  return index < texts.size() ? texts[index] : texts[job_status_code(JobStatus::Pending)];
}

// The match is exact and case-sensitive, so "Pending" gives none while "pending" is found. The
// position found is used as the code: a hit at index 2 returns the status with code 2.
std::optional<JobStatus> py_job_status_from_text(std::string_view text) {
  const auto& texts = status_texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return job_status_from_code(static_cast<std::int64_t>(i));
  }
  return std::nullopt;
}

const std::string& py_job_status_texts() {
  static const std::string joined = [] {
    std::string out;
    // The separator is empty only while nothing has been written, so "a" and "b" join to "a, b"
    // with no comma at either end.
    for (const std::string& text : status_texts()) out += (out.empty() ? "" : ", ") + text;
    return out;
  }();
  return joined;
}

// Takes the job by value so that a caller can move it in; a failure to create the object comes
// back as the PyResult's error.
PyResult<PyRef> py_job_object(Job job) {
  return PyClass<PyJob>::create(PyJob{std::move(job)});
}

namespace {

// The member pointer is a template argument, so each field gets a plain function of its own whose
// address getter can take at compile time. The member's type selects the into_py conversion, which
// is how an empty optional reads as None.
template <auto Member>
PyResult<PyRef> job_field(const PyJob& p) {
  return into_py(p.job.*Member);
}

}  // namespace

std::span<const PyGetSetDef> ClassInfo<PyJob>::intrinsic() {
  // Static because the returned span only points at the entries, which must outlive the call. The
  // span carries their count, so the array has no null entry at its end.
  static const PyGetSetDef items[] = {
      getter<PyJob, &job_field<&Job::id>>("id", "The job's id, a UUID text."),
      getter<PyJob, &job_field<&Job::queue>>("queue", "The queue the job waits on."),
      getter<PyJob, &job_field<&Job::task_name>>("task_name", "The name of the task the job calls."),
      getter<PyJob, &job_field<&Job::priority>>(
          "priority", "The job's priority; of the due jobs of a queue, a higher priority starts first."),
      getter<PyJob, &job_field<&Job::retry_count>>(
          "retry_count", "Attempts that failed and were retried so far (0 on the first attempt)."),
      getter<PyJob, &job_field<&Job::max_retries>>("max_retries",
                                                   "Retries the job may have before it is dead-lettered."),
      getter<PyJob, &job_field<&Job::created_at>>("created_at",
                                                  "When the job was enqueued, in milliseconds since the Unix epoch."),
      getter<PyJob, &job_field<&Job::scheduled_at>>("scheduled_at",
                                                    "When the job becomes due, in milliseconds since the Unix epoch."),
      getter<PyJob, &job_field<&Job::started_at>>(
          "started_at", "When its latest attempt started, in milliseconds since the Unix epoch, or `None`."),
      getter<PyJob, &job_field<&Job::completed_at>>(
          "completed_at", "When the job finished, in milliseconds since the Unix epoch, or `None`."),
      getter<PyJob, &job_field<&Job::error>>(
          "error", "The error text of its latest failed attempt (the traceback for a Python task), or `None`."),
      getter<PyJob, &job_field<&Job::timeout_ms>>("timeout_ms", "How long one attempt may run, in milliseconds."),
      getter<PyJob, &job_field<&Job::unique_key>>("unique_key",
                                                  "The key that keeps one live job per value, or `None`."),
      getter<PyJob, &job_field<&Job::progress>>("progress",
                                                "The progress the task last reported, 0 to 100, or `None`."),
      getter<PyJob, &job_field<&Job::metadata>>("metadata", "The job's metadata as a JSON text, or `None`."),
      getter<PyJob, &job_field<&Job::notes>>(
          "notes",
          "Pre-encoded canonical JSON for structured notes (\xe2\x89\xa4 15 fields).\n"
          "Python wraps this with `json.loads` via `JobResult.notes`."),
      getter<PyJob, &job_field<&Job::namespace_>>("namespace", "The namespace the job belongs to, or `None`."),
      getter<PyJob, &job_field<&Job::enqueued_by>>(
          "enqueued_by",
          "Public id of the token that submitted the job through a server door;\n"
          "`None` for an in-process enqueue."),
  };
  return items;
}

namespace {

// Not a job_field: the member is an enum, and going through the text table gives Python a word,
// with "pending" for an unknown code.
PyResult<PyRef> status(const PyJob& p) {
  return into_py(py_job_status_text(p.job.status));
}

// Values are printed without quotes, as in PyJob(id=7, task=send, status=pending, priority=0).
PyResult<std::string> job_repr(const PyJob& p) {
  return fmt::format("PyJob(id={}, task={}, status={}, priority={})", p.job.id, p.job.task_name,
                     py_job_status_text(p.job.status), p.job.priority);
}

// The serialized members appear under names ending in _bytes, since they are handed over still
// encoded and the reader has to decode them.
const PyGetSetDef job_getsets[] = {
    getter<PyJob, &status>("status", "The job's status: pending, running, complete, failed, dead or cancelled."),
    getter<PyJob, &job_field<&Job::payload>>("payload_bytes",
                                             "The serialized ``(args, kwargs)`` payload that was enqueued for this\n"
                                             "job. Use the queue's per-task serializer to decode."),
    getter<PyJob, &job_field<&Job::result>>("result_bytes",
                                            "The serialized return value of a completed job (decode it with the\n"
                                            "queue's per-task serializer), or `None`."),
};
MethodBlock job_block{.ordinal = 1, .getsets = job_getsets, .repr = repr<PyJob, &job_repr>()};
// Nothing refers to this object by name; constructing it at program start is what adds the block.
// It must stay below job_block, as statics in one source file are initialized from top to bottom.
const BlockRegistration job_registration{PyClass<PyJob>::registry, job_block};

}  // namespace

}  // namespace tarvok::py

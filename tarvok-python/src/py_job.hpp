#pragma once
// PyJob: a detached, read-only snapshot of one job as a queue method returned it. Python sees 21
// of the job's fields; cancel_requested, expires_at, result_ttl_ms, has_deps and debounce_key stay
// behind.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binding/class.hpp"
#include "binding/convert.hpp"
#include "job/job.hpp"

namespace tarvok::py {

struct PyJob {
  Job job;
};

// The status as Python shows it (the engine's name in lower case); "pending" also for a number
// outside the known ones.
const std::string& py_job_status_text(JobStatus status);
// The status Python names `text`, or none.
std::optional<JobStatus> py_job_status_from_text(std::string_view text);
// Every status text Python knows, in status order, joined by ", ".
const std::string& py_job_status_texts();

// A new PyJob object for `job`.
PyResult<PyRef> py_job_object(Job job);

template <>
struct ClassInfo<PyJob> {
  static constexpr const char* name = "PyJob";
  static constexpr const char* module = "_tarvok";
  static constexpr const char* doc =
      "Python-visible handle to a queued job.\n\n"
      "A copy of the job as it was read (by enqueue, enqueue_batch or get_job); it does not follow\n"
      "later changes: call get_job again for the current state. Times are milliseconds since the\n"
      "Unix epoch.";
  static std::span<const PyGetSetDef> intrinsic();
};

}  // namespace tarvok::py

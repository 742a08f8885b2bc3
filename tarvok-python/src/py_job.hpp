#pragma once
// PyJob: a detached, read-only snapshot of one job as a queue method returned it. It keeps 21 of
// the job's fields; cancel_requested, expires_at, result_ttl_ms, has_deps and debounce_key stay
// behind.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "binding/class.hpp"
#include "binding/convert.hpp"
#include "job/job.hpp"

namespace tarvok::py {

struct PyJob {
  std::string id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  JobStatus status = JobStatus::Pending;
  std::int32_t priority = 0;
  std::int64_t created_at = 0;
  std::int64_t scheduled_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::optional<Bytes> result;
  std::optional<std::string> error;
  std::int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> namespace_;
  std::optional<std::string> enqueued_by;

  static PyJob from_job(Job job);
};

// The status as Python shows it; "pending" also for a number outside the known ones.
const char* py_job_status_text(JobStatus status);

// A new PyJob object for `job`.
PyResult<PyRef> py_job_object(Job job);

template <>
struct ClassInfo<PyJob> {
  static constexpr const char* name = "PyJob";
  static constexpr const char* module = nullptr;
  static constexpr const char* doc = "Python-visible handle to a queued job.";
  static std::span<const PyGetSetDef> intrinsic();
};

}  // namespace tarvok::py

#pragma once
// Job: the record the whole engine moves, and JobStatus, its state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tarvok {

// SQL rows store the code, JSON documents the name ("Complete", not "Completed").
enum class JobStatus : std::uint8_t { Pending = 0, Running = 1, Complete = 2, Failed = 3, Dead = 4, Cancelled = 5 };

std::int32_t job_status_code(JobStatus s);
std::optional<JobStatus> job_status_from_code(std::int64_t code);
std::string_view job_status_name(JobStatus s);
std::optional<JobStatus> job_status_from_name(std::string_view name);

json::Status read_json(json::Reader& r, JobStatus& out);
void write_json(json::Writer& w, JobStatus s);

// Fields in their declaration order, which is also the order of the JSON members and of the
// positional array form.
struct Job {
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
  std::optional<std::string> metadata;  // caller metadata as JSON text, never parsed here
  std::optional<std::string> notes;     // pre-encoded canonical JSON text
  bool cancel_requested = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;  // "namespace" in JSON and SQL; absent = the default namespace
  bool has_deps = false;
  std::optional<std::string> debounce_key;
  std::optional<std::string> enqueued_by;

  friend bool operator==(const Job&, const Job&) = default;
};

// The compact JSON document: all 26 members in field order, absent values as null.
std::string encode_job_json(const Job& job);
// One Job from a JSON document (object or positional array form); no partial record on failure.
json::JsonResult<Job> decode_job(std::string_view text);
// A deep copy sharing nothing with `job`.
Job clone_job(const Job& job);

}  // namespace tarvok

#pragma once
// New job records, built by the same rules on every backend, and the origin a job carries through
// dead-lettering and re-enqueueing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/job.hpp"
#include "json/value.hpp"

namespace tarvok {

// The input of one enqueue, consumed by new_job_from_request.
struct EnqueueRequest {
  // The id to store the job under, chosen by the engine (workflow submission names its nodes' jobs
  // before enqueueing them); absent = a fresh UUIDv7. Never taken from a queue API caller.
  std::optional<std::string> job_id;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::string queue;
  std::string task_name;
  Bytes payload;
  std::vector<std::string> depends_on;  // not part of the job; copy it before the call to write edges
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;  // JSON object text
  std::optional<std::string> notes;
  std::optional<std::string> namespace_;  // absent = the default namespace
  std::optional<std::string> debounce_key;
  std::optional<std::string> enqueued_by;
  std::int64_t scheduled_at = 0;  // absolute due time (now + delay), computed by the caller
  std::int64_t timeout_ms = 0;
  std::int32_t priority = 0;  // not clamped here
  std::int32_t max_retries = 0;
};

// A pending job with the request's job_id, else a fresh UUIDv7 id, and created_at = now_ms (read
// before the id is drawn; no id is drawn when one is given); has_deps is true exactly when the request depends on other
// jobs. Never fails.
Job new_job_from_request(EnqueueRequest request);

// The same, with the clock and the id source given (tests, and callers that hold their own).
template <class Clock, class NewId>
Job new_job_from_request(EnqueueRequest request, Clock&& clock, NewId&& new_id);

// The key under which a job re-enqueued from the dead-letter queue records the job it descends from.
inline constexpr std::string_view kOriginJobIdKey = "__origin_job_id";

// The job this job descends from: a non-empty string "__origin_job_id" of its metadata object,
// else (no metadata, not JSON, not an object, member absent, not a string, empty) its own id.
std::string origin_job_id_from_metadata(const Job& job);

// Records the origin in `metadata` as "__origin_job_id", replacing any earlier value: `explicit_id`
// when given and not empty, else the non-empty string already there, else `fallback`. Once an
// origin is recorded it is carried unchanged along the whole retry chain.
void resolve_origin_job_id(json::Object& metadata, const std::optional<std::string>& explicit_id,
                           std::string_view fallback);

template <class Clock, class NewId>
Job new_job_from_request(EnqueueRequest request, Clock&& clock, NewId&& new_id) {
  Job job;
  job.created_at = clock();
  job.id = request.job_id ? std::move(*request.job_id) : new_id();
  job.queue = std::move(request.queue);
  job.task_name = std::move(request.task_name);
  job.payload = std::move(request.payload);
  job.status = JobStatus::Pending;
  job.priority = request.priority;
  job.scheduled_at = request.scheduled_at;
  job.retry_count = 0;
  job.max_retries = request.max_retries;
  job.timeout_ms = request.timeout_ms;
  job.unique_key = std::move(request.unique_key);
  job.metadata = std::move(request.metadata);
  job.notes = std::move(request.notes);
  job.cancel_requested = false;
  job.expires_at = request.expires_at;
  job.result_ttl_ms = request.result_ttl_ms;
  job.namespace_ = std::move(request.namespace_);
  job.has_deps = !request.depends_on.empty();
  job.debounce_key = std::move(request.debounce_key);
  job.enqueued_by = std::move(request.enqueued_by);
  return job;
}

}  // namespace tarvok

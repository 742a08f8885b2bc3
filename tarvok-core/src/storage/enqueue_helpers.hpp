#pragma once
// Small pure helpers every backend's enqueue and row writers share: the debounce options with
// their validation, and the topic origin a fan-out job carries in its notes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/job_error.hpp"
#include "job/new_job.hpp"

namespace tarvok {

// The debounce arguments of one enqueue; the key itself is the request's debounce_key.
struct DebounceOptions {
  std::int64_t window_ms = 0;
  std::int64_t max_wait_ms = 0;
  bool replace_payload = false;
  // The target queue's cap of Pending jobs, applied only when the call adds a pending row rather
  // than sliding an open window; absent means uncapped.
  std::optional<std::int64_t> max_pending;
};

// The debounce key, or the first config error: empty key, non-positive window, a max wait below
// the window, a negative max_pending. Called before any storage work.
Result<std::string> validate_debounce_options(const EnqueueRequest& request, const DebounceOptions& options);

// The topic and subscription a job made by topic fan-out carries in its notes; stored in the
// topic and subscription_name columns of the rows written for it.
struct TopicOrigin {
  std::string topic;
  std::string subscription;

  friend bool operator==(const TopicOrigin&, const TopicOrigin&) = default;
};

// The string members "topic" and "subscription" of a notes JSON object; none for absent notes,
// invalid JSON, a non-object, or either member missing or not a string. Never fails.
std::optional<TopicOrigin> topic_origin_from_notes(const std::optional<std::string>& notes);

// Refuses a shed job without an error (its dead-letter reason) before anything is written:
// StepUnavailable "shed job {} carries no dead-letter reason".
Result<void> check_shed_reasons(const std::vector<Job>& jobs);

// What a retry of a dead-letter entry enqueues, on every backend: the entry's job fields, the
// retry metadata (dead_letter_retry_metadata), due `now`. `Entry` is a backend's dead-letter
// record with the members of DeadJobEntry.
template <class Entry>
EnqueueRequest dead_letter_retry_request(const Entry& entry, std::int64_t now) {
  EnqueueRequest request;
  request.queue = entry.queue;
  request.task_name = entry.task_name;
  request.payload = entry.payload;
  request.priority = entry.priority;
  request.max_retries = entry.max_retries;
  request.timeout_ms = entry.timeout_ms;
  request.result_ttl_ms = entry.result_ttl_ms;
  request.namespace_ = entry.namespace_;
  request.notes = entry.notes;
  request.enqueued_by = entry.enqueued_by;
  request.metadata = dead_letter_retry_metadata(entry.job_metadata, entry.metadata, entry.dlq_retry_count,
                                                entry.origin_job_id, entry.original_job_id);
  request.scheduled_at = now;
  return request;
}

}  // namespace tarvok

#pragma once
// JobError (one failed attempt) and DeadJobEntry (one dead-letter entry) with their JSON documents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "job/job.hpp"
#include "json/json_error.hpp"
#include "json/writer.hpp"

namespace tarvok {

struct JobError {
  std::string id;
  std::string job_id;
  std::int32_t attempt = 0;
  std::string error;
  std::int64_t failed_at = 0;

  friend bool operator==(const JobError&, const JobError&) = default;
};

// The job's fields at the moment it left the live queue, and the dead-letter bookkeeping.
struct DeadJobEntry {
  std::string id;  // the entry's own id, not the job's
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  std::optional<std::string> error;
  std::int32_t retry_count = 0;
  std::int64_t failed_at = 0;
  // The job's metadata, or for a shed job the marker {"shed":"quota"}, {"shed":"rate_limit"} or
  // {"codel":true}; the job's own metadata then moves to `job_metadata`.
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int32_t priority = 0;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;  // "namespace"; absent = the default namespace
  std::int32_t dlq_retry_count = 0;       // from the job's `__dlq_retry_count`
  bool shed = false;
  std::optional<std::string> origin_job_id;  // from the job's `__origin_job_id`
  std::optional<std::string> job_metadata;
  std::optional<std::string> enqueued_by;

  friend bool operator==(const DeadJobEntry&, const DeadJobEntry&) = default;
};

std::string encode_job_error_json(const JobError& e);
json::JsonResult<JobError> decode_job_error(std::string_view text);

std::string encode_dead_job_entry_json(const DeadJobEntry& e);
// `dlq_retry_count` and `shed` default only when their keys are missing; null is refused.
json::JsonResult<DeadJobEntry> decode_dead_job_entry(std::string_view text);

// The integer member `__dlq_retry_count` of the metadata object; 0 for absent or unparsable
// metadata, a non-object, a missing or non-integer member, or one outside 0..2147483647.
std::int32_t dlq_retry_count_from_metadata(const std::optional<std::string>& metadata);

// The dead-letter entry of `job`, by the one rule of every backend: `id` is the entry's new id,
// `reason` goes to error. With a replacement document the document is the metadata and the job's
// own metadata moves to job_metadata; without one the job's metadata stays and job_metadata is
// absent. The origin id comes from the job's metadata (origin_job_id_from_metadata: the job's own
// id when none is recorded).
// The metadata text of a job re-enqueued from a dead letter: `job_metadata` (else `metadata`) as an
// object (an empty one when absent or not a JSON object), with "__dlq_retry_count" = the entry's
// count + 1 (saturating) and "__origin_job_id" = the lineage's first job (`origin_job_id`, else
// the one recorded, else `original_job_id`), members in key order.
std::string dead_letter_retry_metadata(const std::optional<std::string>& job_metadata,
                                       const std::optional<std::string>& metadata, std::int32_t dlq_retry_count,
                                       const std::optional<std::string>& origin_job_id,
                                       std::string_view original_job_id);

DeadJobEntry dead_job_entry_from_job(const Job& job, std::string id, std::string reason,
                                     const std::optional<std::string>& replacement_metadata, bool shed,
                                     std::int64_t failed_at);

}  // namespace tarvok

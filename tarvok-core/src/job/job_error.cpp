#include "job/job_error.hpp"

#include "json/record.hpp"

namespace tarvok {

namespace {

using json::field;
using json::Presence;

constexpr auto kJobErrorRecord = json::record<JobError>(
    "JobError", field("id", &JobError::id), field("job_id", &JobError::job_id), field("attempt", &JobError::attempt),
    field("error", &JobError::error), field("failed_at", &JobError::failed_at));

// In the array form `notes` and everything after `result_ttl_ms` may be left off; the later
// fields read with their defaults when missing, so older documents still read.
constexpr auto kDeadJobEntryRecord = json::record<DeadJobEntry>(
    "DeadJobEntry", field("id", &DeadJobEntry::id), field("original_job_id", &DeadJobEntry::original_job_id),
    field("queue", &DeadJobEntry::queue), field("task_name", &DeadJobEntry::task_name),
    field("payload", &DeadJobEntry::payload), field("error", &DeadJobEntry::error),
    field("retry_count", &DeadJobEntry::retry_count), field("failed_at", &DeadJobEntry::failed_at),
    field("metadata", &DeadJobEntry::metadata), field("notes", &DeadJobEntry::notes, Presence::Defaulted),
    field("priority", &DeadJobEntry::priority), field("max_retries", &DeadJobEntry::max_retries),
    field("timeout_ms", &DeadJobEntry::timeout_ms), field("result_ttl_ms", &DeadJobEntry::result_ttl_ms),
    field("namespace", &DeadJobEntry::namespace_, Presence::Defaulted),
    field("dlq_retry_count", &DeadJobEntry::dlq_retry_count, Presence::Defaulted),
    field("shed", &DeadJobEntry::shed, Presence::Defaulted),
    field("origin_job_id", &DeadJobEntry::origin_job_id, Presence::Defaulted),
    field("job_metadata", &DeadJobEntry::job_metadata, Presence::Defaulted),
    field("enqueued_by", &DeadJobEntry::enqueued_by, Presence::Defaulted));

static_assert(decltype(kDeadJobEntryRecord)::kSize == 20);

}  // namespace

std::string encode_job_error_json(const JobError& e) {
  return json::encode_record(kJobErrorRecord, e);
}

json::JsonResult<JobError> decode_job_error(std::string_view text) {
  return json::decode_record(kJobErrorRecord, text);
}

std::string encode_dead_job_entry_json(const DeadJobEntry& e) {
  return json::encode_record(kDeadJobEntryRecord, e);
}

json::JsonResult<DeadJobEntry> decode_dead_job_entry(std::string_view text) {
  return json::decode_record(kDeadJobEntryRecord, text);
}

}  // namespace tarvok

/*
 * Encodes and decodes failed attempts and dead-letter entries as JSON, builds an entry from a job,
 * and prepares the metadata for enqueuing it again. The retry count makes a round trip through
 * that metadata: dead_letter_retry_metadata writes it as __dlq_retry_count, and
 * dead_job_entry_from_job reads it back through dlq_retry_count_from_metadata if the new job dies
 * too. An entry with count 0 thus yields metadata with 1, and the next entry starts with 1.
 */
#include "job/job_error.hpp"

#include <limits>
#include <utility>

#include "job/new_job.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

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

std::int32_t dlq_retry_count_from_metadata(const std::optional<std::string>& metadata) {
  if (!metadata) return 0;
  auto value = json::parse_value(*metadata);
  // Text that fails to parse and valid JSON that is not an object, such as [1], both end in 0, so
  // unreadable metadata does not stop an entry from being built.
  if (!value || !value->is_object()) return 0;
  const json::Value* member = value->find("__dlq_retry_count");
  if (!member) return 0;
  // A count that is no 32-bit count at all (negative, or beyond its range) is unreadable: 0.
  auto n = member->as_i64();
  // The bounds are checked before narrowing to 32 bits, and a value outside them becomes 0 rather
  // than the nearest bound: 2147483647 is kept, 2147483648 gives 0.
  return n && *n >= 0 && *n <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(*n) : 0;
}

DeadJobEntry dead_job_entry_from_job(const Job& job, std::string id, std::string reason,
                                     const std::optional<std::string>& replacement_metadata, bool shed,
                                     std::int64_t failed_at) {
  DeadJobEntry e;
  e.id = std::move(id);
  e.original_job_id = job.id;
  e.queue = job.queue;
  e.task_name = job.task_name;
  e.payload = job.payload;
  e.error = std::move(reason);
  e.retry_count = job.retry_count;
  e.failed_at = failed_at;
  // With the replacement {"shed":"quota"} and job metadata {"a":1}, this field holds the marker
  // and job_metadata below holds {"a":1}.
  e.metadata = replacement_metadata ? replacement_metadata : job.metadata;
  e.notes = job.notes;
  e.priority = job.priority;
  e.max_retries = job.max_retries;
  e.timeout_ms = job.timeout_ms;
  e.result_ttl_ms = job.result_ttl_ms;
  e.namespace_ = job.namespace_;
  // Read from the job's own metadata and not from e.metadata, which may by now hold the
  // replacement and would lose the count.
  e.dlq_retry_count = dlq_retry_count_from_metadata(job.metadata);
  e.shed = shed;
  e.origin_job_id = origin_job_id_from_metadata(job);
  if (replacement_metadata) e.job_metadata = job.metadata;
  e.enqueued_by = job.enqueued_by;
  return e;
}

std::string dead_letter_retry_metadata(const std::optional<std::string>& job_metadata,
                                       const std::optional<std::string>& metadata, std::int32_t dlq_retry_count,
                                       const std::optional<std::string>& origin_job_id,
                                       std::string_view original_job_id) {
  // A present job_metadata wins even if it turns out not to be a JSON object; there is then no
  // second try with metadata, and the result starts from an empty object.
  const auto& source = job_metadata ? job_metadata : metadata;
  json::Object object;
  if (source) {
    if (auto parsed = json::parse_value(*source); parsed && parsed->is_object()) object = *parsed->as_object();
  }
  // A stored count below 0 reads as 0; the next count saturates.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::int32_t stored = dlq_retry_count < 0 ? 0 : dlq_retry_count;
  // Compared before adding because signed overflow is undefined: 2 becomes 3, -4 counts as 0 and
  // becomes 1, and 2147483647 stays.
  const std::int32_t next = stored < kMax ? stored + 1 : kMax;
  object.set("__dlq_retry_count", json::Value(static_cast<std::int64_t>(next)));
  // The object still carries the members copied from the source, so an origin recorded there is
  // available when origin_job_id is absent.
  resolve_origin_job_id(object, origin_job_id, original_job_id);
  return json::to_json(json::Value(std::move(object)));
}

}  // namespace tarvok

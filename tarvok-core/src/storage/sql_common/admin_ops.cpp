#include "storage/sql_common/admin_ops.hpp"

#include <limits>

#include "json/value.hpp"

namespace tarvok {

std::string dead_letter_retry_metadata(const sql::DeadLetterRow& entry) {
  const auto& source = entry.job_metadata ? entry.job_metadata : entry.metadata;
  json::Object object;
  if (source) {
    if (auto parsed = json::parse_value(*source); parsed && parsed->is_object()) object = *parsed->as_object();
  }
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::int32_t stored = entry.dlq_retry_count < 0 ? 0 : entry.dlq_retry_count;
  const std::int32_t next = stored < kMax ? stored + 1 : kMax;
  object.set("__dlq_retry_count", json::Value(static_cast<std::int64_t>(next)));
  resolve_origin_job_id(object, entry.origin_job_id, entry.original_job_id);
  return json::to_json(json::Value(std::move(object)));
}

Job dead_letter_retry_job(const sql::DeadLetterRow& entry, std::int64_t now) {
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
  request.metadata = dead_letter_retry_metadata(entry);
  request.scheduled_at = now;
  return new_job_from_request(std::move(request));
}

}  // namespace tarvok

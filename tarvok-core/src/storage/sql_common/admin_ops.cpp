#include "storage/sql_common/admin_ops.hpp"

#include <limits>

#include "job/job_error.hpp"
#include "json/value.hpp"

namespace tarvok {

std::string dead_letter_retry_metadata(const sql::DeadLetterRow& entry) {
  return dead_letter_retry_metadata(entry.job_metadata, entry.metadata, entry.dlq_retry_count, entry.origin_job_id,
                                    entry.original_job_id);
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

/*
 * Converts dead-letter listing rows into DeadJobEntry records field by field, one entry per row in
 * the same order; no rows give an empty vector.
 */
#include "storage/sql_common/dead_letter_rows.hpp"

#include <utility>

namespace tarvok {

// Taken by value because the loop empties each row through std::move: a caller that moves its
// vector in saves the copies, one that passes an lvalue keeps its rows intact.
std::vector<DeadJobEntry> dead_rows_to_entries(std::vector<sql::DeadLetterListEntry> rows) {
  std::vector<DeadJobEntry> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // A field not assigned below keeps its initial value, so a column added to the listing must
    // also be carried over here.
    DeadJobEntry e;
    e.id = std::move(row.id);
    e.original_job_id = std::move(row.original_job_id);
    e.queue = std::move(row.queue);
    e.task_name = std::move(row.task_name);
    e.error = std::move(row.error);
    e.retry_count = row.retry_count;
    e.failed_at = row.failed_at;
    e.metadata = std::move(row.metadata);
    e.notes = std::move(row.notes);
    e.priority = row.priority;
    e.max_retries = row.max_retries;
    e.timeout_ms = row.timeout_ms;
    e.result_ttl_ms = row.result_ttl_ms;
    e.namespace_ = std::move(row.namespace_);
    e.dlq_retry_count = row.dlq_retry_count;
    e.origin_job_id = std::move(row.origin_job_id);
    e.shed = row.shed;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tarvok

#pragma once
// The reads of the live `jobs` table that page through jobs and count them: the two listings
// (by offset, by keyset cursor), the capacity, dependency and status counts, the per-status
// statistics of the table, a queue and every queue, and the per-subscription counts of the topic
// backlog. None takes a row lock. The archive has twins of the listings and statistics; the list
// and statistics operations run both and combine the rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sql/statement.hpp"
#include "storage/sql/statements/job_filters.hpp"
#include "storage/topic_backlog.hpp"  // the rows of the subscription statistics

namespace tarvok::sql {

// ---- Listings (jobs_select_no_blobs; read with read_job_row_no_blobs) --------------------------
// The filters in their fixed order, ORDER BY created_at DESC, LIMIT ? OFFSET ? (both always).
Rendered list_jobs_live(SqlDialect dialect, const JobListFilter& filter, std::int64_t limit, std::int64_t offset);
// The filters, then the cursor when given; ORDER BY created_at DESC, id DESC, LIMIT ?.
Rendered list_jobs_after_live(SqlDialect dialect, const JobListFilter& filter, std::int64_t limit,
                              const std::optional<JobListCursor>& cursor);

// ---- Counts (one 64-bit COUNT(*)) --------------------------------------------------------------
// Pending jobs of one queue.
Rendered count_jobs_by_queue_status(SqlDialect dialect, std::string_view queue);
// Listed jobs still in `jobs` with a status other than Complete (the live half of a dependency
// gate).
Rendered count_jobs_in_ids_not_status(SqlDialect dialect, std::vector<std::string> ids);
// Jobs in one status, with the namespace filter: without a namespace only jobs without one count.
Rendered count_jobs_in_status(SqlDialect dialect, JobStatus status, const std::optional<std::string>& namespace_name);

// ---- Status statistics (grouped, no ordering) --------------------------------------------------
// Rows (status, count).
Rendered select_job_status_counts(SqlDialect dialect);
Rendered select_job_status_counts_in_namespace(SqlDialect dialect, std::string_view namespace_name);
Rendered select_job_status_counts_by_queue(SqlDialect dialect, std::string_view queue);
Rendered select_job_status_counts_by_queue_namespace(SqlDialect dialect, std::string_view queue,
                                                     std::string_view namespace_name);
// Rows (queue, status, count).
Rendered select_job_queue_status_counts(SqlDialect dialect);
Rendered select_job_queue_status_counts_in_namespace(SqlDialect dialect, std::string_view namespace_name);

// ---- Topic subscription statistics -------------------------------------------------------------
// Read with read_backlog_status_count_row and read_backlog_oldest_row, merged by
// merge_topic_backlog_rows (storage/topic_backlog.hpp).
// Rows (topic, subscription_name, status, count) of the Pending and Running subscription jobs.
Rendered select_topic_job_counts_by_subscription_status(SqlDialect dialect);
// Rows (topic, subscription_name, min(created_at)) of the Pending subscription jobs.
Rendered select_topic_job_oldest_by_subscription(SqlDialect dialect);

// ---- Rows --------------------------------------------------------------------------------------
// The status is the stored code as read; the statistics skip codes outside 0 to 5.
struct StatusCountRow {
  std::int32_t status = 0;
  std::int64_t count = 0;
};
struct QueueStatusCountRow {
  std::string queue;
  std::int32_t status = 0;
  std::int64_t count = 0;
};
template <class Reader>
Result<std::int64_t> read_count_column(Reader& r) {
  return r.int8();
}

template <class Reader>
Result<StatusCountRow> read_status_count_row(Reader& r) {
  StatusCountRow row;
  row.status = TRY(r.int4());
  row.count = TRY(r.int8());
  return row;
}

template <class Reader>
Result<QueueStatusCountRow> read_queue_status_count_row(Reader& r) {
  QueueStatusCountRow row;
  row.queue = TRY(r.text());
  row.status = TRY(r.int4());
  row.count = TRY(r.int8());
  return row;
}

}  // namespace tarvok::sql

#pragma once
// The statements of `archived_jobs`: the archive move's INSERT, the purge DELETE, the lookup by id,
// the archived halves of the job listings and statistics, the archived half of the dependency
// gate, and the retention, purge and row-quota selections with their dry-run counts. Rows are read
// back into `Job` with read_job_columns (job_row.hpp), `live` false.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/job.hpp"
#include "storage/sql/statement.hpp"
#include "storage/sql/statements/job_filters.hpp"

namespace tarvok::sql {

// ---- Writes ------------------------------------------------------------------------------------
// The 24 values of the archived row, taken from the job as the issuing operation left it (final
// status, completion time, result, error); has_deps and debounce_key are not carried. An absent
// optional field is an absent value.
InsertRow archived_jobs_insert_row(const Job& job);
Rendered insert_archived_jobs(SqlDialect dialect, const Job& job);
Rendered delete_archived_jobs_by_ids(SqlDialect dialect, std::vector<std::string> ids);

// ---- Pieces ------------------------------------------------------------------------------------
Sql archived_jobs_status_eq(std::int32_t status);
Sql archived_jobs_status_ne(std::int32_t status);
Sql archived_jobs_queue_eq(std::string_view queue);
Sql archived_jobs_task_name_eq(std::string_view task_name);
Sql archived_jobs_namespace_eq(std::string_view namespace_name);
Sql archived_jobs_namespace_is_null();
Sql archived_jobs_id_eq(std::string_view id);
Sql archived_jobs_id_lt(std::string_view id);
Sql archived_jobs_id_in_list(std::vector<std::string> ids);
Sql archived_jobs_created_at_ge(std::int64_t at);
Sql archived_jobs_created_at_le(std::int64_t at);
Sql archived_jobs_created_at_lt(std::int64_t at);
Sql archived_jobs_created_at_eq(std::int64_t at);
Sql archived_jobs_completed_at_lt(std::int64_t at);
Sql archived_jobs_completed_at_eq(std::int64_t at);
Sql archived_jobs_completed_at_is_not_null();
Sql archived_jobs_result_ttl_ms_is_null();
Sql archived_jobs_result_ttl_ms_is_not_null();

// created_at <= at AND (created_at < at OR (created_at = at AND id < id)): the rows after the
// cursor, newest first, the leading bound letting an index seek to the cursor; the time is bound
// three times, then the id.
Sql where_archived_created_before_cursor(std::int64_t at, std::string_view id);
// The same over completed_at, or created_at where completed_at is NULL.
Sql where_archived_finished_before_cursor(std::int64_t at, std::string_view id);
Sql where_archived_queue_namespace(std::string_view queue, std::string_view namespace_name);
Sql where_archived_status_completed_before(std::int32_t status, std::int64_t cutoff);
Sql where_archived_ttl_set();
Sql where_archived_ttl_expired(std::int64_t now);
Sql where_archived_no_ttl_before(std::int64_t cutoff);
Sql where_archived_in_ids_not_status(std::vector<std::string> ids, std::int32_t status);

Sql archived_jobs_created_at_desc();
Sql archived_jobs_completed_at_desc();
Sql group_archived_jobs_by_status();
Sql group_archived_jobs_by_queue_status();
Sql archived_jobs_select_status_count();        // status, count(id)
Sql archived_jobs_select_queue_status_count();  // queue, status, count(id)
Sql archived_jobs_select_id();

// ---- Lookup ------------------------------------------------------------------------------------
// The whole row (24 columns) of one archived job, LIMIT 1; no namespace condition.
Rendered select_archived_job_by_id(SqlDialect dialect, std::string_view id);

// ---- Statistics: (status, count) rows, or (queue, status, count) ------------------------------
Rendered select_archived_status_counts(SqlDialect dialect);
Rendered select_archived_status_counts_in_namespace(SqlDialect dialect, std::string_view namespace_name);
Rendered select_archived_status_counts_by_queue(SqlDialect dialect, std::string_view queue);
Rendered select_archived_status_counts_by_queue_namespace(SqlDialect dialect, std::string_view queue,
                                                          std::string_view namespace_name);
Rendered select_archived_queue_status_counts(SqlDialect dialect);
Rendered select_archived_queue_status_counts_in_namespace(SqlDialect dialect, std::string_view namespace_name);

// ---- Dependency gate ---------------------------------------------------------------------------
// COUNT(*) of the listed ids archived with a status other than `status` (the gate passes 2).
Rendered count_archived_in_ids_not_status(SqlDialect dialect, std::vector<std::string> ids, std::int32_t status);

// ---- Listings (22 columns, no payload or result) -----------------------------------------------
// The archived half of list_jobs / list_jobs_filtered: the filters in field order, newest created
// first, LIMIT and OFFSET always written.
Rendered select_archived_jobs_page(SqlDialect dialect, const JobListFilter& filters, std::int64_t limit,
                                   std::int64_t offset);
// The archived half of list_jobs_after / list_jobs_filtered_after: the filters, then the cursor
// over (created_at, id), newest first, LIMIT only.
Rendered select_archived_jobs_after(SqlDialect dialect, const JobListFilter& filters,
                                    const std::optional<JobListCursor>& cursor, std::int64_t limit);
// list_archived: the namespace when given (every namespace otherwise), newest completed first.
Rendered select_archived_listing(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                 std::int64_t limit, std::int64_t offset);
// list_archived_after: as above, then the cursor over (COALESCE(completed_at, created_at), id),
// ordered by that same key, LIMIT only. The cursor's time is that key of the previous page's last row.
Rendered select_archived_listing_after(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                       const std::optional<JobListCursor>& cursor, std::int64_t limit);

// ---- Retention, purge and quota selections (ids; the batches pass limit 500) -------------------
// Rows without their own time to live that completed before `cutoff` (now minus the window).
Rendered select_archived_ids_no_ttl_before(SqlDialect dialect, std::int64_t cutoff, std::int64_t limit);
// Rows whose completed_at + result_ttl_ms lies before `now`.
Rendered select_archived_ids_ttl_expired(SqlDialect dialect, std::int64_t now, std::int64_t limit);
// Rows of `status` (purge_completed passes 2) that completed before `cutoff`, TTL or not.
Rendered select_archived_ids_by_status_before(SqlDialect dialect, std::int32_t status, std::int64_t cutoff,
                                              std::int64_t limit);
Rendered count_archived_no_ttl_before(SqlDialect dialect, std::int64_t cutoff);
Rendered count_archived_ttl_expired(SqlDialect dialect, std::int64_t now);
// The oldest rows of a namespace (rows without one when none is given), by completed_at then id.
Rendered select_archived_ids_oldest(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                    std::int64_t limit);
Rendered count_archived_in_namespace(SqlDialect dialect, const std::optional<std::string>& namespace_name);

}  // namespace tarvok::sql

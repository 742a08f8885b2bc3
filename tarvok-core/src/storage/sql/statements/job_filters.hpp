#pragma once
// The filter pieces of the live `jobs` table: comparisons over one column, the compounds the
// claim, lookup, listing and update statements share, the keyset predicate of the cursor
// listings, and the extenders that add one condition to a condition assembled at run time.
//
// Every piece carries its own parentheses; compounds nest their ANDs from the left, so
// where_jobs_queue_status renders ((jobs.queue = ?) AND (jobs.status = ?)). An extender turns the
// condition so far into (C AND F), or gives F alone when there is none yet:
//
//   std::optional<Sql> c;
//   if (status) c = and_jobs_status_eq(std::move(c), *status);
//   if (queue) c = and_jobs_queue_eq(std::move(c), *queue);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/job.hpp"
#include "storage/sql/sql.hpp"

namespace tarvok::sql {

// The optional filters of a job listing, applied in this order when given. The two search texts
// are matched as LIKE '%text%', unescaped, so % and _ in them are wildcards. Both created bounds
// are inclusive. Without a namespace the listing shows every namespace and jobs without one.
struct JobListFilter {
  std::optional<std::int32_t> status;  // a JobStatus code
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;
  std::optional<std::string> error_like;
  std::optional<std::int64_t> created_after;
  std::optional<std::int64_t> created_before;
  std::optional<std::string> namespace_;
};

// The last job of a keyset page; the next page holds the jobs strictly after it in the order
// created_at DESC, id DESC.
struct JobListCursor {
  std::int64_t created_at = 0;
  std::string id;
};

// The listing filters over `jobs` as one condition (none when no filter is given), the cursor last.
std::optional<Sql> jobs_list_condition(const JobListFilter& filter, const JobListCursor* cursor = nullptr);

// ---- Comparisons over one column ---------------------------------------------------------------
// Statuses are bound as their 32-bit codes; the code form takes any code a caller filters by.
Sql jobs_id_eq(std::string_view id);
Sql jobs_id_lt(std::string_view id);
Sql jobs_queue_eq(std::string_view queue);
Sql jobs_status_eq(std::int32_t code);
Sql jobs_status_eq(JobStatus status);
Sql jobs_status_ne(JobStatus status);
Sql jobs_namespace_eq(std::string_view namespace_name);
Sql jobs_task_name_eq(std::string_view task_name);
Sql jobs_unique_key_eq(std::string_view unique_key);
Sql jobs_debounce_key_eq(std::string_view debounce_key);
Sql jobs_created_at_eq(std::int64_t at);
Sql jobs_created_at_lt(std::int64_t at);
Sql jobs_created_at_le(std::int64_t at);
Sql jobs_created_at_ge(std::int64_t at);
Sql jobs_scheduled_at_le(std::int64_t at);
Sql jobs_expires_at_lt(std::int64_t at);
// ((jobs.timeout_ms > 0) AND ((? - jobs.started_at) > jobs.timeout_ms)): the run has outlived its
// time-out at `now`. A time-out of 0 never expires, and no sum is formed that could overflow.
Sql jobs_run_outlived_timeout(std::int64_t now);

// ---- Compounds ---------------------------------------------------------------------------------
Sql where_jobs_queue_status(std::string_view queue, JobStatus status);
Sql where_jobs_claimable(std::string_view queue, JobStatus status, std::int64_t now);
Sql where_jobs_debounce_key_status(std::string_view debounce_key, JobStatus status);
Sql where_jobs_id_status(std::string_view id, JobStatus status);
Sql where_jobs_unique_key_active(std::string_view unique_key, std::vector<JobStatus> statuses);
Sql where_jobs_expired(JobStatus status, std::int64_t now);
Sql where_jobs_timed_out(JobStatus status, std::int64_t now);
Sql where_jobs_status_queue(JobStatus status, std::string_view queue);
Sql where_jobs_status_task_name(JobStatus status, std::string_view task_name);
Sql where_jobs_task_name_status(std::string_view task_name, JobStatus status);
Sql where_jobs_id_in_status(std::vector<std::string> ids, JobStatus status);
Sql where_jobs_queue_namespace(std::string_view queue, std::string_view namespace_name);
Sql where_jobs_id_in_status_not(std::vector<std::string> ids, JobStatus status);
Sql where_jobs_subscribed_status(JobStatus status);
Sql where_jobs_subscribed_status_in(std::vector<JobStatus> statuses);

// ---- Keyset predicate of the cursor listings ---------------------------------------------------
// (jobs.created_at = ?) AND (jobs.id < ?)
Sql where_jobs_created_at_eq_id_lt(std::int64_t created_at, std::string_view id);
// ((jobs.created_at <= ?) AND ((jobs.created_at < ?) OR ((jobs.created_at = ?) AND (jobs.id < ?)))):
// strictly after the cursor job in the order created_at DESC, id DESC, the leading bound letting an
// index seek to the cursor; created_at is bound three times, then the id.
Sql where_jobs_created_before_cursor(std::int64_t created_at, std::string_view id);

// ---- Extenders ---------------------------------------------------------------------------------
Sql and_jobs_status_eq(std::optional<Sql> filter, std::int32_t code);
Sql and_jobs_queue_eq(std::optional<Sql> filter, std::string_view queue);
Sql and_jobs_task_name_eq(std::optional<Sql> filter, std::string_view task_name);
Sql and_jobs_metadata_like(std::optional<Sql> filter, std::string_view pattern);
Sql and_jobs_error_like(std::optional<Sql> filter, std::string_view pattern);
Sql and_jobs_created_at_ge(std::optional<Sql> filter, std::int64_t at);
Sql and_jobs_created_at_le(std::optional<Sql> filter, std::int64_t at);
Sql and_jobs_namespace_eq(std::optional<Sql> filter, std::string_view namespace_name);
Sql and_jobs_namespace_is_null(std::optional<Sql> filter);
// The keyset predicate as the last condition: (C AND ((created_at < ?) OR (...))).
Sql and_jobs_created_at_keyset_before(std::optional<Sql> filter, std::int64_t created_at, std::string_view id);

// The namespace filter: namespace = ? with a namespace, namespace IS NULL without one.
Sql and_jobs_namespace_filter(std::optional<Sql> filter, const std::optional<std::string>& namespace_name);
// The optional namespace equality: namespace = ? with a namespace, the filter unchanged without.
std::optional<Sql> and_jobs_namespace_eq_if(std::optional<Sql> filter,
                                            const std::optional<std::string>& namespace_name);

}  // namespace tarvok::sql

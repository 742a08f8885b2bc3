/*
 * Builds each statement in two steps: a private helper puts projection, filter and grouping on a
 * Select, and the public function supplies what differs, such as the condition, ordering or page
 * bounds, and renders it for the dialect. Nothing here runs a statement or keeps state between
 * calls. The listings start from assembled_select_jobs(), the counts and statistics from a plain
 * Select on the table. A filter of nullopt adds no condition, so those statistics cover the whole
 * table.
 */
#include "storage/sql/statements/jobs_listing.hpp"

#include <utility>

#include "storage/sql/assembled_select.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace {

// Both paging styles build on this, so an offset page and a cursor page show the same columns
// under the same filters; a null cursor leaves only the filters.
Select listing(const JobListFilter& filter, const JobListCursor* cursor) {
  Select s = assembled_select_jobs();
  s.where(jobs_list_condition(filter, cursor)).columns(jobs_select_no_blobs());
  return s;
}

// Without GROUP BY the aggregate gives one row even when nothing matches, so the reader gets a 0
// and not an empty result.
Select count_star(std::optional<Sql> filter) {
  Select s(jobs::table);
  s.columns(select_count_star()).where(std::move(filter));
  return s;
}

// A status no job is in yields no row, so a missing status means zero: three Pending jobs and one
// Running job give two rows.
Select status_counts(std::optional<Sql> filter) {
  Select s(jobs::table);
  s.columns(jobs_select_status_count()).where(std::move(filter)).group_by(jobs::status);
  return s;
}

Select queue_status_counts(std::optional<Sql> filter) {
  Select s(jobs::table);
  s.columns(jobs_select_queue_status_count()).where(std::move(filter)).group_by(group_jobs_by_queue_status());
  return s;
}

}  // namespace

// The offset counts rows, not pages: limit 20 with offset 40 passes over the first 40 jobs and
// returns the 41st to the 60th.
Rendered list_jobs_live(SqlDialect dialect, const JobListFilter& filter, std::int64_t limit, std::int64_t offset) {
  Select s = listing(filter, nullptr);
  s.order_by(desc(jobs::created_at)).limit(limit).offset(offset);
  return s.render(dialect);
}

Rendered list_jobs_after_live(SqlDialect dialect, const JobListFilter& filter, std::int64_t limit,
                              const std::optional<JobListCursor>& cursor) {
  Select s = listing(filter, cursor ? &*cursor : nullptr);
  // The id breaks ties in created_at, so a page can end between two jobs of the same instant:
  // (1000, b) comes before (1000, a).
  s.order_by(order_jobs_by_created_at_id_desc()).limit(limit);
  return s.render(dialect);
}

Rendered count_jobs_by_queue_status(SqlDialect dialect, std::string_view queue) {
  return count_star(where_jobs_queue_status(queue, JobStatus::Pending)).render(dialect);
}

// Ids that are no longer in the table add nothing, just like Complete ones: one Running, one
// Complete and one absent id count as 1.
Rendered count_jobs_in_ids_not_status(SqlDialect dialect, std::vector<std::string> ids) {
  return count_star(where_jobs_id_in_status_not(std::move(ids), JobStatus::Complete)).render(dialect);
}

Rendered count_jobs_in_status(SqlDialect dialect, JobStatus status, const std::optional<std::string>& namespace_name) {
  return count_star(and_jobs_namespace_filter(jobs_status_eq(status), namespace_name)).render(dialect);
}

Rendered select_job_status_counts(SqlDialect dialect) {
  return status_counts(std::nullopt).render(dialect);
}
Rendered select_job_status_counts_in_namespace(SqlDialect dialect, std::string_view namespace_name) {
  return status_counts(jobs_namespace_eq(namespace_name)).render(dialect);
}
Rendered select_job_status_counts_by_queue(SqlDialect dialect, std::string_view queue) {
  return status_counts(jobs_queue_eq(queue)).render(dialect);
}
Rendered select_job_status_counts_by_queue_namespace(SqlDialect dialect, std::string_view queue,
                                                     std::string_view namespace_name) {
  return status_counts(where_jobs_queue_namespace(queue, namespace_name)).render(dialect);
}
Rendered select_job_queue_status_counts(SqlDialect dialect) {
  return queue_status_counts(std::nullopt).render(dialect);
}
Rendered select_job_queue_status_counts_in_namespace(SqlDialect dialect, std::string_view namespace_name) {
  return queue_status_counts(jobs_namespace_eq(namespace_name)).render(dialect);
}

// A subscription with both pending and running jobs gives two rows here, one per status.
Rendered select_topic_job_counts_by_subscription_status(SqlDialect dialect) {
  Select s(jobs::table);
  s.columns(jobs_select_topic_subscription_status_count())
      .where(where_jobs_subscribed_status_in({JobStatus::Pending, JobStatus::Running}))
      .group_by(group_jobs_by_topic_subscription_status());
  return s.render(dialect);
}

// Only Pending jobs set the minimum, so a subscription whose jobs are all Running has rows in the
// counts above but none here.
Rendered select_topic_job_oldest_by_subscription(SqlDialect dialect) {
  Select s(jobs::table);
  s.columns(jobs_select_topic_subscription_min_created())
      .where(where_jobs_subscribed_status(JobStatus::Pending))
      .group_by(group_jobs_by_topic_subscription());
  return s.render(dialect);
}

}  // namespace tarvok::sql

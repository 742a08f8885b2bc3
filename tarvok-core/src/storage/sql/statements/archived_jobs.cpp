/*
 * Builds the statements that insert, delete, look up, count and page through rows of the archived
 * jobs table, and those that pick ids for retention and quotas. Small functions give conditions on
 * single columns, the where_ functions combine them, private helpers prepare a Select with its
 * column list, and the public functions add filter, order and limits and render for the given
 * dialect. Nothing here runs a statement or keeps state; callers receive text and binds. A missing
 * namespace means all namespaces in the listings but only rows without one in the quota queries,
 * so the two scopings must not be swapped.
 */
#include "storage/sql/statements/archived_jobs.hpp"

#include <utility>

#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace aj = archived_jobs;

// ---- Writes ------------------------------------------------------------------------------------

InsertRow archived_jobs_insert_row(const Job& job) {
  // Optional fields go through the opt_ forms, so an absent started_at leaves the stored value to
  // the column's default instead of binding NULL. The same columns are added in the same order for
  // each job, absent or not, which is what rows sharing one multi-row INSERT need. The cancel flag
  // is bound as the integer 0 or 1, not as a boolean.
  InsertRow row;
  row.value(aj::id, text(job.id))
      .value(aj::queue, text(job.queue))
      .value(aj::task_name, text(job.task_name))
      .value(aj::payload, bytes(job.payload))
      .value(aj::status, int4(job_status_code(job.status)))
      .value(aj::priority, int4(job.priority))
      .value(aj::created_at, int8(job.created_at))
      .value(aj::scheduled_at, int8(job.scheduled_at))
      .value(aj::started_at, opt_int8(job.started_at))
      .value(aj::completed_at, opt_int8(job.completed_at))
      .value(aj::retry_count, int4(job.retry_count))
      .value(aj::max_retries, int4(job.max_retries))
      .value(aj::result, opt_bytes(job.result))
      .value(aj::error, opt_text(job.error))
      .value(aj::timeout_ms, int8(job.timeout_ms))
      .value(aj::unique_key, opt_text(job.unique_key))
      .value(aj::progress, opt_int4(job.progress))
      .value(aj::metadata, opt_text(job.metadata))
      .value(aj::notes, opt_text(job.notes))
      .value(aj::cancel_requested, int4(job.cancel_requested ? 1 : 0))
      .value(aj::expires_at, opt_int8(job.expires_at))
      .value(aj::result_ttl_ms, opt_int8(job.result_ttl_ms))
      .value(aj::namespace_, opt_text(job.namespace_))
      .value(aj::enqueued_by, opt_text(job.enqueued_by));
  return row;
}

Rendered insert_archived_jobs(SqlDialect dialect, const Job& job) {
  // Passing an InsertRow selects the other overload, so this form only adds the conversion from a
  // Job.
  return insert_archived_jobs(dialect, archived_jobs_insert_row(job));
}

Rendered delete_archived_jobs_by_ids(SqlDialect dialect, std::vector<std::string> ids) {
  // The id condition is added even for an empty list, so the DELETE never loses its WHERE; an
  // empty list matches no row.
  return Delete(aj::table).where(archived_jobs_id_in_list(std::move(ids))).render(dialect);
}

// ---- Pieces ------------------------------------------------------------------------------------

Sql archived_jobs_status_eq(std::int32_t status) {
  // Takes the integer code as stored, the same one job_status_code gives when the row is written.
  return eq(aj::status, int4(status));
}
Sql archived_jobs_status_ne(std::int32_t status) {
  return ne(aj::status, int4(status));
}
Sql archived_jobs_queue_eq(std::string_view queue) {
  return eq(aj::queue, text(queue));
}
Sql archived_jobs_task_name_eq(std::string_view task_name) {
  return eq(aj::task_name, text(task_name));
}
Sql archived_jobs_namespace_eq(std::string_view namespace_name) {
  return eq(aj::namespace_, text(namespace_name));
}
Sql archived_jobs_namespace_is_null() {
  // Rows without a namespace need this test, since an equality with a bound value is never true
  // for NULL.
  return is_null(aj::namespace_);
}
Sql archived_jobs_id_eq(std::string_view id) {
  return eq(aj::id, text(id));
}
Sql archived_jobs_id_lt(std::string_view id) {
  return lt(aj::id, text(id));
}
Sql archived_jobs_id_in_list(std::vector<std::string> ids) {
  return in_texts(aj::id, std::move(ids));
}
Sql archived_jobs_created_at_ge(std::int64_t at) {
  // This bound and the le one below include the given time, while the lt form excludes it.
  return ge(aj::created_at, int8(at));
}
Sql archived_jobs_created_at_le(std::int64_t at) {
  return le(aj::created_at, int8(at));
}
Sql archived_jobs_created_at_lt(std::int64_t at) {
  return lt(aj::created_at, int8(at));
}
Sql archived_jobs_created_at_eq(std::int64_t at) {
  return eq(aj::created_at, int8(at));
}
Sql archived_jobs_completed_at_lt(std::int64_t at) {
  return lt(aj::completed_at, int8(at));
}
Sql archived_jobs_completed_at_eq(std::int64_t at) {
  return eq(aj::completed_at, int8(at));
}
Sql archived_jobs_completed_at_is_not_null() {
  return is_not_null(aj::completed_at);
}
Sql archived_jobs_result_ttl_ms_is_null() {
  return is_null(aj::result_ttl_ms);
}
Sql archived_jobs_result_ttl_ms_is_not_null() {
  return is_not_null(aj::result_ttl_ms);
}
Sql where_archived_created_before_cursor(std::int64_t at, std::string_view id) {
  // Selects the rows after the cursor in a listing sorted by created_at, then id, both descending.
  // For a cursor of (1000, "m"), a row at 999 passes with any id, a row at 1000 passes with id
  // "k", and the cursor's own row does not. Without the id tie-break, remaining rows created at
  // exactly 1000 would be skipped.
  return keyset_seek_before(
      Sql(aj::created_at), at,
      or_(archived_jobs_created_at_lt(at), and_(archived_jobs_created_at_eq(at), archived_jobs_id_lt(id))));
}
Sql where_archived_finished_before_cursor(std::int64_t at, std::string_view id) {
  // The same seek over the finished_at expression in place of a plain column. The expression is
  // built afresh for each use because the comparison functions take their pieces by value. It has
  // to be the expression the listing sorts by, or pages would skip or repeat rows.
  return keyset_seek_before(archived_jobs_finished_at(), at,
                            or_(lt(archived_jobs_finished_at(), int8(at)),
                                and_(eq(archived_jobs_finished_at(), int8(at)), archived_jobs_id_lt(id))));
}
Sql where_archived_queue_namespace(std::string_view queue, std::string_view namespace_name) {
  return and_(archived_jobs_queue_eq(queue), archived_jobs_namespace_eq(namespace_name));
}
Sql where_archived_status_completed_before(std::int32_t status, std::int64_t cutoff) {
  // Strictly before the cutoff: with 500, a row completed at 499 matches and one at 500 does not.
  // A NULL completed_at makes the comparison NULL, so such rows are not selected.
  return and_(archived_jobs_status_eq(status), archived_jobs_completed_at_lt(cutoff));
}
Sql where_archived_ttl_set() {
  // Keeps rows that lack either value out of the expiry check.
  return and_(archived_jobs_result_ttl_ms_is_not_null(), archived_jobs_completed_at_is_not_null());
}
Sql where_archived_ttl_expired(std::int64_t now) {
  return and_(where_archived_ttl_set(), archived_jobs_ttl_elapsed(now));
}
Sql where_archived_no_ttl_before(std::int64_t cutoff) {
  // Requires result_ttl_ms to be NULL, where the expired filter requires it to be set, so no row
  // can match both and a general cutoff does not touch jobs that carry their own TTL.
  return and_(archived_jobs_result_ttl_ms_is_null(), archived_jobs_completed_at_lt(cutoff));
}
Sql where_archived_in_ids_not_status(std::vector<std::string> ids, std::int32_t status) {
  // Ids without an archived row match nothing, and an id listed twice still matches its row once.
  // For ids a, b and b, where a has status 2 and b has status 3, excluding status 2 leaves one
  // row.
  return and_(archived_jobs_id_in_list(std::move(ids)), archived_jobs_status_ne(status));
}

Sql archived_jobs_created_at_desc() {
  return desc(aj::created_at);
}
Sql archived_jobs_completed_at_desc() {
  return desc(aj::completed_at);
}
Sql group_archived_jobs_by_status() {
  return Sql(aj::status);
}
Sql group_archived_jobs_by_queue_status() {
  // Must name the same plain columns as the select list of the queue and status count, as
  // PostgreSQL rejects a selected column that is neither grouped nor aggregated.
  return columns({aj::queue, aj::status});
}
Sql archived_jobs_select_status_count() {
  return list({Sql(aj::status), archived_jobs_count_id()});
}
Sql archived_jobs_select_queue_status_count() {
  return list({Sql(aj::queue), Sql(aj::status), archived_jobs_count_id()});
}
Sql archived_jobs_select_id() {
  return Sql(aj::id);
}

// ---- Lookup ------------------------------------------------------------------------------------

Rendered select_archived_job_by_id(SqlDialect dialect, std::string_view id) {
  // Reads the select_all list, unlike the listings with their no_blobs list, so code that decodes
  // rows has to match the statement it ran.
  return Select(aj::table).columns(archived_jobs_select_all()).where(archived_jobs_id_eq(id)).limit(1).render(dialect);
}

// ---- Statistics --------------------------------------------------------------------------------

namespace {

Select status_counts() {
  // The setters return references, so the helpers build a named local and return that, which lets
  // it be moved rather than copied. Grouping yields rows only for statuses that occur; a status
  // with no jobs is missing from the result, not reported as 0.
  Select s(aj::table);
  s.columns(archived_jobs_select_status_count()).group_by(group_archived_jobs_by_status());
  return s;
}

Select queue_status_counts() {
  Select s(aj::table);
  s.columns(archived_jobs_select_queue_status_count()).group_by(group_archived_jobs_by_queue_status());
  return s;
}

Select id_selection(Sql filter, std::int64_t limit) {
  // Sets no order, so when more rows match than the limit allows, the database chooses which ids
  // come back. A caller that cares adds order_by afterwards; render still writes it before LIMIT.
  Select s(aj::table);
  s.columns(archived_jobs_select_id()).where(std::move(filter)).limit(limit);
  return s;
}

Select count_where(Sql filter) {
  Select s(aj::table);
  s.columns(select_count_star()).where(std::move(filter));
  return s;
}

// The listing filters in their fixed order; absent ones add nothing.
Select listing(const JobListFilter& f) {
  Select s(aj::table);
  s.columns(archived_jobs_select_no_blobs());
  // Each present filter ANDs onto the ones before it. With only status and queue given, the
  // condition is ((status = first bind) AND (queue = second bind)); with none given there is no
  // WHERE at all.
  if (f.status) s.where(archived_jobs_status_eq(*f.status));
  if (f.queue) s.where(archived_jobs_queue_eq(*f.queue));
  if (f.task_name) s.where(archived_jobs_task_name_eq(*f.task_name));
  if (f.metadata_like) s.where(archived_jobs_metadata_like(like_contains_pattern(*f.metadata_like)));
  if (f.error_like) s.where(archived_jobs_error_like(like_contains_pattern(*f.error_like)));
  // Both ends are inclusive: from 100 to 200 keeps rows created at exactly 100 and exactly 200.
  if (f.created_after) s.where(archived_jobs_created_at_ge(*f.created_after));
  if (f.created_before) s.where(archived_jobs_created_at_le(*f.created_before));
  // Gives no condition when the filter names no namespace, so the listing then covers rows of all
  // namespaces and rows without one.
  s.where(namespace_eq_if(aj::namespace_, f.namespace_));
  return s;
}

Select archive_listing(const std::optional<std::string>& namespace_name) {
  Select s(aj::table);
  s.columns(archived_jobs_select_no_blobs()).where(namespace_eq_if(aj::namespace_, namespace_name));
  return s;
}

}  // namespace

Rendered select_archived_status_counts(SqlDialect dialect) {
  return status_counts().render(dialect);
}
Rendered select_archived_status_counts_in_namespace(SqlDialect dialect, std::string_view namespace_name) {
  // Matches the one namespace exactly; rows without a namespace are counted only by the unscoped
  // form above.
  return status_counts().where(archived_jobs_namespace_eq(namespace_name)).render(dialect);
}
Rendered select_archived_status_counts_by_queue(SqlDialect dialect, std::string_view queue) {
  return status_counts().where(archived_jobs_queue_eq(queue)).render(dialect);
}
Rendered select_archived_status_counts_by_queue_namespace(SqlDialect dialect, std::string_view queue,
                                                          std::string_view namespace_name) {
  return status_counts().where(where_archived_queue_namespace(queue, namespace_name)).render(dialect);
}
Rendered select_archived_queue_status_counts(SqlDialect dialect) {
  return queue_status_counts().render(dialect);
}
Rendered select_archived_queue_status_counts_in_namespace(SqlDialect dialect, std::string_view namespace_name) {
  return queue_status_counts().where(archived_jobs_namespace_eq(namespace_name)).render(dialect);
}

Rendered count_archived_in_ids_not_status(SqlDialect dialect, std::vector<std::string> ids, std::int32_t status) {
  return count_where(where_archived_in_ids_not_status(std::move(ids), status)).render(dialect);
}

// ---- Listings ----------------------------------------------------------------------------------

Rendered select_archived_jobs_page(SqlDialect dialect, const JobListFilter& filters, std::int64_t limit,
                                   std::int64_t offset) {
  return listing(filters).order_by(archived_jobs_created_at_desc()).limit(limit).offset(offset).render(dialect);
}

Rendered select_archived_jobs_after(SqlDialect dialect, const JobListFilter& filters,
                                    const std::optional<JobListCursor>& cursor, std::int64_t limit) {
  Select s = listing(filters);
  // The first page has no cursor and so no seek condition. The seek is ANDed onto the listing
  // filters, so the same filters must be sent with each following page.
  if (cursor) s.where(where_archived_created_before_cursor(cursor->created_at, cursor->id));
  return s.order_by(order_archived_jobs_by_created_at_id_desc()).limit(limit).render(dialect);
}

Rendered select_archived_listing(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                 std::int64_t limit, std::int64_t offset) {
  return archive_listing(namespace_name)
      .order_by(archived_jobs_completed_at_desc())
      .limit(limit)
      .offset(offset)
      .render(dialect);
}

Rendered select_archived_listing_after(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                       const std::optional<JobListCursor>& cursor, std::int64_t limit) {
  Select s = archive_listing(namespace_name);
  // The cursor's created_at field is compared with finished_at here, so a caller must fill it with
  // the finished time of the last row it received, not with that row's creation time.
  if (cursor) s.where(where_archived_finished_before_cursor(cursor->created_at, cursor->id));
  return s.order_by(order_archived_jobs_by_finished_at_id_desc()).limit(limit).render(dialect);
}

// ---- Retention, purge and quota selections -----------------------------------------------------

Rendered select_archived_ids_no_ttl_before(SqlDialect dialect, std::int64_t cutoff, std::int64_t limit) {
  // Shares its filter with count_archived_no_ttl_before, as the TTL pair below does, so for the
  // same cutoff the count covers the rows this selection draws from, without the limit. A change
  // to the rule belongs in the shared where_ function, or the two would disagree.
  return id_selection(where_archived_no_ttl_before(cutoff), limit).render(dialect);
}
Rendered select_archived_ids_ttl_expired(SqlDialect dialect, std::int64_t now, std::int64_t limit) {
  return id_selection(where_archived_ttl_expired(now), limit).render(dialect);
}
Rendered select_archived_ids_by_status_before(SqlDialect dialect, std::int32_t status, std::int64_t cutoff,
                                              std::int64_t limit) {
  return id_selection(where_archived_status_completed_before(status, cutoff), limit).render(dialect);
}
Rendered count_archived_no_ttl_before(SqlDialect dialect, std::int64_t cutoff) {
  return count_where(where_archived_no_ttl_before(cutoff)).render(dialect);
}
Rendered count_archived_ttl_expired(SqlDialect dialect, std::int64_t now) {
  return count_where(where_archived_ttl_expired(now)).render(dialect);
}
Rendered select_archived_ids_oldest(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                    std::int64_t limit) {
  // Uses namespace_filter and not namespace_eq_if: with no namespace given, only rows whose
  // namespace is NULL are candidates, so one namespace's jobs are not picked on behalf of another.
  // The order decides which rows fall within the limit and must stay ascending for the oldest to
  // come first.
  return id_selection(namespace_filter(aj::namespace_, namespace_name), limit)
      .order_by(order_archived_jobs_by_completed_at_id_asc())
      .render(dialect);
}
Rendered count_archived_in_namespace(SqlDialect dialect, const std::optional<std::string>& namespace_name) {
  // Has to scope rows exactly as select_archived_ids_oldest does, so that an excess worked out
  // from this count applies to the same set of rows.
  return count_where(namespace_filter(aj::namespace_, namespace_name)).render(dialect);
}

}  // namespace tarvok::sql

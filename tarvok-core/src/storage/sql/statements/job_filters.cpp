/*
 * Builds the conditions over `jobs` as Sql values, from comparisons over one column up to the
 * complete listing filter. The compounds join the comparisons with and_, while the extenders pass
 * through extend, which adds one term to a condition that may not exist yet. jobs_list_condition
 * chains the extenders, moving the condition so far through each of them. No state is shared and
 * nothing is rendered here, so the order of the calls alone decides the order of the terms.
 */
#include "storage/sql/statements/job_filters.hpp"

#include <utility>

#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace {

// Keeps the order and any duplicates of the list; an empty list stays empty and is passed on that
// way to in_int4s.
std::vector<std::int32_t> codes(const std::vector<JobStatus>& statuses) {
  std::vector<std::int32_t> out;
  out.reserve(statuses.size());
  for (JobStatus s : statuses) out.push_back(job_status_code(s));
  return out;
}

// The dereference relies on and_extend leaving the filter set even when it came in empty, in which
// case the term stands alone. That is why the extenders can return a plain Sql although they
// accept an optional one.
Sql extend(std::optional<Sql> filter, Sql term) {
  and_extend(filter, std::move(term));
  return std::move(*filter);
}

}  // namespace

// ---- Comparisons over one column ---------------------------------------------------------------

Sql jobs_id_eq(std::string_view id) {
  return eq(jobs::id, text(id));
}
Sql jobs_id_lt(std::string_view id) {
  return lt(jobs::id, text(id));
}
Sql jobs_queue_eq(std::string_view queue) {
  return eq(jobs::queue, text(queue));
}
Sql jobs_status_eq(std::int32_t code) {
  return eq(jobs::status, int4(code));
}
Sql jobs_status_eq(JobStatus status) {
  return jobs_status_eq(job_status_code(status));
}
Sql jobs_status_ne(JobStatus status) {
  return ne(jobs::status, int4(job_status_code(status)));
}
Sql jobs_namespace_eq(std::string_view namespace_name) {
  return eq(jobs::namespace_, text(namespace_name));
}
Sql jobs_task_name_eq(std::string_view task_name) {
  return eq(jobs::task_name, text(task_name));
}
Sql jobs_unique_key_eq(std::string_view unique_key) {
  return eq(jobs::unique_key, text(unique_key));
}
Sql jobs_debounce_key_eq(std::string_view debounce_key) {
  return eq(jobs::debounce_key, text(debounce_key));
}
Sql jobs_created_at_eq(std::int64_t at) {
  return eq(jobs::created_at, int8(at));
}
Sql jobs_created_at_lt(std::int64_t at) {
  return lt(jobs::created_at, int8(at));
}
Sql jobs_created_at_le(std::int64_t at) {
  return le(jobs::created_at, int8(at));
}
Sql jobs_created_at_ge(std::int64_t at) {
  return ge(jobs::created_at, int8(at));
}
Sql jobs_scheduled_at_le(std::int64_t at) {
  return le(jobs::scheduled_at, int8(at));
}
Sql jobs_expires_at_lt(std::int64_t at) {
  return lt(jobs::expires_at, int8(at));
}
// Compares the elapsed time with the time-out: a run started at 1000 with a timeout_ms of 500
// matches at now = 1501 (501 > 500) but not yet at 1500. A NULL started_at makes the difference
// NULL, so such a row does not match.
Sql jobs_run_outlived_timeout(std::int64_t now) {
  return and_(gt(jobs::timeout_ms, int8(std::int64_t{0})), gt(minus(int8(now), jobs::started_at), jobs::timeout_ms));
}

// ---- Compounds ---------------------------------------------------------------------------------

Sql where_jobs_queue_status(std::string_view queue, JobStatus status) {
  return and_(jobs_queue_eq(queue), jobs_status_eq(status));
}
// The due time is inclusive: at now = 1000 a job scheduled at 1000 can be claimed, one scheduled
// at 1001 cannot.
Sql where_jobs_claimable(std::string_view queue, JobStatus status, std::int64_t now) {
  return and_(where_jobs_queue_status(queue, status), jobs_scheduled_at_le(now));
}
Sql where_jobs_debounce_key_status(std::string_view debounce_key, JobStatus status) {
  return and_(jobs_debounce_key_eq(debounce_key), jobs_status_eq(status));
}
// The id alone names the job; the status term makes the statement pass over it once it has moved
// to another status.
Sql where_jobs_id_status(std::string_view id, JobStatus status) {
  return and_(jobs_id_eq(id), jobs_status_eq(status));
}
// Which statuses count as active is the caller's choice; no set is fixed here.
Sql where_jobs_unique_key_active(std::string_view unique_key, std::vector<JobStatus> statuses) {
  return and_(jobs_unique_key_eq(unique_key), in_int4s(jobs::status, codes(statuses)));
}
// The bound is strict: at now = 1000 a job with expires_at 999 matches and one with 1000 does not.
// Jobs without an expiry are ruled out explicitly, though NULL < ? would not be true for them
// either.
Sql where_jobs_expired(JobStatus status, std::int64_t now) {
  return and_(and_(jobs_status_eq(status), is_not_null(jobs::expires_at)), jobs_expires_at_lt(now));
}
Sql where_jobs_timed_out(JobStatus status, std::int64_t now) {
  return and_(and_(jobs_status_eq(status), is_not_null(jobs::started_at)), jobs_run_outlived_timeout(now));
}
// Selects the same rows as where_jobs_queue_status with the two terms swapped, so the statement
// text and the order of its parameters differ. A caller that depends on either cannot exchange the
// two.
Sql where_jobs_status_queue(JobStatus status, std::string_view queue) {
  return and_(jobs_status_eq(status), jobs_queue_eq(queue));
}
Sql where_jobs_status_task_name(JobStatus status, std::string_view task_name) {
  return and_(jobs_status_eq(status), jobs_task_name_eq(task_name));
}
Sql where_jobs_task_name_status(std::string_view task_name, JobStatus status) {
  return and_(jobs_task_name_eq(task_name), jobs_status_eq(status));
}
Sql where_jobs_id_in_status(std::vector<std::string> ids, JobStatus status) {
  return and_(in_texts(jobs::id, std::move(ids)), jobs_status_eq(status));
}
Sql where_jobs_queue_namespace(std::string_view queue, std::string_view namespace_name) {
  return and_(jobs_queue_eq(queue), jobs_namespace_eq(namespace_name));
}
Sql where_jobs_id_in_status_not(std::vector<std::string> ids, JobStatus status) {
  return and_(in_texts(jobs::id, std::move(ids)), jobs_status_ne(status));
}
Sql where_jobs_subscribed_status(JobStatus status) {
  return and_(is_not_null(jobs::subscription_name), jobs_status_eq(status));
}
Sql where_jobs_subscribed_status_in(std::vector<JobStatus> statuses) {
  return and_(is_not_null(jobs::subscription_name), in_int4s(jobs::status, codes(statuses)));
}

// ---- Keyset predicate --------------------------------------------------------------------------

Sql where_jobs_created_at_eq_id_lt(std::int64_t created_at, std::string_view id) {
  return and_(jobs_created_at_eq(created_at), jobs_id_lt(id));
}
// With a cursor at (100, "m"), a job at 99 matches whatever its id, a job at 100 matches with id
// "k" but not with "m", and a job at 101 does not match. The id decides between jobs created at
// the same time; with created_at < ? alone, the rest of such a group would be skipped when a page
// ends inside it.
Sql where_jobs_created_before_cursor(std::int64_t created_at, std::string_view id) {
  return keyset_seek_before(Sql(jobs::created_at), created_at,
                            or_(jobs_created_at_lt(created_at), where_jobs_created_at_eq_id_lt(created_at, id)));
}

// ---- Extenders ---------------------------------------------------------------------------------

Sql and_jobs_status_eq(std::optional<Sql> filter, std::int32_t code) {
  return extend(std::move(filter), jobs_status_eq(code));
}
Sql and_jobs_queue_eq(std::optional<Sql> filter, std::string_view queue) {
  return extend(std::move(filter), jobs_queue_eq(queue));
}
Sql and_jobs_task_name_eq(std::optional<Sql> filter, std::string_view task_name) {
  return extend(std::move(filter), jobs_task_name_eq(task_name));
}
// Expects a finished LIKE pattern. jobs_list_condition makes one from the search text with
// like_contains_pattern; a bare text without wildcards would have to match the whole value.
Sql and_jobs_metadata_like(std::optional<Sql> filter, std::string_view pattern) {
  return extend(std::move(filter), jobs_metadata_like(pattern));
}
Sql and_jobs_error_like(std::optional<Sql> filter, std::string_view pattern) {
  return extend(std::move(filter), jobs_error_like(pattern));
}
Sql and_jobs_created_at_ge(std::optional<Sql> filter, std::int64_t at) {
  return extend(std::move(filter), jobs_created_at_ge(at));
}
Sql and_jobs_created_at_le(std::optional<Sql> filter, std::int64_t at) {
  return extend(std::move(filter), jobs_created_at_le(at));
}
Sql and_jobs_namespace_eq(std::optional<Sql> filter, std::string_view namespace_name) {
  return extend(std::move(filter), jobs_namespace_eq(namespace_name));
}
// Needs its own IS NULL form, because an equality with NULL is not true for any row in SQL.
Sql and_jobs_namespace_is_null(std::optional<Sql> filter) {
  return extend(std::move(filter), is_null(jobs::namespace_));
}
Sql and_jobs_created_at_keyset_before(std::optional<Sql> filter, std::int64_t created_at, std::string_view id) {
  return extend(std::move(filter), where_jobs_created_before_cursor(created_at, id));
}

// An absent namespace selects the jobs that have none, whereas and_jobs_namespace_eq_if then adds
// no condition at all. Exchanging the two changes which namespaces a statement reaches. Both
// branches add a term, so the result is a plain Sql.
Sql and_jobs_namespace_filter(std::optional<Sql> filter, const std::optional<std::string>& namespace_name) {
  return namespace_name ? and_jobs_namespace_eq(std::move(filter), *namespace_name)
                        : and_jobs_namespace_is_null(std::move(filter));
}
// The result stays optional because it can still be empty: without a filter and without a
// namespace there is no condition to give.
std::optional<Sql> and_jobs_namespace_eq_if(std::optional<Sql> filter,
                                            const std::optional<std::string>& namespace_name) {
  if (!namespace_name) return filter;
  return and_jobs_namespace_eq(std::move(filter), *namespace_name);
}

// Presence decides, not content: a queue set to an empty string still adds its term. The first
// filter given becomes the condition itself and later ones wrap it, so status and queue give
// ((status = ?) AND (queue = ?)). Each step moves c out and assigns the result back before c is
// used again.
std::optional<Sql> jobs_list_condition(const JobListFilter& f, const JobListCursor* cursor) {
  std::optional<Sql> c;
  if (f.status) c = and_jobs_status_eq(std::move(c), *f.status);
  if (f.queue) c = and_jobs_queue_eq(std::move(c), *f.queue);
  if (f.task_name) c = and_jobs_task_name_eq(std::move(c), *f.task_name);
  if (f.metadata_like) c = and_jobs_metadata_like(std::move(c), like_contains_pattern(*f.metadata_like));
  if (f.error_like) c = and_jobs_error_like(std::move(c), like_contains_pattern(*f.error_like));
  if (f.created_after) c = and_jobs_created_at_ge(std::move(c), *f.created_after);
  if (f.created_before) c = and_jobs_created_at_le(std::move(c), *f.created_before);
  if (f.namespace_) c = and_jobs_namespace_eq(std::move(c), *f.namespace_);
  // A null cursor, as for a first page, adds nothing. The cursor does not replace created_before:
  // both apply, and the tighter bound decides.
  if (cursor) c = and_jobs_created_at_keyset_before(std::move(c), cursor->created_at, cursor->id);
  return c;
}

}  // namespace tarvok::sql

// Job listings for dashboards and tools: every job (live and archived) under optional filters, and
// the archive alone, each by offset or by keyset cursor.
#include <fmt/format.h>

#include "binding/methods.hpp"
#include "py_job.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/names.hpp"
#include "storage/sql_common/list_cursor.hpp"

namespace tarvok::py {

namespace {

// Has three outcomes: no text succeeds with nullopt, meaning no status filter; a known word
// succeeds with its status; anything else is a ValueError that lists the accepted words.
PyResult<std::optional<JobStatus>> parse_status(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // An extra spelling for Complete, tested ahead of the general lookup.
  if (*text == "completed") return JobStatus::Complete;
  if (auto status = py_job_status_from_text(*text)) return *status;
  return std::unexpected(value_error(fmt::format("Invalid status: {}. Use: {}", *text, py_job_status_texts())));
}

// No cursor means the first page. A malformed one is an error instead of a silent restart, which
// would send a paging caller round the same jobs again.
PyResult<std::optional<JobListCursor>> parse_after(const std::optional<std::string>& after) {
  if (!after) return std::nullopt;
  auto cursor = parse_list_cursor(*after);
  if (!cursor) return std::unexpected(value_error(invalid_cursor_message(*after)));
  return JobListCursor{cursor->at, std::move(cursor->id)};
}

// Converts the jobs in order, consuming the vector as it goes.
PyResult<PyRef> job_list(std::vector<Job> jobs) {
  // The list is created at full length with null slots, so each must be filled before Python code
  // can see it.
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // If a conversion fails here, the remaining slots are still null, which CPython accepts when
    // it frees a list.
    PyRef job = TRY(py_job_object(std::move(jobs[i])));
    // PyList_SET_ITEM steals the reference, hence release(); keeping ownership in job as well
    // would drop the count twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), job.release());
  }
  return list;
}

// The page and the cursor of its last job when the page is full.
template <class KeyOf>
PyResult<PyRef> job_page(std::vector<Job> jobs, std::int64_t limit, KeyOf key_of) {
  std::optional<std::string> next;
  // Only a full page gets a cursor: with limit 50, 50 jobs give one and 49 give None. If the last
  // page happens to be exactly full, the caller gets a cursor whose page is empty, and that ends
  // the walk. The empty test matters for limit 0, where the sizes match but back() would have no
  // element.
  if (!jobs.empty() && std::cmp_equal(jobs.size(), limit)) {
    // Must be built before the vector is moved into job_list below.
    next = format_list_cursor(key_of(jobs.back()), jobs.back().id);
  }
  return page_tuple(TRY(job_list(std::move(jobs))), next);
}

// Cursor position for the live-and-archived listings; it has to be the same value storage orders
// those pages by, or pages would skip or repeat jobs.
std::int64_t created_key(const Job& job) {
  return job.created_at;
}
// Cursor position for the archive, by completion time. A job without one falls back to its
// creation time: completed_at unset and created_at 1000 give 1000.
std::int64_t archived_key(const Job& job) {
  return job.completed_at.value_or(job.created_at);
}

// The filters of list_jobs and list_jobs_after, converted from slots 0..2 and `namespace`.
PyResult<JobListFilter> basic_filter(const Args& a, std::optional<std::string>& status_text) {
  // The namespace is left for the caller to fill in, because its slot comes after the paging
  // arguments and differs: 5 in the short listings, 9 in the extended ones.
  JobListFilter f;
  // Handed back as raw text and parsed later by set_status, so a negative limit is reported before
  // a bad status.
  status_text = TRY(a.get<std::optional<std::string>>(0));
  f.queue = TRY(optional_name_arg(a, 1));
  f.task_name = TRY(optional_name_arg(a, 2));
  return f;
}

// The filters of the two filtered listings: slots 0..6.
PyResult<JobListFilter> extended_filter(const Args& a, std::optional<std::string>& status_text) {
  JobListFilter f = TRY(basic_filter(a, status_text));
  f.metadata_like = TRY(a.get<std::optional<std::string>>(3));
  f.error_like = TRY(a.get<std::optional<std::string>>(4));
  // The text checks apply only to filters that were given; None means the filter is off.
  if (f.metadata_like) TRY(check_filter_text(*f.metadata_like, "metadata_like"));
  if (f.error_like) TRY(check_filter_text(*f.error_like, "error_like"));
  // The two creation bounds are independent, so either may be absent to leave that side open.
  f.created_after = TRY(a.get<std::optional<std::int64_t>>(5));
  f.created_before = TRY(a.get<std::optional<std::int64_t>>(6));
  return f;
}

// Without a status text f.status is left unset, so jobs of every status match.
PyResult<void> set_status(JobListFilter& f, const std::optional<std::string>& text) {
  auto status = TRY(parse_status(text));
  if (status) f.status = job_status_code(*status);
  return {};
}

// Common end of the two offset listings: checks the paging numbers, resolves the status, then
// queries. The filter is taken by value because the status is written into it.
PyResult<PyRef> offset_listing(const ZeRezur& q, JobListFilter f, const std::optional<std::string>& status_text,
                               std::int64_t limit, std::int64_t offset) {
  // Zero is allowed for both; only negative values are refused.
  if (limit < 0 || offset < 0) return std::unexpected(value_error(kLimitOffsetNegative));
  TRY(set_status(f, status_text));
  return job_list(TRY(from_engine(q.storage.list_jobs(f, limit, offset))));
}

// Common end of the two cursor listings. It differs from offset_listing in returning a pair of
// jobs and next cursor.
PyResult<PyRef> keyset_listing(const ZeRezur& q, JobListFilter f, const std::optional<std::string>& status_text,
                               std::int64_t limit, const std::optional<std::string>& after) {
  if (limit < 0) return std::unexpected(value_error(kLimitNegative));
  TRY(set_status(f, status_text));
  auto cursor = TRY(parse_after(after));
  // The same limit goes to storage and to job_page, which compares it with the number of rows to
  // decide whether a further page may exist.
  return job_page(TRY(from_engine(q.storage.list_jobs_after(f, limit, cursor))), limit, created_key);
}

// Slot numbers in the bodies are positions in these arrays, so inserting a parameter shifts every
// later index. A required count of 0 makes all of them optional.
constexpr const char* list_jobs_params[] = {"status", "queue", "task_name", "limit", "offset", "namespace"};
constexpr FunctionDescription list_jobs_desc{"list_jobs", "ZeRezur", list_jobs_params, 0};
constexpr const char* list_jobs_after_params[] = {"status", "queue", "task_name", "limit", "after", "namespace"};
constexpr FunctionDescription list_jobs_after_desc{"list_jobs_after", "ZeRezur", list_jobs_after_params, 0};
// The four extra filters push limit to slot 7, offset or after to slot 8 and namespace to slot 9.
// Slots 0 to 2 stay as in the short listings, which lets extended_filter build on basic_filter.
constexpr const char* filtered_params[] = {"status",     "queue",         "task_name",      "metadata_like",
                                           "error_like", "created_after", "created_before", "limit",
                                           "offset",     "namespace"};
constexpr FunctionDescription filtered_desc{"list_jobs_filtered", "ZeRezur", filtered_params, 0};
constexpr const char* filtered_after_params[] = {"status",     "queue",         "task_name",      "metadata_like",
                                                 "error_like", "created_after", "created_before", "limit",
                                                 "after",      "namespace"};
constexpr FunctionDescription filtered_after_desc{"list_jobs_filtered_after", "ZeRezur", filtered_after_params, 0};
constexpr const char* archived_params[] = {"limit", "offset"};
constexpr FunctionDescription archived_desc{"list_archived", "ZeRezur", archived_params, 0};
constexpr const char* archived_after_params[] = {"limit", "after"};
constexpr FunctionDescription archived_after_desc{"list_archived_after", "ZeRezur", archived_after_params, 0};

// Gathers the arguments and leaves the checks on limit, offset and status to offset_listing.
PyResult<PyRef> list_jobs(const ZeRezur& q, const Args& a) {
  std::optional<std::string> status;
  JobListFilter f = TRY(basic_filter(a, status));
  // The defaults here are the ones that apply; those in the docstring signature only describe them
  // and must be changed together with these.
  auto limit = TRY(a.get_or<std::int64_t>(3, 50));
  auto offset = TRY(a.get_or<std::int64_t>(4, 0));
  // The namespace filter comes from the caller's argument, not from q.namespace_ as in the archive
  // listings.
  f.namespace_ = TRY(optional_name_arg(a, 5));
  return offset_listing(q, std::move(f), status, limit, offset);
}

// Same filters and slots as list_jobs, except that slot 4 holds a cursor instead of an offset.
PyResult<PyRef> list_jobs_after(const ZeRezur& q, const Args& a) {
  std::optional<std::string> status;
  JobListFilter f = TRY(basic_filter(a, status));
  auto limit = TRY(a.get_or<std::int64_t>(3, 50));
  auto after = TRY(a.get<std::optional<std::string>>(4));
  f.namespace_ = TRY(optional_name_arg(a, 5));
  return keyset_listing(q, std::move(f), status, limit, after);
}

PyResult<PyRef> list_jobs_filtered(const ZeRezur& q, const Args& a) {
  std::optional<std::string> status;
  JobListFilter f = TRY(extended_filter(a, status));
  auto limit = TRY(a.get_or<std::int64_t>(7, 50));
  auto offset = TRY(a.get_or<std::int64_t>(8, 0));
  f.namespace_ = TRY(optional_name_arg(a, 9));
  return offset_listing(q, std::move(f), status, limit, offset);
}

// The cursor carries only a position, not the filters, so a caller has to repeat the same filters
// for each page.
PyResult<PyRef> list_jobs_filtered_after(const ZeRezur& q, const Args& a) {
  std::optional<std::string> status;
  JobListFilter f = TRY(extended_filter(a, status));
  auto limit = TRY(a.get_or<std::int64_t>(7, 50));
  auto after = TRY(a.get<std::optional<std::string>>(8));
  f.namespace_ = TRY(optional_name_arg(a, 9));
  return keyset_listing(q, std::move(f), status, limit, after);
}

// Takes no filters and is confined to the queue's own namespace.
PyResult<PyRef> list_archived(const ZeRezur& q, const Args& a) {
  auto limit = TRY(a.get_or<std::int64_t>(0, 50));
  auto offset = TRY(a.get_or<std::int64_t>(1, 0));
  if (limit < 0 || offset < 0) return std::unexpected(value_error(kLimitOffsetNegative));
  return job_list(TRY(from_engine(q.storage.list_archived(limit, offset, q.namespace_))));
}

// Pages through the archive with the same cursor format as the job listings, but positioned by
// completion time. A cursor from one kind of listing would therefore parse in the other and point
// at an unrelated place.
PyResult<PyRef> list_archived_after(const ZeRezur& q, const Args& a) {
  auto limit = TRY(a.get_or<std::int64_t>(0, 50));
  auto after = TRY(a.get<std::optional<std::string>>(1));
  // Tested before the cursor is parsed, so a call with both wrong reports the limit.
  if (limit < 0) return std::unexpected(value_error(kLimitNegative));
  auto cursor = TRY(parse_after(after));
  auto jobs = TRY(from_engine(q.storage.list_archived_after(limit, cursor, q.namespace_)));
  // archived_key must be used here, not created_key: the archive is ordered by completion.
  return job_page(std::move(jobs), limit, archived_key);
}

}  // namespace

PyMethodDef list_jobs_def() {
  return method<ZeRezur, list_jobs_desc, &list_jobs>(
      "list_jobs($self, status=None, queue=None, task_name=None, limit=50, offset=0, namespace=None)\n--\n\n"
      "List jobs with optional filters and pagination.");
}
PyMethodDef list_jobs_after_def() {
  return method<ZeRezur, list_jobs_after_desc, &list_jobs_after>(
      "list_jobs_after($self, status=None, queue=None, task_name=None, limit=50, after=None, namespace=None)\n--\n\n"
      "Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass\n"
      "`next_cursor` back as `after` for the following page (`None` when the\n"
      "page was the last). O(page) at any depth, stable under inserts.");
}
PyMethodDef list_jobs_filtered_def() {
  return method<ZeRezur, filtered_desc, &list_jobs_filtered>(
      "list_jobs_filtered($self, status=None, queue=None, task_name=None, metadata_like=None, error_like=None, "
      "created_after=None, created_before=None, limit=50, offset=0, namespace=None)\n--\n\n"
      "List jobs with extended filters.");
}
PyMethodDef list_jobs_filtered_after_def() {
  return method<ZeRezur, filtered_after_desc, &list_jobs_filtered_after>(
      "list_jobs_filtered_after($self, status=None, queue=None, task_name=None, metadata_like=None, "
      "error_like=None, created_after=None, created_before=None, limit=50, after=None, namespace=None)\n--\n\n"
      "Keyset-paginated `list_jobs_filtered`. Returns `(jobs, next_cursor)`.");
}
PyMethodDef list_archived_def() {
  return method<ZeRezur, archived_desc, &list_archived>(
      "list_archived($self, limit=50, offset=0)\n--\n\nList archived jobs with pagination.");
}
PyMethodDef list_archived_after_def() {
  return method<ZeRezur, archived_after_desc, &list_archived_after>(
      "list_archived_after($self, limit=50, after=None)\n--\n\n"
      "Keyset-paginated `list_archived`, ordered by completed time. Returns\n"
      "`(jobs, next_cursor)`; pass `next_cursor` back as `after`.");
}

}  // namespace tarvok::py

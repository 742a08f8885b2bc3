// Dead letters of the queue's namespace (listings, retries, deletes, age purges) and the replay of
// any stored job with its history.
#include "binding/methods.hpp"
#include "json/writer.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/names.hpp"
#include "storage/sql_common/list_cursor.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

// Log target given to logf when a replay's history row cannot be written; no other method here
// logs.
constexpr std::string_view kReplayTarget = "tarvok_python::py_queue::dead_letters";

// Passed to list_of as the per-row converter by all three dead letter listings, so they return
// identically shaped dicts. The key strings are what Python callers index by, which makes renaming
// one a change to the binding's interface even though no C++ caller would notice.
PyResult<PyRef> entry_dict(const DeadJobEntry& e) {
  return DictBuilder()
      .set("id", e.id)
      .set("original_job_id", e.original_job_id)
      .set("queue", e.queue)
      .set("task_name", e.task_name)
      .set("error", e.error)
      .set("retry_count", e.retry_count)
      .set("failed_at", e.failed_at)
      .set("metadata", e.metadata)
      .set("dlq_retry_count", e.dlq_retry_count)
      .finish();
}

// Per-row converter for get_replay_history, with the same contract on key names as entry_dict.
PyResult<PyRef> history_dict(const ReplayHistoryEntry& h) {
  return DictBuilder()
      .set("id", h.id)
      .set("original_job_id", h.original_job_id)
      .set("replay_job_id", h.replay_job_id)
      .set("replayed_at", h.replayed_at)
      .set("original_error", h.original_error)
      .set("replay_error", h.replay_error)
      .finish();
}

// The order of names in each params array has to match the index the method passes to a.get or
// a.get_or: in page_params, limit is 0 and offset is 1. The number closing each description equals
// the count of leading parameters shown without a default in the docstring, such as 1 for
// by_task_desc, where only task_name is required.
constexpr const char* page_params[] = {"limit", "offset"};
constexpr FunctionDescription dead_letters_desc{"dead_letters", "ZeRezur", page_params, 0};
constexpr const char* dead_letter_after_params[] = {"limit", "after"};
constexpr FunctionDescription dead_letters_after_desc{"dead_letters_after", "ZeRezur", dead_letter_after_params, 0};
constexpr const char* by_task_params[] = {"task_name", "limit", "offset"};
constexpr FunctionDescription by_task_desc{"dead_letters_by_task", "ZeRezur", by_task_params, 1};
constexpr const char* task_params[] = {"task_name"};
constexpr FunctionDescription purge_by_task_desc{"purge_dead_by_task", "ZeRezur", task_params, 1};
constexpr const char* dead_id_params[] = {"dead_id"};
constexpr FunctionDescription retry_dead_desc{"retry_dead", "ZeRezur", dead_id_params, 1};
constexpr FunctionDescription delete_dead_desc{"delete_dead", "ZeRezur", dead_id_params, 1};
constexpr const char* age_params[] = {"older_than_seconds"};
constexpr FunctionDescription purge_dead_desc{"purge_dead", "ZeRezur", age_params, 1};
constexpr const char* dead_letter_job_id_params[] = {"job_id"};
constexpr FunctionDescription replay_job_desc{"replay_job", "ZeRezur", dead_letter_job_id_params, 1};
constexpr FunctionDescription replay_history_desc{"get_replay_history", "ZeRezur", dead_letter_job_id_params, 1};

PyResult<PyRef> dead_letters(const ZeRezur& q, const Args& a) {
  auto limit = TRY(a.get_or<std::int64_t>(0, 10));
  auto offset = TRY(a.get_or<std::int64_t>(1, 0));
  // Zero is accepted for both values; only negatives are refused, and that happens before storage
  // is asked.
  if (limit < 0 || offset < 0) return std::unexpected(value_error(kLimitOffsetNegative));
  auto entries = TRY(from_engine(q.storage.dead_letters(limit, offset, q.namespace_)));
  return list_of(entries, entry_dict);
}

// Resumes after a given row instead of skipping a count, so a caller passes back the cursor from
// the previous page until it gets None.
PyResult<PyRef> dead_letters_after(const ZeRezur& q, const Args& a) {
  auto limit = TRY(a.get_or<std::int64_t>(0, 10));
  auto after = TRY(a.get<std::optional<std::string>>(1));
  if (limit < 0) return std::unexpected(value_error(kLimitNegative));
  // Stays empty when `after` is missing or None, which asks storage for the first page. Text that
  // does not parse is a ValueError rather than a silent restart from the beginning.
  std::optional<sql::DeadLetterCursor> cursor;
  if (after) {
    auto parsed = parse_list_cursor(*after);
    if (!parsed) return std::unexpected(value_error(invalid_cursor_message(*after)));
    cursor = sql::DeadLetterCursor{parsed->at, std::move(parsed->id)};
  }
  auto entries =
      TRY(from_engine(q.storage.dead_letters_after(std::nullopt, std::nullopt, limit, cursor, q.namespace_)));
  std::optional<std::string> next;
  // Only a full page yields a cursor: with limit 10, ten rows give one and seven rows give None. A
  // last page that happens to be exactly full therefore still gives a cursor, and the page after
  // it is empty. The empty check protects back() when limit is 0, since 0 rows would equal the
  // limit. std::cmp_equal compares the unsigned size with the signed limit without a sign
  // conversion.
  if (!entries.empty() && std::cmp_equal(entries.size(), limit)) {
    next = format_list_cursor(entries.back().failed_at, entries.back().id);
  }
  return page_tuple(TRY(list_of(entries, entry_dict)), next);
}

PyResult<PyRef> dead_letters_by_task(const ZeRezur& q, const Args& a) {
  // The task name goes through name_arg here and in purge_dead_by_task, while the id-based methods
  // read a plain string.
  auto task_name = TRY(name_arg(a, 0));
  auto limit = TRY(a.get_or<std::int64_t>(1, 10));
  auto offset = TRY(a.get_or<std::int64_t>(2, 0));
  if (limit < 0 || offset < 0) return std::unexpected(value_error(kLimitOffsetNegative));
  auto entries = TRY(from_engine(q.storage.dead_letters_by_task(task_name, limit, offset, q.namespace_)));
  return list_of(entries, entry_dict);
}

PyResult<PyRef> purge_dead_by_task(const ZeRezur& q, const Args& a) {
  auto task_name = TRY(name_arg(a, 0));
  return into_py(TRY(from_engine(q.storage.purge_dead_by_task(task_name, q.namespace_))));
}

PyResult<PyRef> retry_dead(const ZeRezur& q, const Args& a) {
  auto dead_id = TRY(a.get<std::string>(0));
  // The namespace goes along with the id, as it does for delete_dead, so that both act within this
  // queue's namespace.
  return into_py(TRY(from_engine(q.storage.retry_dead(dead_id, q.namespace_))));
}

PyResult<PyRef> delete_dead(const ZeRezur& q, const Args& a) {
  auto dead_id = TRY(a.get<std::string>(0));
  return into_py(TRY(from_engine(q.storage.delete_dead(dead_id, q.namespace_))));
}

PyResult<PyRef> purge_dead(const ZeRezur& q, const Args& a) {
  // The caller's age in seconds becomes a cutoff before storage is called, and a failure in either
  // the conversion or the cutoff returns early with nothing purged. Storage takes the namespace
  // first here, unlike in the other calls.
  const std::int64_t cutoff = TRY(age_cutoff(TRY(a.get<std::int64_t>(0))));
  return into_py(TRY(from_engine(q.storage.purge_dead(q.namespace_, cutoff))));
}

// {"replayed_from":"<id>"}, the id written as a JSON string so any id text stays well-formed.
std::string replay_metadata(const std::string& job_id) {
  // An id such as a"b comes out as {"replayed_from":"a\"b"}; plain concatenation would end the
  // string at the inner quote.
  json::Writer w;
  w.begin_object();
  w.key("replayed_from");
  w.string(job_id);
  w.end_object();
  return w.take();
}

// Builds a fresh request from the stored job, enqueues it, then records the link between the two
// ids. Fields not copied below, such as the unique key, dependencies and expiry, keep the
// request's defaults.
PyResult<PyRef> replay_job(const ZeRezur& q, const Args& a) {
  auto job_id = TRY(a.get<std::string>(0));
  auto found = TRY(from_engine(q.storage.get_job(job_id, q.namespace_)));
  // The core's not-found error, as every other method that looks a job up raises it.
  if (!found) return std::unexpected(engine_error(core_error::JobNotFound{job_id}));
  // The fields are copied, not moved, because the job's result and error are read again after the
  // enqueue to fill the history row.
  const Job& job = *found;
  EnqueueRequest request;
  request.task_name = job.task_name;
  request.queue = job.queue;
  request.payload = job.payload;
  request.priority = job.priority;
  request.max_retries = job.max_retries;
  request.timeout_ms = job.timeout_ms;
  request.result_ttl_ms = job.result_ttl_ms;
  request.namespace_ = job.namespace_;
  request.notes = job.notes;
  // Replaces the original's metadata instead of merging with it, so the replay carries only the
  // link back to its source.
  request.metadata = replay_metadata(job_id);
  // Due at once, whatever schedule the original had.
  request.scheduled_at = now_ms();
  Job replay = TRY(from_engine(q.storage.enqueue(std::move(request))));
  // The replay job is already enqueued; a lost history row must not undo or hide that.
  auto recorded = q.storage.record_replay(job_id, replay.id, job.result, std::nullopt, job.error, std::nullopt);
  if (!recorded) {
    logf(LogLevel::Warn, kReplayTarget, "replay of {} enqueued as {}, but its history row was not written: {}", job_id,
         replay.id, recorded.error().display());
  }
  return into_py(replay.id);
}

PyResult<PyRef> get_replay_history(const ZeRezur& q, const Args& a) {
  // No job lookup comes first, so JobNotFound is not raised here as it is in replay_job; the rows
  // storage returns are simply listed.
  auto job_id = TRY(a.get<std::string>(0));
  auto rows = TRY(from_engine(q.storage.get_replay_history(job_id)));
  return list_of(rows, history_dict);
}

}  // namespace

// Each of these functions ties a description and an implementation to a docstring. CPython reads
// the part before the "--" line as the text signature, so the defaults written there must be kept
// equal to those in the get_or calls by hand.
PyMethodDef dead_letters_def() {
  return method<ZeRezur, dead_letters_desc, &dead_letters>(
      "dead_letters($self, limit=10, offset=0)\n--\n\nList dead letter queue entries.");
}
PyMethodDef dead_letters_after_def() {
  return method<ZeRezur, dead_letters_after_desc, &dead_letters_after>(
      "dead_letters_after($self, limit=10, after=None)\n--\n\n"
      "Keyset-paginated `dead_letters`. Returns `(entries, next_cursor)`.");
}
PyMethodDef dead_letters_by_task_def() {
  return method<ZeRezur, by_task_desc, &dead_letters_by_task>(
      "dead_letters_by_task($self, task_name, limit=10, offset=0)\n--\n\n"
      "List dead letter queue entries for a single task, newest first.");
}
PyMethodDef purge_dead_by_task_def() {
  return method<ZeRezur, purge_by_task_desc, &purge_dead_by_task>(
      "purge_dead_by_task($self, task_name)\n--\n\nPurge every dead letter entry for a task. Returns the count "
      "removed.");
}
PyMethodDef retry_dead_def() {
  return method<ZeRezur, retry_dead_desc, &retry_dead>(
      "retry_dead($self, dead_id)\n--\n\nRe-enqueue a dead letter job. Returns new job ID.");
}
PyMethodDef purge_dead_def() {
  return method<ZeRezur, purge_dead_desc, &purge_dead>(
      "purge_dead($self, older_than_seconds)\n--\n\nPurge dead letter entries older than given seconds ago.");
}
PyMethodDef delete_dead_def() {
  return method<ZeRezur, delete_dead_desc, &delete_dead>(
      "delete_dead($self, dead_id)\n--\n\nDelete a single dead letter entry without re-enqueueing.");
}
PyMethodDef replay_job_def() {
  return method<ZeRezur, replay_job_desc, &replay_job>(
      "replay_job($self, job_id)\n--\n\nCreate a replay of an existing job (re-enqueue with same payload).");
}
PyMethodDef get_replay_history_def() {
  return method<ZeRezur, replay_history_desc, &get_replay_history>(
      "get_replay_history($self, job_id)\n--\n\nGet replay history for a job.");
}

}  // namespace tarvok::py

/*
 * Renders the statements of the dead letter table: storing a failed job, deleting entries, listing
 * them, and selecting ids for retention, retry and quota work. Small condition builders are joined
 * into filters, from_dead_letter puts a filter and a select list on the table, and each statement
 * adds its own order and limit before rendering. Filters grow in an optional that starts empty or
 * with a first condition. An absent namespace has two meanings, depending on the statement: no
 * restriction at all, or only the rows stored without a namespace.
 */
#include "storage/sql/statements/dead_letters.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "job/new_job.hpp"
#include "json/value.hpp"
#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace dl = dead_letter;

// ---- Deriving the row of a job ----------------------------------------------------------------

DeadLetterInsert dead_letter_insert_for_job(const Job& job, std::string id, std::string reason,
                                            const std::optional<std::string>& replacement_metadata, bool shed,
                                            std::int64_t failed_at) {
  // The topic and subscription are derived from the job's notes and kept beside the entry, because
  // the entry does not carry them itself.
  return {dead_job_entry_from_job(job, std::move(id), std::move(reason), replacement_metadata, shed, failed_at),
          topic_origin_from_notes(job.notes)};
}

// ---- Writes ------------------------------------------------------------------------------------

InsertRow dead_letter_insert_row(const DeadLetterInsert& row) {
  const DeadJobEntry& e = row.entry;
  InsertRow r;
  // Topic and subscription come from the same optional origin, so they are either both written or
  // both NULL. The OptSql wrapper gives the two branches of each conditional a common type, which
  // a plain value and nullopt would lack.
  r.value(dl::id, text(e.id))
      .value(dl::original_job_id, text(e.original_job_id))
      .value(dl::queue, text(e.queue))
      .value(dl::task_name, text(e.task_name))
      .value(dl::payload, bytes(e.payload))
      .value(dl::error, opt_text(e.error))
      .value(dl::retry_count, int4(e.retry_count))
      .value(dl::failed_at, int8(e.failed_at))
      .value(dl::metadata, opt_text(e.metadata))
      .value(dl::notes, opt_text(e.notes))
      .value(dl::priority, int4(e.priority))
      .value(dl::max_retries, int4(e.max_retries))
      .value(dl::timeout_ms, int8(e.timeout_ms))
      .value(dl::result_ttl_ms, opt_int8(e.result_ttl_ms))
      .value(dl::namespace_, opt_text(e.namespace_))
      .value(dl::dlq_retry_count, int4(e.dlq_retry_count))
      .value(dl::topic, row.origin ? OptSql(text(row.origin->topic)) : std::nullopt)
      .value(dl::subscription_name, row.origin ? OptSql(text(row.origin->subscription)) : std::nullopt)
      .value(dl::shed, boolean(e.shed))
      .value(dl::origin_job_id, opt_text(e.origin_job_id))
      .value(dl::job_metadata, opt_text(e.job_metadata))
      .value(dl::enqueued_by, opt_text(e.enqueued_by));
  return r;
}

Rendered insert_dead_letter(SqlDialect dialect, const DeadLetterInsert& row) {
  return insert_dead_letter(dialect, dead_letter_insert_row(row));
}

// The ids are the only condition, so any namespace or age limit has to be applied when they are
// selected.
Rendered delete_dead_letter_by_ids(SqlDialect dialect, std::vector<std::string> ids) {
  return Delete(dl::table).where(in_texts(dl::id, std::move(ids))).render(dialect);
}

Rendered delete_dead_letter_by_id(SqlDialect dialect, std::string_view id) {
  return Delete(dl::table).where(dead_letter_id_eq(id)).render(dialect);
}

// The filter is passed on as it is, also when absent, so a caller that means only part of the
// table must supply one.
Rendered delete_dead_letter_by_filter(SqlDialect dialect, std::optional<Sql> filter) {
  return Delete(dl::table).where(std::move(filter)).render(dialect);
}

Sql where_delete_dead(std::string_view id, const std::optional<std::string>& namespace_name) {
  // The filter is held in an optional because the and_ helpers extend one in place. It has a value
  // from the start, which makes the dereference at the end valid. Without a namespace the id alone
  // decides.
  std::optional<Sql> f = dead_letter_id_eq(id);
  if (namespace_name) and_dead_letter_namespace_eq(f, *namespace_name);
  return std::move(*f);
}

Sql where_purge_dead_by_task(std::string_view task_name, const std::optional<std::string>& namespace_name) {
  // Without a namespace the purge covers the task's entries in every namespace, not just those
  // stored without one.
  std::optional<Sql> f = dead_letter_task_name_eq(task_name);
  if (namespace_name) and_dead_letter_namespace_eq(f, *namespace_name);
  return std::move(*f);
}

// ---- Pieces ------------------------------------------------------------------------------------

Sql dead_letter_id_eq(std::string_view id) {
  return eq(dl::id, text(id));
}
Sql dead_letter_id_lt(std::string_view id) {
  return lt(dl::id, text(id));
}
Sql dead_letter_queue_eq(std::string_view queue) {
  return eq(dl::queue, text(queue));
}
Sql dead_letter_task_name_eq(std::string_view task_name) {
  return eq(dl::task_name, text(task_name));
}
Sql dead_letter_namespace_eq(std::string_view namespace_name) {
  return eq(dl::namespace_, text(namespace_name));
}
Sql dead_letter_shed_eq(bool shed) {
  return eq(dl::shed, boolean(shed));
}
Sql dead_letter_failed_at_eq(std::int64_t at) {
  return eq(dl::failed_at, int8(at));
}
Sql dead_letter_failed_at_lt(std::int64_t at) {
  return lt(dl::failed_at, int8(at));
}
Sql dead_letter_failed_at_le(std::int64_t at) {
  return le(dl::failed_at, int8(at));
}
Sql dead_letter_dlq_retry_count_lt(std::int32_t max) {
  return lt(dl::dlq_retry_count, int4(max));
}
// The cutoff is inclusive and the retry limit is exclusive. With a cutoff of 1000 and max_retries
// of 3, an entry that failed at 1000 with a count of 2 is due, while one with a count of 3 is not.
Sql where_dead_letter_retry_due(std::int64_t cutoff, std::int32_t max_retries) {
  return and_(dead_letter_failed_at_le(cutoff), dead_letter_dlq_retry_count_lt(max_retries));
}
Sql where_dead_letter_auto_retry(std::int64_t cutoff, std::int32_t max_retries, std::vector<std::string> queues) {
  return and_(where_dead_letter_retry_due(cutoff, max_retries), in_texts(dl::queue, std::move(queues)));
}
// Matches one value of shed at a time, so covering both kinds of entry takes two calls.
Sql where_dead_letter_auto_retry_shed(std::int64_t cutoff, std::int32_t max_retries, std::vector<std::string> queues,
                                      bool shed) {
  return and_(where_dead_letter_auto_retry(cutoff, max_retries, std::move(queues)), dead_letter_shed_eq(shed));
}
Sql where_dead_letter_failed_at_eq_id_lt(std::int64_t at, std::string_view id) {
  return and_(dead_letter_failed_at_eq(at), dead_letter_id_lt(id));
}
Sql where_dead_letter_before_cursor(const DeadLetterCursor& cursor) {
  // The OR decides which rows follow the cursor in newest-first order. For a cursor at time 500
  // with id "m", a row at 499 qualifies whatever its id, a row at 500 qualifies only with an id
  // below "m", and the cursor's own row is excluded.
  return keyset_seek_before(Sql(dl::failed_at), cursor.failed_at,
                            or_(dead_letter_failed_at_lt(cursor.failed_at),
                                where_dead_letter_failed_at_eq_id_lt(cursor.failed_at, cursor.id)));
}
// Entries with their own time to live are left to where_dead_letter_ttl_expired. The NULL tests
// are opposites, so no entry can match both conditions.
Sql where_dead_letter_no_ttl_before(std::int64_t cutoff) {
  return and_(is_null(dl::result_ttl_ms), dead_letter_failed_at_lt(cutoff));
}
Sql where_dead_letter_ttl_expired(std::int64_t now) {
  return and_(is_not_null(dl::result_ttl_ms), dead_letter_ttl_elapsed(now));
}

Sql dead_letter_failed_at_asc() {
  return asc(dl::failed_at);
}
Sql dead_letter_failed_at_desc() {
  return desc(dl::failed_at);
}

// Extends the caller's filter in place; an absent filter becomes just this condition, which lets
// callers begin with an empty optional.
void and_dead_letter_namespace_eq(std::optional<Sql>& filter, std::string_view namespace_name) {
  and_extend(filter, dead_letter_namespace_eq(namespace_name));
}
// IS NULL is needed because comparing a column with NULL by = is never true in SQL.
void and_dead_letter_namespace_is_null(std::optional<Sql>& filter) {
  and_extend(filter, is_null(dl::namespace_));
}
void and_dead_letter_queue_eq(std::optional<Sql>& filter, std::string_view queue) {
  and_extend(filter, dead_letter_queue_eq(queue));
}
void and_dead_letter_task_name_eq(std::optional<Sql>& filter, std::string_view task_name) {
  and_extend(filter, dead_letter_task_name_eq(task_name));
}
void and_dead_letter_failed_at_keyset_before(std::optional<Sql>& filter, const DeadLetterCursor& cursor) {
  and_extend(filter, where_dead_letter_before_cursor(cursor));
}

// ---- Statements --------------------------------------------------------------------------------

namespace {

// Without a filter the statement covers the whole table. The unrendered Select is returned so that
// callers can still add grouping, order and limits.
Select from_dead_letter(Sql list, std::optional<Sql> filter = std::nullopt) {
  Select s(dl::table);
  s.columns(std::move(list)).where(std::move(filter));
  return s;
}

// The namespace filter form: the namespace, or the rows without one.
void and_namespace_filter(std::optional<Sql>& filter, const std::optional<std::string>& namespace_name) {
  if (namespace_name) {
    and_dead_letter_namespace_eq(filter, *namespace_name);
  } else {
    and_dead_letter_namespace_is_null(filter);
  }
}

}  // namespace

// The lookup has no namespace condition, so a caller that must stay within one has to check the
// entry it gets back.
Rendered select_dead_letter_by_id(SqlDialect dialect, std::string_view id) {
  return from_dead_letter(dead_letter_select_no_topic(), dead_letter_id_eq(id)).limit(1).render(dialect);
}

// No order is given, so which matching ids fill the batch is up to the database. A caller that
// clears them all deletes each batch and selects again until none is left.
Rendered select_dead_letter_ids_no_ttl_before(SqlDialect dialect, std::int64_t cutoff, std::int64_t limit) {
  return from_dead_letter(dead_letter_select_id(), where_dead_letter_no_ttl_before(cutoff))
      .limit(limit)
      .render(dialect);
}

Rendered select_dead_letter_ids_ttl_expired(SqlDialect dialect, std::int64_t now, std::int64_t limit) {
  return from_dead_letter(dead_letter_select_id(), where_dead_letter_ttl_expired(now)).limit(limit).render(dialect);
}

// Uses the same condition as the id selection but no limit, so it counts the whole set rather than
// one batch.
Rendered count_dead_letter_no_ttl_before(SqlDialect dialect, std::int64_t cutoff) {
  return from_dead_letter(select_count_star(), where_dead_letter_no_ttl_before(cutoff)).render(dialect);
}

Rendered count_dead_letter_ttl_expired(SqlDialect dialect, std::int64_t now) {
  return from_dead_letter(select_count_star(), where_dead_letter_ttl_expired(now)).render(dialect);
}

// Entries without a subscription are filtered out before grouping; otherwise they would add groups
// with a NULL subscription.
Rendered select_dead_letter_counts_by_subscription(SqlDialect dialect) {
  return from_dead_letter(dead_letter_select_topic_subscription_count(), is_not_null(dl::subscription_name))
      .group_by(dead_letter_group_by_topic_subscription())
      .render(dialect);
}

Rendered list_dead_letters(SqlDialect dialect, const std::optional<std::string>& namespace_name, std::int64_t limit,
                           std::int64_t offset) {
  return from_dead_letter(dead_letter_select_listing(), namespace_eq_if(dl::namespace_, namespace_name))
      .order_by(dead_letter_failed_at_desc())
      .limit(limit)
      .offset(offset)
      .render(dialect);
}

std::optional<Rendered> list_dead_letters_by_task(SqlDialect dialect, std::string_view task_name,
                                                  const std::optional<std::string>& namespace_name, std::int64_t limit,
                                                  std::int64_t offset) {
  // No statement is built for a limit below 1, so the caller has to treat nullopt as an empty
  // page. Rendering it would differ by engine: SQLite reads a negative LIMIT as no limit, while
  // PostgreSQL rejects it.
  if (limit < 1) return std::nullopt;
  std::optional<Sql> filter;
  and_dead_letter_task_name_eq(filter, task_name);
  if (namespace_name) and_dead_letter_namespace_eq(filter, *namespace_name);
  // A negative offset is raised to 0, since PostgreSQL refuses one; an offset of -5 therefore
  // gives the first page.
  return from_dead_letter(dead_letter_select_listing(), std::move(filter))
      .order_by(dead_letter_failed_at_desc())
      .limit(limit)
      .offset(std::max<std::int64_t>(offset, 0))
      .render(dialect);
}

std::optional<Rendered> list_dead_letters_after(SqlDialect dialect, const std::optional<DeadLetterCursor>& cursor,
                                                const DeadLetterPageFilters& filters, std::int64_t limit) {
  if (limit < 1) return std::nullopt;
  std::optional<Sql> filter;
  // Without a cursor the listing starts at the newest entry. The other filters should stay the
  // same from page to page, because the cursor records only a position.
  if (cursor) and_dead_letter_failed_at_keyset_before(filter, *cursor);
  if (filters.namespace_) and_dead_letter_namespace_eq(filter, *filters.namespace_);
  if (filters.queue) and_dead_letter_queue_eq(filter, *filters.queue);
  if (filters.task_name) and_dead_letter_task_name_eq(filter, *filters.task_name);
  // The order has to use the same key as the cursor, time and then id, both descending. With rows
  // (500, "b"), (500, "a") and (400, "z") and a limit of 2, the first page ends at (500, "a") and
  // the next one starts at (400, "z"). Ordering by time alone could skip or repeat entries that
  // share a time.
  return from_dead_letter(dead_letter_select_listing(), std::move(filter))
      .order_by(order_dead_letter_by_failed_at_id_desc())
      .limit(limit)
      .render(dialect);
}

Rendered list_dead_letters_for_auto_retry(SqlDialect dialect, std::int64_t cutoff, std::int32_t max_retries,
                                          std::vector<std::string> queues, bool shed,
                                          const std::optional<std::string>& namespace_name, std::int64_t limit) {
  // The namespace is added separately, and when absent it restricts the result to entries without
  // one, so a retry pass has to be run per namespace. The oldest failures come first, so a small
  // limit does not keep them waiting behind newer ones.
  std::optional<Sql> filter = where_dead_letter_auto_retry_shed(cutoff, max_retries, std::move(queues), shed);
  and_namespace_filter(filter, namespace_name);
  return from_dead_letter(dead_letter_select_listing(), std::move(filter))
      .order_by(dead_letter_failed_at_asc())
      .limit(limit)
      .render(dialect);
}

// Counts with the same namespace rule as select_dead_letter_ids_oldest_in_namespace, so an excess
// computed from this count can serve as that selection's limit. With 120 entries and a quota of
// 100, a limit of 20 picks the ones to remove.
Rendered count_dead_letters_in_namespace(SqlDialect dialect, const std::optional<std::string>& namespace_name) {
  std::optional<Sql> filter;
  and_namespace_filter(filter, namespace_name);
  return from_dead_letter(select_count_star(), std::move(filter)).render(dialect);
}

Rendered select_dead_letter_ids_oldest_in_namespace(SqlDialect dialect,
                                                    const std::optional<std::string>& namespace_name,
                                                    std::int64_t limit) {
  std::optional<Sql> filter;
  and_namespace_filter(filter, namespace_name);
  // The id breaks ties between equal failure times, so the choice of the oldest entries is the
  // same on each run over unchanged rows.
  return from_dead_letter(dead_letter_select_id(), std::move(filter))
      .order_by(order_dead_letter_by_failed_at_id_asc())
      .limit(limit)
      .render(dialect);
}

Rendered select_dead_letter_ids_failed_before(SqlDialect dialect, std::int64_t cutoff,
                                              const std::optional<std::string>& namespace_name, std::int64_t limit) {
  // Strictly before, so an entry that failed exactly at the cutoff is kept. Here an absent
  // namespace means all namespaces, unlike in the quota selection above.
  std::optional<Sql> filter = dead_letter_failed_at_lt(cutoff);
  if (namespace_name) and_dead_letter_namespace_eq(filter, *namespace_name);
  return from_dead_letter(dead_letter_select_id(), std::move(filter)).limit(limit).render(dialect);
}

}  // namespace tarvok::sql

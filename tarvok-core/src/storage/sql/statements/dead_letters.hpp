#pragma once
// The statements of `dead_letter`: the INSERT of a dead-lettered or shed job, the DELETEs of the
// retry, the administration and the purges, the lookup before a retry, the listings, the automatic
// retry selection, the row-quota trim, the retention selections with their dry-run counts and the
// per-subscription counts. Rows are read back by position into `DeadLetterRow` (the lookup) or
// `DeadLetterListEntry` (every listing).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/job_error.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/sql/statement.hpp"

namespace tarvok::sql {

// The (failed_at, id) pair of the last entry of the previous keyset page.
struct DeadLetterCursor {
  std::int64_t failed_at = 0;
  std::string id;
};

// ---- Rows --------------------------------------------------------------------------------------
// The row the INSERT writes: the entry's 20 fields and the topic origin of the job, which fills the
// topic and subscription_name columns.
struct DeadLetterInsert {
  DeadJobEntry entry;
  std::optional<TopicOrigin> origin;
};

// A listing's row: DeadJobEntry without `job_metadata` and `enqueued_by`; the payload is not read
// and stays empty.
struct DeadLetterListEntry {
  std::string id;
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  std::optional<std::string> error;
  std::int32_t retry_count = 0;
  std::int64_t failed_at = 0;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int32_t priority = 0;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  std::int32_t dlq_retry_count = 0;
  std::optional<std::string> origin_job_id;
  bool shed = false;

  friend bool operator==(const DeadLetterListEntry&, const DeadLetterListEntry&) = default;
};

// The lookup's row: DeadJobEntry in its order (the listing's fields, then these).
struct DeadLetterRow : DeadLetterListEntry {
  std::optional<std::string> job_metadata;
  std::optional<std::string> enqueued_by;

  friend bool operator==(const DeadLetterRow&, const DeadLetterRow&) = default;
};

// ---- Deriving the row of a job ----------------------------------------------------------------
// dead_job_entry_from_job with the topic origin of the job's notes (topic_origin_from_notes).
DeadLetterInsert dead_letter_insert_for_job(const Job& job, std::string id, std::string reason,
                                            const std::optional<std::string>& replacement_metadata, bool shed,
                                            std::int64_t failed_at);

// ---- Writes ------------------------------------------------------------------------------------
InsertRow dead_letter_insert_row(const DeadLetterInsert& row);
Rendered insert_dead_letter(SqlDialect dialect, const DeadLetterInsert& row);
Rendered delete_dead_letter_by_ids(SqlDialect dialect, std::vector<std::string> ids);
Rendered delete_dead_letter_by_id(SqlDialect dialect, std::string_view id);
// DELETE FROM dead_letter [WHERE filter]; every row without a filter.
Rendered delete_dead_letter_by_filter(SqlDialect dialect, std::optional<Sql> filter);
// The filters of delete_dead and purge_dead_by_task: id = ? / task_name = ?, then namespace = ?
// when one is given (every namespace otherwise).
Sql where_delete_dead(std::string_view id, const std::optional<std::string>& namespace_name);
Sql where_purge_dead_by_task(std::string_view task_name, const std::optional<std::string>& namespace_name);

// ---- Pieces ------------------------------------------------------------------------------------
Sql dead_letter_id_eq(std::string_view id);
Sql dead_letter_id_lt(std::string_view id);
Sql dead_letter_queue_eq(std::string_view queue);
Sql dead_letter_task_name_eq(std::string_view task_name);
Sql dead_letter_namespace_eq(std::string_view namespace_name);
Sql dead_letter_shed_eq(bool shed);
Sql dead_letter_failed_at_eq(std::int64_t at);
Sql dead_letter_failed_at_lt(std::int64_t at);
Sql dead_letter_failed_at_le(std::int64_t at);
Sql dead_letter_dlq_retry_count_lt(std::int32_t max);

Sql where_dead_letter_retry_due(std::int64_t cutoff, std::int32_t max_retries);
Sql where_dead_letter_auto_retry(std::int64_t cutoff, std::int32_t max_retries, std::vector<std::string> queues);
Sql where_dead_letter_auto_retry_shed(std::int64_t cutoff, std::int32_t max_retries, std::vector<std::string> queues,
                                      bool shed);
Sql where_dead_letter_failed_at_eq_id_lt(std::int64_t at, std::string_view id);
// failed_at <= at AND (failed_at < at OR (failed_at = at AND id < id)): the rows after the cursor,
// newest first, the leading bound letting an index seek to the cursor.
Sql where_dead_letter_before_cursor(const DeadLetterCursor& cursor);
Sql where_dead_letter_no_ttl_before(std::int64_t cutoff);
Sql where_dead_letter_ttl_expired(std::int64_t now);

Sql dead_letter_failed_at_asc();
Sql dead_letter_failed_at_desc();

// Filter extenders: each adds one condition to the filter assembled so far.
void and_dead_letter_namespace_eq(std::optional<Sql>& filter, std::string_view namespace_name);
void and_dead_letter_namespace_is_null(std::optional<Sql>& filter);
void and_dead_letter_queue_eq(std::optional<Sql>& filter, std::string_view queue);
void and_dead_letter_task_name_eq(std::optional<Sql>& filter, std::string_view task_name);
void and_dead_letter_failed_at_keyset_before(std::optional<Sql>& filter, const DeadLetterCursor& cursor);

// ---- Statements --------------------------------------------------------------------------------
// The 19 columns of one entry, LIMIT 1; no namespace condition (the caller compares it).
Rendered select_dead_letter_by_id(SqlDialect dialect, std::string_view id);
// Retention: rows without their own time to live that failed before `cutoff`.
Rendered select_dead_letter_ids_no_ttl_before(SqlDialect dialect, std::int64_t cutoff, std::int64_t limit);
// Retention: rows whose failed_at + result_ttl_ms lies before `now`.
Rendered select_dead_letter_ids_ttl_expired(SqlDialect dialect, std::int64_t now, std::int64_t limit);
Rendered count_dead_letter_no_ttl_before(SqlDialect dialect, std::int64_t cutoff);
Rendered count_dead_letter_ttl_expired(SqlDialect dialect, std::int64_t now);
// (topic, subscription_name, count) per subscription that has dead letters; read as the backlog
// statistics read their per-subscription counts.
Rendered select_dead_letter_counts_by_subscription(SqlDialect dialect);
// Newest failure first; the namespace when given, every namespace otherwise.
Rendered list_dead_letters(SqlDialect dialect, const std::optional<std::string>& namespace_name, std::int64_t limit,
                           std::int64_t offset);
// One task's entries; nullopt (no statement to run) for a limit below 1; a negative offset is 0.
std::optional<Rendered> list_dead_letters_by_task(SqlDialect dialect, std::string_view task_name,
                                                  const std::optional<std::string>& namespace_name, std::int64_t limit,
                                                  std::int64_t offset);
struct DeadLetterPageFilters {
  std::optional<std::string> namespace_;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
};
// Keyset page over (failed_at DESC, id DESC); nullopt (no statement) for a limit below 1.
std::optional<Rendered> list_dead_letters_after(SqlDialect dialect, const std::optional<DeadLetterCursor>& cursor,
                                                const DeadLetterPageFilters& filters, std::int64_t limit);
// Entries due for automatic retry, oldest failure first: failed at or before `cutoff`, retried
// fewer than `max_retries` times, in one of `queues`, with the given shed flag, of the namespace
// (rows without one when none is given).
Rendered list_dead_letters_for_auto_retry(SqlDialect dialect, std::int64_t cutoff, std::int32_t max_retries,
                                          std::vector<std::string> queues, bool shed,
                                          const std::optional<std::string>& namespace_name, std::int64_t limit);
// The row quota: the rows of a namespace (rows without one when none is given), and its oldest.
Rendered count_dead_letters_in_namespace(SqlDialect dialect, const std::optional<std::string>& namespace_name);
Rendered select_dead_letter_ids_oldest_in_namespace(SqlDialect dialect,
                                                    const std::optional<std::string>& namespace_name,
                                                    std::int64_t limit);
// purge_dead: rows that failed before `cutoff`, of the namespace when given, TTL or not.
Rendered select_dead_letter_ids_failed_before(SqlDialect dialect, std::int64_t cutoff,
                                              const std::optional<std::string>& namespace_name, std::int64_t limit);

// ---- Row readers -------------------------------------------------------------------------------
// The columns both projections share, in their order; the lookup's projection also holds the payload
// after task_name.
template <class Reader, class Entry>
Result<void> read_dead_letter_shared(Reader& r, Entry& e, bool with_payload) {
  e.id = TRY(r.text());
  e.original_job_id = TRY(r.text());
  e.queue = TRY(r.text());
  e.task_name = TRY(r.text());
  if (with_payload) e.payload = TRY(r.bytes());
  e.error = TRY(r.opt_text());
  e.retry_count = TRY(r.int4());
  e.failed_at = TRY(r.int8());
  e.metadata = TRY(r.opt_text());
  e.notes = TRY(r.opt_text());
  e.priority = TRY(r.int4());
  e.max_retries = TRY(r.int4());
  e.timeout_ms = TRY(r.int8());
  e.result_ttl_ms = TRY(r.opt_int8());
  e.namespace_ = TRY(r.opt_text());
  e.dlq_retry_count = TRY(r.int4());
  e.origin_job_id = TRY(r.opt_text());
  e.shed = TRY(r.boolean());
  return {};
}

// A row of dead_letter_select_no_topic (20 columns).
template <class Reader>
Result<DeadLetterRow> read_dead_letter_row(Reader& r) {
  DeadLetterRow e;
  TRY(read_dead_letter_shared(r, e, true));
  e.job_metadata = TRY(r.opt_text());
  e.enqueued_by = TRY(r.opt_text());
  return e;
}

// A row of dead_letter_select_listing (17 columns); the payload stays empty.
template <class Reader>
Result<DeadLetterListEntry> read_dead_letter_list_entry(Reader& r) {
  DeadLetterListEntry e;
  TRY(read_dead_letter_shared(r, e, false));
  return e;
}

}  // namespace tarvok::sql

/*
 * Builds the column lists, counts, join, grouping, ordering and small expressions shared by
 * storage queries, as Sql pieces rather than finished statements. The functions keep no state and
 * return a fresh piece on each call; identifier quoting and placeholder form stay open until the
 * piece is rendered. The order of columns in a select list is the order of the fields in the
 * result, so code that reads a row by position has to change together with its list. Lists that
 * mix plain columns with an aggregate need a GROUP BY over those same plain columns.
 */
#include "storage/sql/select_lists.hpp"

#include <string>
#include <utility>

#include "storage/sql/schema.hpp"

namespace tarvok::sql {

Sql dead_letter_select_all() {
  // columns() writes each column as table.name with both parts quoted, so the names stay
  // unambiguous when the list is used over a join.
  return columns(dead_letter::all);
}
Sql replay_history_select_all() {
  return columns(replay_history::all);
}
Sql task_logs_select_all() {
  return columns(task_logs::all);
}
Sql topics_select_all() {
  return columns(topics::all);
}
Sql topic_subscriptions_select_all() {
  return columns(topic_subscriptions::all);
}
Sql distributed_locks_select_all() {
  return columns(distributed_locks::all);
}
Sql workers_select_all() {
  return columns(workers::all);
}
Sql periodic_tasks_select_all() {
  return columns(periodic_tasks::all);
}
Sql job_errors_select_all() {
  return columns(job_errors::all);
}
Sql circuit_breakers_select_all() {
  return columns(circuit_breakers::all);
}
Sql dashboard_settings_select_all() {
  return columns(dashboard_settings::all);
}
Sql rate_limits_select_all_sqlite() {
  return columns(rate_limits::all);
}
Sql topic_messages_select_all() {
  return columns(topic_messages::all);
}
Sql job_steps_select_all() {
  return columns(job_steps::all);
}
Sql task_metrics_select_all() {
  return columns(task_metrics::all);
}

// Columns are named by hand, so one added to jobs::all does not appear here by itself. The
// trailing underscore in namespace_ is there because namespace is a C++ keyword.
Sql jobs_select_no_blobs() {
  using namespace jobs;
  return columns({id,           queue,         task_name,    status,      priority,     created_at,
                  scheduled_at, started_at,    completed_at, retry_count, max_retries,  error,
                  timeout_ms,   unique_key,    progress,     metadata,    notes,        cancel_requested,
                  expires_at,   result_ttl_ms, namespace_,   has_deps,    debounce_key, enqueued_by});
}
// The payload is field 4 and the result field 13, so positions differ from jobs_select_no_blobs()
// from the fourth field on: status is field 4 there and field 5 here. A row reader for one list
// cannot be used on the other.
Sql jobs_select_job_row() {
  using namespace jobs;
  return columns(
      {id,           queue,        task_name,   payload,          status,     priority,      created_at, scheduled_at,
       started_at,   completed_at, retry_count, max_retries,      result,     error,         timeout_ms, unique_key,
       progress,     metadata,     notes,       cancel_requested, expires_at, result_ttl_ms, namespace_, has_deps,
       debounce_key, enqueued_by});
}
Sql jobs_select_all() {
  return columns(jobs::all);
}
// This list matches jobs_select_no_blobs() up to namespace_, field 21, and then parts from it: it
// has no has_deps or debounce_key, so enqueued_by is field 22 here and field 24 there.
Sql archived_jobs_select_no_blobs() {
  using namespace archived_jobs;
  return columns({id,           queue,         task_name,    status,      priority,    created_at,
                  scheduled_at, started_at,    completed_at, retry_count, max_retries, error,
                  timeout_ms,   unique_key,    progress,     metadata,    notes,       cancel_requested,
                  expires_at,   result_ttl_ms, namespace_,   enqueued_by});
}
Sql archived_jobs_select_all() {
  return columns(archived_jobs::all);
}

Sql dead_letter_select_no_topic() {
  using namespace dead_letter;
  return columns({id,         original_job_id, queue,         task_name, payload,      error,      retry_count,
                  failed_at,  metadata,        notes,         priority,  max_retries,  timeout_ms, result_ttl_ms,
                  namespace_, dlq_retry_count, origin_job_id, shed,      job_metadata, enqueued_by});
}
// Without the payload, error moves up to field 5 from field 6 in dead_letter_select_no_topic(),
// and the later fields shift with it.
Sql dead_letter_select_listing() {
  using namespace dead_letter;
  return columns({id, original_job_id, queue, task_name, error, retry_count, failed_at, metadata, notes, priority,
                  max_retries, timeout_ms, result_ttl_ms, namespace_, dlq_retry_count, origin_job_id, shed});
}
Sql dead_letter_select_id() {
  // A single Column converts to Sql through its constructor, so no columns() call is needed.
  return dead_letter::id;
}
Sql topic_subscriptions_select_topic_subscription() {
  return columns({topic_subscriptions::topic, topic_subscriptions::subscription_name});
}
Sql topic_subscriptions_select_topic_cursor() {
  return columns({topic_subscriptions::topic, topic_subscriptions::cursor});
}
Sql topic_subscriptions_select_topic_subscription_cursor() {
  return columns({topic_subscriptions::topic, topic_subscriptions::subscription_name, topic_subscriptions::cursor});
}
Sql topic_deliveries_select_topic_subscription() {
  return columns({topic_deliveries::topic, topic_deliveries::subscription_name});
}
Sql jobs_select_cancel_requested_namespace() {
  return columns({jobs::cancel_requested, jobs::namespace_});
}
Sql jobs_select_status_retry_namespace() {
  return columns({jobs::status, jobs::retry_count, jobs::namespace_});
}
Sql execution_claims_select_job_settle_deadline() {
  return columns({execution_claims::job_id, execution_claims::settle_deadline_ms});
}
Sql execution_claims_select_job_worker() {
  return columns({execution_claims::job_id, execution_claims::worker_id});
}
Sql execution_claims_select_worker_epoch() {
  return columns({execution_claims::worker_id, execution_claims::epoch});
}
Sql execution_claims_select_job_epoch_pg() {
  return columns({execution_claims::job_id, execution_claims::epoch});
}
Sql job_steps_select_key_kind_result() {
  return columns({job_steps::step_key, job_steps::kind, job_steps::result});
}
Sql job_steps_select_key_kind_wake() {
  return columns({job_steps::step_key, job_steps::kind, job_steps::wake_at});
}

Sql dead_letter_count_id() {
  return count(dead_letter::id);
}
Sql archived_jobs_count_id() {
  return count(archived_jobs::id);
}
Sql jobs_count_id() {
  return count(jobs::id);
}
Sql select_count_star() {
  return count_star();
}
// Both plain columns stand outside the aggregate, so the statement must group by them, as
// dead_letter_group_by_topic_subscription() does.
Sql dead_letter_select_topic_subscription_count() {
  return list({dead_letter::topic, dead_letter::subscription_name, dead_letter_count_id()});
}
// Grouped with group_jobs_by_topic_subscription(), this gives the oldest creation time of each
// topic and subscription pair.
Sql jobs_select_topic_subscription_min_created() {
  return list({jobs::topic, jobs::subscription_name, min(jobs::created_at)});
}
// Pairs with group_jobs_by_topic_subscription_status(). A pair with jobs in two statuses comes
// back as two rows, one count in each.
Sql jobs_select_topic_subscription_status_count() {
  return list({jobs::topic, jobs::subscription_name, jobs::status, jobs_count_id()});
}
Sql jobs_select_status_count() {
  return list({jobs::status, jobs_count_id()});
}
Sql jobs_select_queue_status_count() {
  return list({jobs::queue, jobs::status, jobs_count_id()});
}
Sql topic_deliveries_select_message_count() {
  return list({topic_deliveries::message_id, count_star()});
}
// With no plain column in the list, an ungrouped statement returns exactly one row even when
// nothing matches: the count is then 0 and the minimum is NULL.
Sql topic_messages_select_count_min_created() {
  return list({count_star(), min(topic_messages::created_at)});
}

Sql topic_messages_join_deliveries(std::string_view subscription_name) {
  // The subscription test belongs in ON, not in WHERE. A message with no delivery row for this
  // subscription then still comes back, with NULL delivery columns; the same test in WHERE would
  // drop it.
  Sql on = and_(and_(eq(topic_deliveries::topic, topic_messages::topic),
                     eq(topic_deliveries::subscription_name, text(subscription_name))),
                eq(topic_deliveries::message_id, topic_messages::id));
  return left_join(topic_messages::table, topic_deliveries::table, std::move(on));
}

// GROUP BY treats NULLs as equal, so rows with neither a topic nor a subscription name fall into
// one group of their own.
Sql dead_letter_group_by_topic_subscription() {
  return columns({dead_letter::topic, dead_letter::subscription_name});
}
Sql group_jobs_by_queue_status() {
  return columns({jobs::queue, jobs::status});
}
Sql group_jobs_by_topic_subscription() {
  return columns({jobs::topic, jobs::subscription_name});
}
Sql group_jobs_by_topic_subscription_status() {
  return columns({jobs::topic, jobs::subscription_name, jobs::status});
}

Sql order_job_errors_by_attempt_asc() {
  return asc(job_errors::attempt);
}
Sql order_topic_messages_by_id_asc() {
  return asc(topic_messages::id);
}
Sql order_replay_history_by_replayed_at_desc() {
  return desc(replay_history::replayed_at);
}
// Given (priority, scheduled_at) rows (5, 100), (5, 90) and (9, 200), the order is (9, 200), (5,
// 90), (5, 100). The id settles ties on both keys, so the order does not vary between runs.
Sql order_jobs_by_dequeue_priority() {
  return list({desc(jobs::priority), asc(jobs::scheduled_at), asc(jobs::id)});
}
Sql order_jobs_by_priority_newest_first() {
  return list({desc(jobs::priority), desc(jobs::scheduled_at), desc(jobs::id)});
}
Sql order_jobs_by_created_at_id_asc() {
  return list({asc(jobs::created_at), asc(jobs::id)});
}
// Several jobs can share one created_at; the id as second key keeps their order fixed, which
// paging by (created_at, id) depends on.
Sql order_jobs_by_created_at_id_desc() {
  return list({desc(jobs::created_at), desc(jobs::id)});
}
Sql order_archived_jobs_by_created_at_id_desc() {
  return list({desc(archived_jobs::created_at), desc(archived_jobs::id)});
}
Sql archived_jobs_finished_at() {
  return coalesce(archived_jobs::completed_at, archived_jobs::created_at);
}
// The sort uses the same expression as the keyset key. Sorting by completed_at alone would place
// rows without one apart from where the cursor expects them.
Sql order_archived_jobs_by_finished_at_id_desc() {
  return list({desc(archived_jobs_finished_at()), desc(archived_jobs::id)});
}
// Sorts on the bare column, so rows with a NULL completed_at come first in SQLite and last in
// PostgreSQL unless the statement filters them out.
Sql order_archived_jobs_by_completed_at_id_asc() {
  return list({asc(archived_jobs::completed_at), asc(archived_jobs::id)});
}
// The bound must be <= and not <. With at = 500 and cursor id "m", a row with key 500 and id "c"
// still belongs to the next page, and a strict bound would cut it off.
Sql keyset_seek_before(Sql key, std::int64_t at, Sql before) {
  return and_(le(std::move(key), int8(at)), std::move(before));
}
Sql order_dead_letter_by_failed_at_id_desc() {
  return list({desc(dead_letter::failed_at), desc(dead_letter::id)});
}
Sql order_dead_letter_by_failed_at_id_asc() {
  return list({asc(dead_letter::failed_at), asc(dead_letter::id)});
}
Sql order_topic_subscriptions_by_created_at_name() {
  return list({asc(topic_subscriptions::created_at), asc(topic_subscriptions::subscription_name)});
}

// "timeout" becomes "%timeout%". An empty search gives "%%", which matches every text that is not
// NULL.
std::string like_contains_pattern(std::string_view search) {
  std::string pattern = "%";
  pattern += search;
  pattern += '%';
  return pattern;
}
Sql jobs_error_like(std::string_view pattern) {
  return like(jobs::error, text(pattern));
}
Sql jobs_metadata_like(std::string_view pattern) {
  return like(jobs::metadata, text(pattern));
}
Sql archived_jobs_error_like(std::string_view pattern) {
  return like(archived_jobs::error, text(pattern));
}
Sql archived_jobs_metadata_like(std::string_view pattern) {
  return like(archived_jobs::metadata, text(pattern));
}

// The comparison is strict: with completed_at 1000 and a time to live of 4000, the row is still
// kept at now = 5000 and has elapsed at 5001. If either column is NULL the result is NULL, so a
// WHERE clause does not select the row.
Sql archived_jobs_ttl_elapsed(std::int64_t now) {
  return gt(minus(int8(now), archived_jobs::completed_at), archived_jobs::result_ttl_ms);
}
// A start of 1000 and a timeout of 30000 give 31000. A NULL started_at makes the sum NULL, so
// ordinary comparisons with it select nothing.
Sql jobs_run_deadline_expr() {
  return plus(jobs::started_at, jobs::timeout_ms);
}
Sql dead_letter_ttl_elapsed(std::int64_t now) {
  return gt(minus(int8(now), dead_letter::failed_at), dead_letter::result_ttl_ms);
}
// The amount is bound rather than written into the text, so the SQL stays the same for different
// amounts.
Sql topic_deliveries_attempts_plus_bind(std::int32_t amount) {
  return plus(topic_deliveries::attempts, int4(amount));
}
Sql jobs_retry_count_plus_bind(std::int32_t amount) {
  return plus(jobs::retry_count, int4(amount));
}

}  // namespace tarvok::sql

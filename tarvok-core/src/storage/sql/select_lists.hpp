#pragma once
// The shared pieces of the backends' reads: select lists, aggregates, the messages-deliveries join,
// GROUP BY and ORDER BY lists, and the LIKE comparisons of the job listings. Each piece is written
// once and renders in either dialect; the holding statement writes SELECT, FROM, GROUP BY and
// ORDER BY around it.
#include <cstdint>
#include <string_view>

#include "storage/sql/sql.hpp"

namespace tarvok::sql {

// ---- Whole-row select lists, in table column order ---------------------------------------------
Sql dead_letter_select_all();
Sql replay_history_select_all();
Sql task_logs_select_all();
Sql topics_select_all();
Sql topic_subscriptions_select_all();
Sql distributed_locks_select_all();
Sql workers_select_all();
Sql periodic_tasks_select_all();
Sql job_errors_select_all();
Sql circuit_breakers_select_all();
Sql dashboard_settings_select_all();
Sql rate_limits_select_all_sqlite();  // PostgreSQL reads this row through a fixed text
Sql topic_messages_select_all();
Sql job_steps_select_all();
Sql task_metrics_select_all();

// ---- Job select lists (namespace before has_deps in every jobs list) ---------------------------
Sql jobs_select_no_blobs();           // 24 columns: no payload, result, topic, subscription_name
Sql jobs_select_job_row();            // 26 columns: the Job record's fields in its order
Sql jobs_select_all();                // 28 columns: the 26 with topic, subscription_name after has_deps
Sql archived_jobs_select_no_blobs();  // 22 columns: no payload, result
Sql archived_jobs_select_all();       // 24 columns, table order

// ---- Partial select lists ----------------------------------------------------------------------
Sql dead_letter_select_no_topic();  // 19: the whole row less topic, subscription_name, shed
Sql dead_letter_select_listing();   // 16: the 19 less payload, job_metadata, enqueued_by
Sql dead_letter_select_id();
Sql topic_subscriptions_select_topic_subscription();
Sql topic_subscriptions_select_topic_cursor();
Sql topic_subscriptions_select_topic_subscription_cursor();
Sql topic_deliveries_select_topic_subscription();  // after SELECT DISTINCT
Sql jobs_select_cancel_requested_namespace();
Sql jobs_select_status_retry_namespace();
Sql execution_claims_select_job_settle_deadline();
Sql execution_claims_select_job_worker();
Sql execution_claims_select_worker_epoch();
Sql execution_claims_select_job_epoch_pg();  // the RETURNING list of the claims batch
Sql job_steps_select_key_kind_result();
Sql job_steps_select_key_kind_wake();

// ---- Aggregates --------------------------------------------------------------------------------
Sql dead_letter_count_id();    // count(dead_letter.id)
Sql archived_jobs_count_id();  // count(archived_jobs.id)
Sql jobs_count_id();           // count(jobs.id)
Sql select_count_star();       // COUNT(*)
Sql dead_letter_select_topic_subscription_count();
Sql jobs_select_topic_subscription_min_created();
Sql jobs_select_topic_subscription_status_count();
Sql jobs_select_status_count();
Sql jobs_select_queue_status_count();
Sql topic_deliveries_select_message_count();    // message_id, COUNT(*)
Sql topic_messages_select_count_min_created();  // COUNT(*), min(created_at)

// ---- The one join: messages of a topic with one subscription's deliveries ----------------------
// (topic_messages LEFT OUTER JOIN topic_deliveries ON (((d.topic = m.topic) AND
// (d.subscription_name = ?)) AND (d.message_id = m.id))); the subscription name is its one bind.
// The FROM of the holding statement is written by the frame.
Sql topic_messages_join_deliveries(std::string_view subscription_name);

// ---- GROUP BY lists ----------------------------------------------------------------------------
Sql dead_letter_group_by_topic_subscription();
Sql group_jobs_by_queue_status();
Sql group_jobs_by_topic_subscription();
Sql group_jobs_by_topic_subscription_status();

// ---- ORDER BY terms ----------------------------------------------------------------------------
Sql order_job_errors_by_attempt_asc();
Sql order_topic_messages_by_id_asc();
Sql order_replay_history_by_replayed_at_desc();
Sql order_jobs_by_dequeue_priority();       // priority DESC, scheduled_at ASC, id ASC
Sql order_jobs_by_priority_newest_first();  // priority DESC, scheduled_at DESC, id DESC
Sql order_jobs_by_created_at_id_asc();
Sql order_jobs_by_created_at_id_desc();
Sql order_archived_jobs_by_created_at_id_desc();
// The archive keyset's sort key: completed_at, or created_at for a row without one (the same key
// the cursor carries, so a page boundary on such a row loses nothing).
Sql archived_jobs_finished_at();
Sql order_archived_jobs_by_finished_at_id_desc();
Sql order_archived_jobs_by_completed_at_id_asc();
Sql order_dead_letter_by_failed_at_id_desc();
// (key <= at) AND (before): `before` is a keyset predicate, key < at OR (key = at AND id < cursor
// id), and the bound in front repeats the range it implies. A planner that derives no range from a
// disjunction (PostgreSQL's) then seeks the (key, id) index to the cursor instead of reading every
// newer row; the rows selected are the same. The bound binds `at` before the predicate's binds.
Sql keyset_seek_before(Sql key, std::int64_t at, Sql before);
Sql order_dead_letter_by_failed_at_id_asc();
Sql order_topic_subscriptions_by_created_at_name();

// ---- LIKE comparisons over the error and metadata texts ----------------------------------------
// (column LIKE ?) with the pattern bound as text. The pattern is the caller's search text between
// two percent signs, unescaped, so % and _ in it keep their wildcard meaning.
std::string like_contains_pattern(std::string_view search);
Sql jobs_error_like(std::string_view pattern);
Sql jobs_metadata_like(std::string_view pattern);
Sql archived_jobs_error_like(std::string_view pattern);
Sql archived_jobs_metadata_like(std::string_view pattern);

// ---- Computed expressions ----------------------------------------------------------------------
// (? - completed_at) > result_ttl_ms and (? - failed_at) > result_ttl_ms: a row whose own time to
// live ran out by `now`. The age is compared, not completed_at + result_ttl_ms, so a time to live
// near the 64-bit maximum cannot overflow the sum and fail the whole statement.
Sql archived_jobs_ttl_elapsed(std::int64_t now);
Sql dead_letter_ttl_elapsed(std::int64_t now);
Sql jobs_run_deadline_expr();  // (started_at + timeout_ms)
Sql topic_deliveries_attempts_plus_bind(std::int32_t amount);
Sql jobs_retry_count_plus_bind(std::int32_t amount);

}  // namespace tarvok::sql

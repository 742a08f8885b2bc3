/*
 * Gives statement builders compile-time names for tables and columns, so a misspelt column is a
 * compile error instead of a failing query. Inside a namespace, `table` resolves to that
 * namespace's own constant, and a Column carries it along with the column name, which keeps
 * same-named columns of joined tables apart. The `all` arrays fix the positions that a reader
 * going through a row by position depends on, so a change of order here must be matched in the
 * readers. Array sizes are written by hand: an extra entry fails to compile, but a missing one is
 * caught only if Column cannot be default-constructed.
 */
#pragma once
// The tables of the core schema as the statements name them: one namespace per table with its
// name (`table`), a constant per column (a C++ keyword gets a trailing underscore: `namespace_`)
// and `all`, the whole-row column order that select lists follow. For `jobs` that order puts
// namespace before has_deps (the table itself stores has_deps first); the others follow the table.
#include <array>

#include "storage/sql/sql.hpp"

namespace tarvok::sql {

namespace jobs {
// Must come before the columns, whose constant initializers read it; the other namespaces follow
// the same order.
inline constexpr std::string_view table = "jobs";
inline constexpr Column id{table, "id"};
inline constexpr Column queue{table, "queue"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column payload{table, "payload"};
inline constexpr Column status{table, "status"};
inline constexpr Column priority{table, "priority"};
inline constexpr Column created_at{table, "created_at"};
inline constexpr Column scheduled_at{table, "scheduled_at"};
inline constexpr Column started_at{table, "started_at"};
inline constexpr Column completed_at{table, "completed_at"};
inline constexpr Column retry_count{table, "retry_count"};
inline constexpr Column max_retries{table, "max_retries"};
inline constexpr Column result{table, "result"};
inline constexpr Column error{table, "error"};
inline constexpr Column timeout_ms{table, "timeout_ms"};
inline constexpr Column unique_key{table, "unique_key"};
inline constexpr Column progress{table, "progress"};
inline constexpr Column metadata{table, "metadata"};
inline constexpr Column notes{table, "notes"};
inline constexpr Column cancel_requested{table, "cancel_requested"};
inline constexpr Column expires_at{table, "expires_at"};
inline constexpr Column result_ttl_ms{table, "result_ttl_ms"};
// Only the C++ identifier has the underscore; the string must stay the bare SQL name.
inline constexpr Column namespace_{table, "namespace"};
inline constexpr Column has_deps{table, "has_deps"};
inline constexpr Column topic{table, "topic"};
inline constexpr Column subscription_name{table, "subscription_name"};
inline constexpr Column debounce_key{table, "debounce_key"};
inline constexpr Column enqueued_by{table, "enqueued_by"};
// Counting from 0, namespace_ is read at position 22 and has_deps at 23. A SELECT * follows the
// stored order and would hand a positional reader those two swapped, so whole-row reads have to
// spell out this list.
inline constexpr std::array<Column, 28> all{id,           queue,
                                            task_name,    payload,
                                            status,       priority,
                                            created_at,   scheduled_at,
                                            started_at,   completed_at,
                                            retry_count,  max_retries,
                                            result,       error,
                                            timeout_ms,   unique_key,
                                            progress,     metadata,
                                            notes,        cancel_requested,
                                            expires_at,   result_ttl_ms,
                                            namespace_,   has_deps,
                                            topic,        subscription_name,
                                            debounce_key, enqueued_by};
}  // namespace jobs

namespace archived_jobs {
// Repeats the order of jobs::all for its first 23 entries, id to namespace_, then leaves out
// has_deps, topic, subscription_name and debounce_key. Position 23 is therefore enqueued_by here
// but has_deps in jobs, so a reader written for one whole row cannot be used on the other. A new
// column in jobs does not appear here by itself.
inline constexpr std::string_view table = "archived_jobs";
inline constexpr Column id{table, "id"};
inline constexpr Column queue{table, "queue"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column payload{table, "payload"};
inline constexpr Column status{table, "status"};
inline constexpr Column priority{table, "priority"};
inline constexpr Column created_at{table, "created_at"};
inline constexpr Column scheduled_at{table, "scheduled_at"};
inline constexpr Column started_at{table, "started_at"};
inline constexpr Column completed_at{table, "completed_at"};
inline constexpr Column retry_count{table, "retry_count"};
inline constexpr Column max_retries{table, "max_retries"};
inline constexpr Column result{table, "result"};
inline constexpr Column error{table, "error"};
inline constexpr Column timeout_ms{table, "timeout_ms"};
inline constexpr Column unique_key{table, "unique_key"};
inline constexpr Column progress{table, "progress"};
inline constexpr Column metadata{table, "metadata"};
inline constexpr Column notes{table, "notes"};
inline constexpr Column cancel_requested{table, "cancel_requested"};
inline constexpr Column expires_at{table, "expires_at"};
inline constexpr Column result_ttl_ms{table, "result_ttl_ms"};
inline constexpr Column namespace_{table, "namespace"};
inline constexpr Column enqueued_by{table, "enqueued_by"};
inline constexpr std::array<Column, 24> all{
    id,         queue,        task_name,   payload,          status,     priority,      created_at, scheduled_at,
    started_at, completed_at, retry_count, max_retries,      result,     error,         timeout_ms, unique_key,
    progress,   metadata,     notes,       cancel_requested, expires_at, result_ttl_ms, namespace_, enqueued_by};
}  // namespace archived_jobs

namespace dead_letter {
// Several names are close but stand for separate columns: original_job_id and origin_job_id,
// retry_count and dlq_retry_count, metadata and job_metadata. They share one C++ type, so picking
// the wrong one of a pair still compiles and only shows up in the data.
inline constexpr std::string_view table = "dead_letter";
inline constexpr Column id{table, "id"};
inline constexpr Column original_job_id{table, "original_job_id"};
inline constexpr Column queue{table, "queue"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column payload{table, "payload"};
inline constexpr Column error{table, "error"};
inline constexpr Column retry_count{table, "retry_count"};
inline constexpr Column failed_at{table, "failed_at"};
inline constexpr Column metadata{table, "metadata"};
inline constexpr Column notes{table, "notes"};
inline constexpr Column priority{table, "priority"};
inline constexpr Column max_retries{table, "max_retries"};
inline constexpr Column timeout_ms{table, "timeout_ms"};
inline constexpr Column result_ttl_ms{table, "result_ttl_ms"};
inline constexpr Column namespace_{table, "namespace"};
inline constexpr Column dlq_retry_count{table, "dlq_retry_count"};
inline constexpr Column topic{table, "topic"};
inline constexpr Column subscription_name{table, "subscription_name"};
inline constexpr Column shed{table, "shed"};
inline constexpr Column origin_job_id{table, "origin_job_id"};
inline constexpr Column job_metadata{table, "job_metadata"};
inline constexpr Column enqueued_by{table, "enqueued_by"};
// Does not follow the order of jobs::all: error comes at position 5 and priority at 10, where jobs
// has them at 13 and 5. The look-alike job id columns sit far apart, original_job_id at 1 and
// origin_job_id at 19.
inline constexpr std::array<Column, 22> all{
    id,          original_job_id, queue,        task_name,       payload,  error,
    retry_count, failed_at,       metadata,     notes,           priority, max_retries,
    timeout_ms,  result_ttl_ms,   namespace_,   dlq_retry_count, topic,    subscription_name,
    shed,        origin_job_id,   job_metadata, enqueued_by};
}  // namespace dead_letter

namespace job_errors {
// The row has an id of its own beside job_id, so a lookup by job must filter on job_id and not on
// id.
inline constexpr std::string_view table = "job_errors";
inline constexpr Column id{table, "id"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column attempt{table, "attempt"};
inline constexpr Column error{table, "error"};
inline constexpr Column failed_at{table, "failed_at"};
inline constexpr std::array<Column, 5> all{id, job_id, attempt, error, failed_at};
}  // namespace job_errors

namespace job_dependencies {
// A row is a directed edge from job_id to depends_on_job_id. Both constants have the same type, so
// swapping them compiles and silently reverses the dependency.
inline constexpr std::string_view table = "job_dependencies";
inline constexpr Column id{table, "id"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column depends_on_job_id{table, "depends_on_job_id"};
inline constexpr std::array<Column, 3> all{id, job_id, depends_on_job_id};
}  // namespace job_dependencies

namespace job_steps {
// Unlike in the log and metric tables, namespace_ stands near the front, at position 2, so it
// cannot be read as a trailing column.
inline constexpr std::string_view table = "job_steps";
inline constexpr Column id{table, "id"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column namespace_{table, "namespace"};
inline constexpr Column step_key{table, "step_key"};
inline constexpr Column seq{table, "seq"};
inline constexpr Column kind{table, "kind"};
inline constexpr Column result{table, "result"};
// Nothing in these constants ties this to `result`; a statement that names one does not thereby
// name the other.
inline constexpr Column result_len{table, "result_len"};
inline constexpr Column wake_at{table, "wake_at"};
inline constexpr Column created_at{table, "created_at"};
inline constexpr std::array<Column, 10> all{id,   job_id, namespace_, step_key, seq,
                                            kind, result, result_len, wake_at,  created_at};
}  // namespace job_steps

namespace task_logs {
// This `all` has the same C++ type as those of task_metrics and replay_history, an array of 8
// columns, so passing the wrong one compiles; only the table name inside the columns tells them
// apart.
inline constexpr std::string_view table = "task_logs";
inline constexpr Column id{table, "id"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column level{table, "level"};
inline constexpr Column message{table, "message"};
inline constexpr Column extra{table, "extra"};
inline constexpr Column logged_at{table, "logged_at"};
inline constexpr Column namespace_{table, "namespace"};
inline constexpr std::array<Column, 8> all{id, job_id, task_name, level, message, extra, logged_at, namespace_};
}  // namespace task_logs

namespace task_metrics {
// Here task_name comes before job_id, the reverse of task_logs. A positional reader shared by both
// tables would mix the two up, and no width check would notice if both arrive as text.
inline constexpr std::string_view table = "task_metrics";
inline constexpr Column id{table, "id"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column wall_time_ns{table, "wall_time_ns"};
inline constexpr Column memory_bytes{table, "memory_bytes"};
inline constexpr Column succeeded{table, "succeeded"};
inline constexpr Column recorded_at{table, "recorded_at"};
inline constexpr Column namespace_{table, "namespace"};
inline constexpr std::array<Column, 8> all{id,           task_name, job_id,      wall_time_ns,
                                           memory_bytes, succeeded, recorded_at, namespace_};
}  // namespace task_metrics

namespace replay_history {
inline constexpr std::string_view table = "replay_history";
inline constexpr Column id{table, "id"};
inline constexpr Column original_job_id{table, "original_job_id"};
inline constexpr Column replay_job_id{table, "replay_job_id"};
inline constexpr Column replayed_at{table, "replayed_at"};
inline constexpr Column original_result{table, "original_result"};
inline constexpr Column replay_result{table, "replay_result"};
inline constexpr Column original_error{table, "original_error"};
inline constexpr Column replay_error{table, "replay_error"};
// The outcome columns are grouped by kind, not by run: the two results take positions 4 and 5, the
// two errors 6 and 7, with the original before the replay in each pair.
inline constexpr std::array<Column, 8> all{
    id, original_job_id, replay_job_id, replayed_at, original_result, replay_result, original_error, replay_error};
}  // namespace replay_history

namespace periodic_tasks {
// There is no id column. `name` and `task_name` are separate columns, next to each other at
// positions 0 and 1, so a reader that swaps them is easy to write and hard to spot.
inline constexpr std::string_view table = "periodic_tasks";
inline constexpr Column name{table, "name"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column cron_expr{table, "cron_expr"};
inline constexpr Column args{table, "args"};
inline constexpr Column kwargs{table, "kwargs"};
inline constexpr Column queue{table, "queue"};
inline constexpr Column enabled{table, "enabled"};
inline constexpr Column last_run{table, "last_run"};
inline constexpr Column next_run{table, "next_run"};
inline constexpr Column timezone{table, "timezone"};
inline constexpr Column namespace_{table, "namespace"};
inline constexpr std::array<Column, 11> all{name,    task_name, cron_expr, args,     kwargs,    queue,
                                            enabled, last_run,  next_run,  timezone, namespace_};
}  // namespace periodic_tasks

namespace queue_state {
// The queue is called queue_name here but `queue` in jobs, so a join has to pair
// queue_state::queue_name with jobs::queue.
inline constexpr std::string_view table = "queue_state";
inline constexpr Column queue_name{table, "queue_name"};
inline constexpr Column paused{table, "paused"};
inline constexpr Column paused_at{table, "paused_at"};
inline constexpr Column namespace_{table, "namespace"};
inline constexpr std::array<Column, 4> all{queue_name, paused, paused_at, namespace_};
}  // namespace queue_state

namespace topic_messages {
// The row has no subscription column: what varies by subscription, such as acked and attempts, is
// held in topic_deliveries.
inline constexpr std::string_view table = "topic_messages";
inline constexpr Column id{table, "id"};
inline constexpr Column topic{table, "topic"};
inline constexpr Column payload{table, "payload"};
inline constexpr Column metadata{table, "metadata"};
inline constexpr Column notes{table, "notes"};
inline constexpr Column created_at{table, "created_at"};
inline constexpr Column expires_at{table, "expires_at"};
inline constexpr std::array<Column, 7> all{id, topic, payload, metadata, notes, created_at, expires_at};
}  // namespace topic_messages

namespace topic_deliveries {
// There is no single id. The first three columns together are the conflict target of the delivery
// upsert, so addressing one delivery takes all three: the same message_id under two subscriptions
// of a topic gives two rows, each with its own acked flag and attempt count. Filtering on
// message_id alone can touch both.
inline constexpr std::string_view table = "topic_deliveries";
inline constexpr Column topic{table, "topic"};
inline constexpr Column subscription_name{table, "subscription_name"};
inline constexpr Column message_id{table, "message_id"};
inline constexpr Column acked{table, "acked"};
inline constexpr Column attempts{table, "attempts"};
inline constexpr Column lease_expires_at{table, "lease_expires_at"};
inline constexpr Column delivered_at{table, "delivered_at"};
inline constexpr std::array<Column, 7> all{topic,    subscription_name, message_id,  acked,
                                           attempts, lease_expires_at,  delivered_at};
}  // namespace topic_deliveries

namespace topic_subscriptions {
// The upsert's conflict target is the pair of topic and subscription_name, so the same
// subscription name may appear under two topics, and a filter on the name alone can match both.
inline constexpr std::string_view table = "topic_subscriptions";
inline constexpr Column topic{table, "topic"};
inline constexpr Column subscription_name{table, "subscription_name"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column queue{table, "queue"};
inline constexpr Column active{table, "active"};
inline constexpr Column durable{table, "durable"};
inline constexpr Column owner_worker_id{table, "owner_worker_id"};
inline constexpr Column created_at{table, "created_at"};
// This column, max_retries and timeout_ms also exist in jobs, so a query joining the two tables
// needs the table-qualified form to avoid an ambiguous column error.
inline constexpr Column priority{table, "priority"};
inline constexpr Column max_retries{table, "max_retries"};
inline constexpr Column timeout_ms{table, "timeout_ms"};
inline constexpr Column mode{table, "mode"};
inline constexpr Column cursor{table, "cursor"};
inline constexpr std::array<Column, 13> all{
    topic,      subscription_name, task_name,   queue,      active, durable, owner_worker_id,
    created_at, priority,          max_retries, timeout_ms, mode,   cursor};
}  // namespace topic_subscriptions

namespace topics {
// The topic's own name is `name`, while the message, delivery and subscription tables call it
// `topic`; a join therefore pairs topics::name with, say, topic_messages::topic. `mode` exists
// both here and in topic_subscriptions.
inline constexpr std::string_view table = "topics";
inline constexpr Column name{table, "name"};
inline constexpr Column mode{table, "mode"};
inline constexpr Column retention_ms{table, "retention_ms"};
inline constexpr Column created_at{table, "created_at"};
inline constexpr std::array<Column, 4> all{name, mode, retention_ms, created_at};
}  // namespace topics

namespace execution_claims {
// There is no id column, and job_id is the conflict target of the claim inserts. PostgreSQL
// accepts such a target only with a matching unique index, so there a job has at most one claim
// row: a second claim is skipped by the DO NOTHING forms and fails in the plain insert.
inline constexpr std::string_view table = "execution_claims";
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column worker_id{table, "worker_id"};
inline constexpr Column claimed_at{table, "claimed_at"};
// Returned next to job_id by the PostgreSQL batch claim, so a caller gets the epoch of the claims
// it really inserted without a second query.
inline constexpr Column epoch{table, "epoch"};
inline constexpr Column settle_deadline_ms{table, "settle_deadline_ms"};
inline constexpr std::array<Column, 5> all{job_id, worker_id, claimed_at, epoch, settle_deadline_ms};
}  // namespace execution_claims

namespace rate_limits {
// The SQLite upsert is a REPLACE, which removes the old row first. A row built with just key and
// tokens would not keep the stored max_tokens, refill_rate and last_refill: they would fall back
// to their defaults, or the write would fail if a NOT NULL column has none. Rows for that upsert
// should therefore set the full column list.
inline constexpr std::string_view table = "rate_limits";
inline constexpr Column key{table, "key"};
inline constexpr Column tokens{table, "tokens"};
inline constexpr Column max_tokens{table, "max_tokens"};
inline constexpr Column refill_rate{table, "refill_rate"};
inline constexpr Column last_refill{table, "last_refill"};
inline constexpr std::array<Column, 5> all{key, tokens, max_tokens, refill_rate, last_refill};
}  // namespace rate_limits

namespace circuit_breakers {
// Upserted by task_name in two different ways: PostgreSQL changes just the listed assignments and
// keeps the other stored values, while SQLite takes the new row as it is. The two dialects end
// with the same row only if the insert row is complete and the assignments cover each column that
// may differ from the stored one.
inline constexpr std::string_view table = "circuit_breakers";
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column state{table, "state"};
inline constexpr Column failure_count{table, "failure_count"};
inline constexpr Column last_failure_at{table, "last_failure_at"};
inline constexpr Column opened_at{table, "opened_at"};
inline constexpr Column half_open_at{table, "half_open_at"};
inline constexpr Column threshold{table, "threshold"};
inline constexpr Column window_ms{table, "window_ms"};
inline constexpr Column cooldown_ms{table, "cooldown_ms"};
inline constexpr Column half_open_max_probes{table, "half_open_max_probes"};
inline constexpr Column half_open_success_rate{table, "half_open_success_rate"};
inline constexpr Column half_open_probe_count{table, "half_open_probe_count"};
inline constexpr Column half_open_success_count{table, "half_open_success_count"};
inline constexpr Column half_open_failure_count{table, "half_open_failure_count"};
// Related columns are not all adjacent: half_open_at is at position 5, but the other half_open
// columns run from 9 to 13, after threshold, window_ms and cooldown_ms.
inline constexpr std::array<Column, 14> all{task_name,
                                            state,
                                            failure_count,
                                            last_failure_at,
                                            opened_at,
                                            half_open_at,
                                            threshold,
                                            window_ms,
                                            cooldown_ms,
                                            half_open_max_probes,
                                            half_open_success_rate,
                                            half_open_probe_count,
                                            half_open_success_count,
                                            half_open_failure_count};
}  // namespace circuit_breakers

namespace workers {
// The upsert on worker_id updates an existing row in place in both dialects, so a column left out
// of the assignments keeps its stored value. If started_at is inserted but not assigned, for
// example, a repeated upsert leaves the first start time standing.
inline constexpr std::string_view table = "workers";
inline constexpr Column worker_id{table, "worker_id"};
inline constexpr Column last_heartbeat{table, "last_heartbeat"};
inline constexpr Column queues{table, "queues"};
inline constexpr Column status{table, "status"};
inline constexpr Column tags{table, "tags"};
inline constexpr Column resources{table, "resources"};
// Separate from `resources`, which comes just before it in `all`; a positional reader must take
// both, in that order.
inline constexpr Column resource_health{table, "resource_health"};
inline constexpr Column threads{table, "threads"};
inline constexpr Column started_at{table, "started_at"};
inline constexpr Column hostname{table, "hostname"};
inline constexpr Column pid{table, "pid"};
inline constexpr Column pool_type{table, "pool_type"};
inline constexpr Column sdk{table, "sdk"};
inline constexpr Column sdk_version{table, "sdk_version"};
inline constexpr Column registry_fingerprint{table, "registry_fingerprint"};
inline constexpr Column namespace_{table, "namespace"};
inline constexpr std::array<Column, 16> all{
    worker_id,  last_heartbeat, queues, status,    tags, resources,   resource_health,      threads,
    started_at, hostname,       pid,    pool_type, sdk,  sdk_version, registry_fingerprint, namespace_};
}  // namespace workers

namespace distributed_locks {
// A conflict on lock_name shows up differently by dialect. On PostgreSQL the insert is skipped and
// the affected row count is 0, which tells the caller that the lock row already existed. On SQLite
// the replacement goes through, so the insert's own outcome does not reveal an earlier owner.
inline constexpr std::string_view table = "distributed_locks";
inline constexpr Column lock_name{table, "lock_name"};
inline constexpr Column owner_id{table, "owner_id"};
inline constexpr Column acquired_at{table, "acquired_at"};
inline constexpr Column expires_at{table, "expires_at"};
inline constexpr std::array<Column, 4> all{lock_name, owner_id, acquired_at, expires_at};
}  // namespace distributed_locks

namespace dashboard_settings {
// The two writes treat an existing key differently: the upsert applies its assignments, the
// if-absent insert leaves the row as it was.
inline constexpr std::string_view table = "dashboard_settings";
inline constexpr Column key{table, "key"};
inline constexpr Column value{table, "value"};
// Moves on an upsert only if the caller lists it among the assignments; changing `value` alone
// would leave the old time in place.
inline constexpr Column updated_at{table, "updated_at"};
inline constexpr std::array<Column, 3> all{key, value, updated_at};
}  // namespace dashboard_settings

namespace audit_log {
// The insert ignores a conflict on any unique key, so an entry that collides with a stored one is
// dropped without an error and the first entry stays.
inline constexpr std::string_view table = "audit_log";
inline constexpr Column id{table, "id"};
inline constexpr Column namespace_{table, "namespace"};
inline constexpr Column at_ms{table, "at_ms"};
inline constexpr Column token_id{table, "token_id"};
inline constexpr Column principal{table, "principal"};
inline constexpr Column operation{table, "operation"};
inline constexpr Column target_kind{table, "target_kind"};
inline constexpr Column target{table, "target"};
inline constexpr Column outcome{table, "outcome"};
inline constexpr Column principal_kind{table, "principal_kind"};
inline constexpr Column access{table, "access"};
// principal_kind and access come last, at positions 9 and 10, away from principal at 4, so a
// reader must not expect the principal's two columns side by side.
inline constexpr std::array<Column, 11> all{id,          namespace_, at_ms,   token_id,       principal, operation,
                                            target_kind, target,     outcome, principal_kind, access};
}  // namespace audit_log

}  // namespace tarvok::sql

/*
 * Holds the expected column lists for selects on the jobs table, with and without the two blob
 * columns, as text constants.
 */
#pragma once
// The job select lists as the golden cases write them (unquoted; see golden.hpp).
namespace tarvok::sql::golden {

// The order matters as much as the names, because rows are read back by position.
inline constexpr const char* kJobsNoBlobs =
    "jobs.id, jobs.queue, jobs.task_name, jobs.status, jobs.priority, jobs.created_at, jobs.scheduled_at, "
    "jobs.started_at, jobs.completed_at, jobs.retry_count, jobs.max_retries, jobs.error, jobs.timeout_ms, "
    "jobs.unique_key, jobs.progress, jobs.metadata, jobs.notes, jobs.cancel_requested, jobs.expires_at, "
    "jobs.result_ttl_ms, jobs.namespace, jobs.has_deps, jobs.debounce_key, jobs.enqueued_by";

// The same list with two columns added: jobs.payload in fourth place and jobs.result in
// thirteenth. A column change has to be made in both lists.
inline constexpr const char* kJobsJobRow =
    "jobs.id, jobs.queue, jobs.task_name, jobs.payload, jobs.status, jobs.priority, jobs.created_at, "
    "jobs.scheduled_at, jobs.started_at, jobs.completed_at, jobs.retry_count, jobs.max_retries, jobs.result, "
    "jobs.error, jobs.timeout_ms, jobs.unique_key, jobs.progress, jobs.metadata, jobs.notes, jobs.cancel_requested, "
    "jobs.expires_at, jobs.result_ttl_ms, jobs.namespace, jobs.has_deps, jobs.debounce_key, jobs.enqueued_by";

}  // namespace tarvok::sql::golden

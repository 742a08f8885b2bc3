/*
 * Declares one function per Python method of ZeRezur, so that a source file building a method
 * table can list a method without seeing its body. Each call returns a complete PyMethodDef by
 * value, which tables such as those in block.cpp and admin_blocks.cpp copy into static arrays at
 * program start. Because these are functions and not shared objects, a table can be filled before
 * the defining source file's own statics are initialized. A declaration alone exposes nothing:
 * Python sees a method once a registered table lists it.
 */
#pragma once
// Method definitions of ZeRezur beyond the queue's own (zerezur.hpp): the administration groups (job
// control, statistics, workers and locks, settings, periodic tasks, retention, listings, dead
// letters, logs and metrics, topics), the worker's and the durable steps'. Each is defined beside
// its body; method_table.cpp puts them in the class's order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarvok::py {

// The bodies of these four are in audit.cpp. Their names and docstrings are string literals, so
// the pointers inside a copied PyMethodDef stay valid.
PyMethodDef event_sink_stats_def();
PyMethodDef start_dashboard_audit_def();
PyMethodDef record_dashboard_action_def();
PyMethodDef close_dashboard_audit_def();
PyMethodDef cancel_job_def();
PyMethodDef request_cancel_def();
PyMethodDef is_cancel_requested_def();
PyMethodDef get_dependencies_def();
PyMethodDef get_dependents_def();
PyMethodDef update_progress_def();
// The order here does not set the order in the class: this one is declared among the job-control
// methods, but the table of block 4 lists it between retry_dead and purge_dead.
PyMethodDef requeue_job_def();
PyMethodDef stats_def();
PyMethodDef stats_by_queue_def();
PyMethodDef stats_all_queues_def();
PyMethodDef count_pending_by_queue_def();
PyMethodDef pause_queue_def();
PyMethodDef resume_queue_def();
PyMethodDef list_paused_queues_def();
PyMethodDef purge_queue_def();
PyMethodDef revoke_task_def();
PyMethodDef purge_completed_def();
PyMethodDef archive_old_jobs_def();
PyMethodDef list_workers_def();
PyMethodDef request_worker_drain_def();
PyMethodDef acquire_lock_def();
PyMethodDef extend_lock_def();
PyMethodDef release_lock_def();
PyMethodDef get_lock_info_def();
PyMethodDef list_circuit_breakers_def();
PyMethodDef get_setting_def();
PyMethodDef set_setting_def();
PyMethodDef set_setting_if_def();
PyMethodDef delete_setting_def();
PyMethodDef list_settings_def();
PyMethodDef min_contract_def();
PyMethodDef set_min_contract_def();
PyMethodDef register_periodic_def();
PyMethodDef list_periodic_def();
PyMethodDef delete_periodic_def();
PyMethodDef pause_periodic_def();
PyMethodDef resume_periodic_def();
PyMethodDef effective_retention_def();
PyMethodDef dry_run_retention_def();
PyMethodDef list_jobs_def();
PyMethodDef list_jobs_after_def();
PyMethodDef list_jobs_filtered_def();
PyMethodDef list_jobs_filtered_after_def();
// Unlike the other job listings, which are in block 4, the two archive listings are entries of the
// core block, right after archive_old_jobs.
PyMethodDef list_archived_def();
PyMethodDef list_archived_after_def();
PyMethodDef dead_letters_def();
PyMethodDef dead_letters_after_def();
PyMethodDef dead_letters_by_task_def();
PyMethodDef purge_dead_by_task_def();
PyMethodDef retry_dead_def();
PyMethodDef purge_dead_def();
PyMethodDef delete_dead_def();
PyMethodDef replay_job_def();
PyMethodDef get_replay_history_def();
PyMethodDef write_task_log_def();
PyMethodDef get_task_logs_def();
PyMethodDef query_task_logs_def();
PyMethodDef get_metrics_def();
PyMethodDef get_job_errors_def();
// Declared first of the topic methods but listed last in the table of block 7.
PyMethodDef publish_def();
PyMethodDef declare_topic_def();
PyMethodDef list_declared_topics_def();
PyMethodDef register_subscription_def();
PyMethodDef list_subscriptions_def();
PyMethodDef unsubscribe_def();
PyMethodDef set_subscription_active_def();
PyMethodDef topic_backlog_stats_def();
PyMethodDef read_topic_messages_def();
PyMethodDef ack_topic_cursor_def();
PyMethodDef lease_topic_messages_def();
PyMethodDef ack_message_def();
PyMethodDef nack_message_def();
PyMethodDef topic_log_stats_def();
PyMethodDef reap_ephemeral_subscriptions_def();
PyMethodDef run_worker_def();
PyMethodDef worker_heartbeat_def();
PyMethodDef set_worker_status_def();
PyMethodDef supports_steps_def();
PyMethodDef inherited_worker_steps_def();

}  // namespace tarvok::py

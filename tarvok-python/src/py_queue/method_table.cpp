// ZeRezur's one method table, in the class's order, with the constructor and __repr__ slots. Every
// method is defined beside its body and only listed here.
#include "binding/methods.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/zerezur.hpp"

namespace tarvok::py {

namespace {

const PyMethodDef zerezur_methods[] = {
    // the queue itself: run control, enqueue, lookup, job control, statistics, settings, periodic tasks
    request_shutdown_def(),
    begin_run_def(),
    end_run_def(),
    enqueue_def(),
    enqueue_batch_def(),
    get_job_def(),
    cancel_job_def(),
    request_cancel_def(),
    is_cancel_requested_def(),
    get_dependencies_def(),
    get_dependents_def(),
    update_progress_def(),
    purge_completed_def(),
    stats_def(),
    stats_by_queue_def(),
    count_pending_by_queue_def(),
    stats_all_queues_def(),
    pause_queue_def(),
    resume_queue_def(),
    list_paused_queues_def(),
    purge_queue_def(),
    get_setting_def(),
    set_setting_def(),
    set_setting_if_def(),
    migrate_def(),
    is_migrated_def(),
    min_contract_def(),
    set_min_contract_def(),
    delete_setting_def(),
    effective_retention_def(),
    dry_run_retention_def(),
    list_settings_def(),
    revoke_task_def(),
    archive_old_jobs_def(),
    list_archived_def(),
    list_archived_after_def(),
    register_periodic_def(),
    list_periodic_def(),
    delete_periodic_def(),
    pause_periodic_def(),
    resume_periodic_def(),
    // the worker
    run_worker_def(),
    worker_heartbeat_def(),
    set_worker_status_def(),
    // approval gates
    resolve_workflow_gate_def(),
    // listings, dead letters, logs and metrics, workers and locks
    list_jobs_def(),
    list_jobs_after_def(),
    list_jobs_filtered_def(),
    list_jobs_filtered_after_def(),
    dead_letters_def(),
    dead_letters_after_def(),
    dead_letters_by_task_def(),
    purge_dead_by_task_def(),
    retry_dead_def(),
    requeue_job_def(),
    purge_dead_def(),
    delete_dead_def(),
    get_job_errors_def(),
    get_metrics_def(),
    replay_job_def(),
    get_replay_history_def(),
    write_task_log_def(),
    get_task_logs_def(),
    query_task_logs_def(),
    list_circuit_breakers_def(),
    request_worker_drain_def(),
    list_workers_def(),
    acquire_lock_def(),
    release_lock_def(),
    extend_lock_def(),
    get_lock_info_def(),
    // the event sinks' counters and the dashboard audit
    event_sink_stats_def(),
    start_dashboard_audit_def(),
    record_dashboard_action_def(),
    close_dashboard_audit_def(),
    // topics
    register_subscription_def(),
    list_subscriptions_def(),
    unsubscribe_def(),
    set_subscription_active_def(),
    topic_backlog_stats_def(),
    read_topic_messages_def(),
    ack_topic_cursor_def(),
    lease_topic_messages_def(),
    ack_message_def(),
    nack_message_def(),
    topic_log_stats_def(),
    declare_topic_def(),
    list_declared_topics_def(),
    reap_ephemeral_subscriptions_def(),
    publish_def(),
    // workflow fan-out and deferred jobs
    expand_fan_out_def(),
    create_deferred_job_def(),
    check_fan_out_completion_def(),
    // workflow submission, cancellation and finalisation
    submit_workflow_def(),
    cancel_workflow_run_def(),
    set_workflow_run_completed_with_failures_def(),
    finalize_run_if_terminal_def(),
    // durable steps
    supports_steps_def(),
    inherited_worker_steps_def(),
    // workflow queries
    get_workflow_run_status_def(),
    get_workflow_trace_carrier_def(),
    get_base_run_node_data_def(),
    list_workflow_runs_def(),
    list_workflow_runs_after_def(),
    get_workflow_run_detail_def(),
    get_child_workflow_runs_def(),
    get_workflow_definition_dag_def(),
    // workflow compensation
    set_workflow_run_compensating_def(),
    set_workflow_run_compensated_def(),
    set_workflow_run_compensation_failed_def(),
    set_workflow_node_compensation_job_def(),
    set_workflow_node_compensated_def(),
    set_workflow_node_compensation_failed_def(),
    // workflow node results and transitions
    mark_workflow_node_result_def(),
    set_workflow_node_waiting_approval_def(),
    set_workflow_node_running_def(),
    set_workflow_node_fan_out_count_def(),
    fail_workflow_node_def(),
    skip_workflow_node_def(),
};

MethodBlock zerezur_block{
    .ordinal = 1, .methods = zerezur_methods, .constructor = zerezur_new_slot(), .repr = zerezur_repr_slot()};
const BlockRegistration zerezur_registration{PyClass<ZeRezur>::registry, zerezur_block};

}  // namespace

}  // namespace tarvok::py

// The administration method blocks of ZeRezur that follow the core block: listings, dead letters,
// logs, workers and locks (block 4) and topics (block 7), each in its method-table order.
#include "binding/methods.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/zerezur.hpp"

namespace tarvok::py {

namespace {

// The order of the entries is the order within the block. The array is filled at program start by
// calling each function, which hands back its entry by value.
const PyMethodDef admin_methods[] = {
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
};
// The block refers to admin_methods, so the array needs static storage and has to be defined above
// it.
MethodBlock admin_block{.ordinal = 4, .methods = admin_methods};
// Source files are initialized in no fixed order relative to one another, so the block's place is
// stated by its ordinal, not by when this line runs.
const BlockRegistration admin_registration{PyClass<ZeRezur>::registry, admin_block};

// A new topic method needs an entry here as well as its declaration and body; without the entry it
// compiles but is not part of this block.
const PyMethodDef topic_methods[] = {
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
};
MethodBlock topic_block{.ordinal = 7, .methods = topic_methods};
// Adds to the same ZeRezur registry as the block above, so both sets of methods end up on one
// Python class.
const BlockRegistration topic_registration{PyClass<ZeRezur>::registry, topic_block};

}  // namespace

}  // namespace tarvok::py

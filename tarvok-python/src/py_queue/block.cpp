// The first method block of ZeRezur: the queue's own methods in the order of its method table,
// with the constructor and __repr__ slots.
#include "binding/methods.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/zerezur.hpp"

namespace tarvok::py {

namespace {

// The entries come from both included queue headers; the array alone decides their order within
// the block. An entry's function can live in any source file, since it is called, not read as a
// global, while this array is filled.
const PyMethodDef core_methods[] = {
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
};

// A Python type has one constructor slot and one repr slot, so they are set here and left out of
// the class's administration and topic blocks.
MethodBlock core_block{
    .ordinal = 1, .methods = core_methods, .constructor = zerezur_new_slot(), .repr = zerezur_repr_slot()};
// Has to follow core_block, which in turn has to follow its array: the constructor run here at
// program start hands the finished block to the registry.
const BlockRegistration core_registration{PyClass<ZeRezur>::registry, core_block};

}  // namespace

}  // namespace tarvok::py

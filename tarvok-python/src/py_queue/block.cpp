// The first method block of ZeRezur: the queue's own methods in the order of its method table,
// with the constructor and __repr__ slots.
#include "binding/methods.hpp"
#include "py_queue/zerezur.hpp"

namespace tarvok::py {

namespace {

const PyMethodDef core_methods[] = {
    request_shutdown_def(), begin_run_def(), end_run_def(), enqueue_def(),
    enqueue_batch_def(),    get_job_def(),   migrate_def(), is_migrated_def(),
};

MethodBlock core_block{
    .ordinal = 1, .methods = core_methods, .constructor = zerezur_new_slot(), .repr = zerezur_repr_slot()};
const BlockRegistration core_registration{PyClass<ZeRezur>::registry, core_block};

}  // namespace

}  // namespace tarvok::py

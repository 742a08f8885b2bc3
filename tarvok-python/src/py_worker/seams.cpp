/*
 * Ties a worker's id to its scheduler as claim owner, and builds its step handle from a clone of
 * the queue's storage, that same id and the namespace.
 */
#include "binding/convert.hpp"
#include "py_worker/run_worker.hpp"
#include "py_worker_steps/worker_steps.hpp"

namespace tarvok::py {

void worker_claim_owner(SchedulerConfig& config, const std::string& worker_id) {
  config.owner = worker_id;
}

PyResult<PyRef> create_worker_steps(const ZeRezur& queue, const std::string& worker_id) {
  return PyClass<WorkerSteps>::create(WorkerSteps{clone_storage(queue.storage), worker_id, queue.namespace_});
}

}  // namespace tarvok::py

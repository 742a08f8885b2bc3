#include "binding/convert.hpp"
#include "py_worker/run_worker.hpp"

namespace tarvok::py {

void worker_claim_owner(SchedulerConfig& config, const std::string& worker_id) {
  (void)config;
  (void)worker_id;
}

PyResult<PyRef> create_worker_steps(const ZeRezur& queue, const std::string& worker_id) {
  (void)queue;
  (void)worker_id;
  return into_py(None{});
}

MaintenanceTick worker_maintenance() {
  return [](Scheduler&, MaintenanceCounters&) { return false; };
}

}  // namespace tarvok::py

/*
 * Runs the scheduler loop on the calling thread and the execution pool on a second one, with the
 * job channel between them; the channel is closed before the join so that the pool can end.
 */
#include "py_worker/worker_runtime.hpp"

#include "util/thread.hpp"

namespace tarvok::py {

Result<void> run_worker_runtime(RuntimeRecord record) {
  Scheduler& scheduler = *record.scheduler;
  if (record.push_dispatch) {
    // An unset option leaves the listener alone, and a storage that returns none is passed over
    // without an error.
    if (*record.push_dispatch) {
      if (auto listener = scheduler.storage().start_push_listener(scheduler.namespace_name(), scheduler.queues())) {
        scheduler.install_push_listener(std::move(*listener));
      }
    } else {
      scheduler.close_push_listener();
    }
  }
  NamedThread pool_thread("tarvok-pool", [&] { record.pool->run(*record.jobs, record.results); });
  Result<void> ended = run_scheduler_loop(scheduler, *record.jobs, record.maintenance);
  // The pool finishes what it was handed once no more jobs can come.
  record.jobs->close_sender();
  pool_thread.join();
  return ended;
}

}  // namespace tarvok::py

// ZeRezur.worker_heartbeat and ZeRezur.set_worker_status: how the package keeps a worker alive in
// the registry and how an operator asks a worker to drain.
#include <fmt/format.h>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/reaper.hpp"
#include "py_queue/zerezur.hpp"

namespace tarvok::py {

namespace {

constexpr const char* heartbeat_params[] = {"worker_id", "resource_health"};
constexpr FunctionDescription heartbeat_desc{"worker_heartbeat", "ZeRezur", heartbeat_params, 1};

PyResult<PyRef> worker_heartbeat(const ZeRezur& q, const Args& a) {
  auto worker_id = TRY(a.get<std::string>(0));
  auto resource_health = TRY(a.get<std::optional<std::string>>(1));
  auto draining = without_gil([&] { return q.storage.worker_heartbeat(worker_id, resource_health); });
  if (!draining) return std::unexpected(engine_error(draining.error()));
  // A running worker of this queue object stops claiming before this returns.
  if (draining->value_or(false)) without_gil([&] { q.run_control->add_draining(worker_id); });
  std::vector<std::string> reaped = without_gil([&] { return reap_dead_workers_as_leader(q.storage, worker_id); });
  return into_py(reaped);
}

constexpr const char* status_params[] = {"worker_id", "status"};
constexpr FunctionDescription status_desc{"set_worker_status", "ZeRezur", status_params, 2};

PyResult<PyRef> set_worker_status(const ZeRezur& q, const Args& a) {
  auto worker_id = TRY(a.get<std::string>(0));
  auto status = TRY(a.get<std::string>(1));
  if (status != "active" && status != "draining") {
    return std::unexpected(
        value_error(fmt::format("unknown worker status '{}' (expected 'active' or 'draining')", status)));
  }
  TRY(from_engine(without_gil([&] { return q.storage.set_worker_status(worker_id, status == "draining"); })));
  return into_py(None{});
}

}  // namespace

PyMethodDef worker_heartbeat_def() {
  return method<ZeRezur, heartbeat_desc, &worker_heartbeat>(
      "worker_heartbeat($self, worker_id, resource_health=None)\n--\n\n"
      "Update the heartbeat for a running worker. Called from Python every 5s.\n\n"
      "Returns the ids of the workers reaped as dead; only the elected reaper sweeps, so any other\n"
      "caller gets an empty list. A status read back as draining stops this worker's run the way\n"
      "`request_shutdown` stops every run.");
}

PyMethodDef set_worker_status_def() {
  return method<ZeRezur, status_desc, &set_worker_status>(
      "set_worker_status($self, worker_id, status)\n--\n\n"
      "Update the status of a worker.\n\n"
      "The status is 'active' or 'draining'; any other status is a caller error, because coercing it\n"
      "would silently un-drain a worker.");
}

}  // namespace tarvok::py

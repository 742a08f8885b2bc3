// ZeRezur.worker_heartbeat and ZeRezur.set_worker_status: how the package keeps a worker alive in
// the registry and how an operator asks a worker to drain.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "py_queue/admin_methods.hpp"
#include "py_queue/reaper.hpp"
#include "py_queue/zerezur.hpp"
#include "py_worker/middleware.hpp"
#include "scheduler/outage_grace.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

constexpr const char* heartbeat_params[] = {"worker_id", "resource_health"};
constexpr FunctionDescription heartbeat_desc{"worker_heartbeat", "ZeRezur", heartbeat_params, 1};

// A worker running on this queue object whose row is gone was taken for dead while it lived (its
// beats failed for longer than the dead-worker window): it is registered again with the row it
// started with, and its scheduler checks its claims before it claims more. Only `member` itself is
// re-registered; a stop sequence that unregistered it meanwhile has the row removed again.
Result<void> register_again(const ZeRezur& q, const WorkerMembership::Member& member) {
  TRY(q.storage.register_worker(member.row));
  if (!q.membership->find(member.row.worker_id)) return q.storage.unregister_worker(member.row.worker_id);
  logf(LogLevel::Warn, kWorkerTarget,
       "[tarvok] worker {} was missing from the registry (taken for dead during an outage); registered it again",
       member.row.worker_id);
  if (member.rejoined) member.rejoined();
  return {};
}

PyResult<PyRef> worker_heartbeat(const ZeRezur& q, const Args& a) {
  auto worker_id = TRY(a.get<std::string>(0));
  auto resource_health = TRY(a.get<std::optional<std::string>>(1));
  const std::optional<WorkerMembership::Member> member = q.membership->find(worker_id);
  const auto began = std::chrono::steady_clock::now();
  auto beat = without_gil([&]() -> Result<std::optional<bool>> {
    std::optional<bool> draining = TRY(q.storage.worker_heartbeat(worker_id, resource_health));
    if (!draining && member) TRY(register_again(q, *member));
    return draining;
  });
  // A beat that failed or stalled is an outage of this worker's own: it judges no one for a while.
  if (member) member->grace->ended(beat.has_value(), began, std::chrono::steady_clock::now());
  if (!beat) return std::unexpected(engine_error(beat.error()));
  // A running worker of this queue object stops claiming before this returns.
  if (beat->value_or(false)) without_gil([&] { q.run_control->add_draining(worker_id); });
  // A worker with no row (not registered yet, or just taken for dead itself) judges no one; nor
  // does one right after an outage of its own, which cannot tell a dead peer from one cut off with
  // it.
  if (!beat->has_value()) {
    if (member) member->grace->failed(std::chrono::steady_clock::now());
    return into_py(std::vector<std::string>());
  }
  if (member && !member->grace->may_judge_others(std::chrono::steady_clock::now())) {
    return into_py(std::vector<std::string>());
  }
  // The drain set above stays updated when the sweep fails; the package's heartbeat thread logs
  // the error and beats again.
  auto reaped = without_gil([&] { return reap_dead_workers_as_leader(q.storage, worker_id); });
  if (!reaped) return std::unexpected(engine_error(reaped.error()));
  return into_py(*reaped);
}

constexpr const char* heartbeat_status_params[] = {"worker_id", "status"};
constexpr FunctionDescription heartbeat_status_desc{"set_worker_status", "ZeRezur", heartbeat_status_params, 2};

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
      "caller gets an empty list, as does a worker with no row and one whose own storage calls\n"
      "failed within the dead-worker window. A worker running on this queue whose row is gone is\n"
      "registered again. A status read back as draining stops this worker's run the way\n"
      "`request_shutdown` stops every run.");
}

PyMethodDef set_worker_status_def() {
  return method<ZeRezur, heartbeat_status_desc, &set_worker_status>(
      "set_worker_status($self, worker_id, status)\n--\n\n"
      "Update the status of a worker.\n\n"
      "The status is 'active' or 'draining'; any other status is a caller error, because coercing it\n"
      "would silently un-drain a worker.");
}

}  // namespace tarvok::py

/*
 * Keeps one queue's stop state, made of a count of live runs, a shutdown request with its reason,
 * a set of draining workers and the registered stop callbacks, all under one mutex. Requests
 * record themselves under the mutex, copy the matching callbacks and call them after releasing it.
 * Worker code can also poll the state, and the end of the last run resets it. The Python methods
 * at the bottom forward to the queue's RunControl; each begin_run needs a matching end_run, or a
 * request would outlive its runs.
 */
#include "py_queue/run_control.hpp"

#include <vector>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "py_queue/zerezur.hpp"
#include "util/log.hpp"

namespace tarvok::py {

// A pending request is left in place, so a run that begins while others are shutting down is asked
// to stop as well.
void RunControl::begin_run() {
  std::lock_guard lock(mu_);
  ++live_runs_;
}

void RunControl::end_run() {
  std::lock_guard lock(mu_);
  // The comparison also takes in a count of 0, where the unsigned decrement below would wrap to a
  // huge number and keep later requests from being cleared. With two runs live, the first end only
  // lowers the count to 1 and the second clears the state. Watches are not dropped here; they end
  // through unwatch_stop.
  if (live_runs_ <= 1) {
    live_runs_ = 0;
    shutdown_requested_ = false;
    shutdown_reason_.clear();
    drain_.clear();
  } else {
    --live_runs_;
  }
}

void RunControl::request_shutdown(std::string reason) {
  // Holds copies of the callbacks, so a concurrent unwatch_stop cannot destroy one while it is
  // being called.
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    // Tested before the flag is set, which is what keeps the first reason: SIGTERM followed by
    // SIGINT still reads SIGTERM.
    if (!shutdown_requested_) shutdown_reason_ = std::move(reason);
    shutdown_requested_ = true;
    for (auto& [token, watch] : watches_) stops.push_back(watch.stop);
  }
  // Outside the mutex: a stop must never hold up another caller of the run control.
  for (const auto& stop : stops) stop();
}

bool RunControl::add_draining(const std::string& worker_id) {
  bool added = false;
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    added = drain_.insert(worker_id).second;
    for (auto& [token, watch] : watches_) {
      if (watch.worker_id == worker_id) stops.push_back(watch.stop);
    }
  }
  // These run even when the worker was already in the set, so a stop callback must tolerate being
  // called more than once.
  for (const auto& stop : stops) stop();
  if (added)
    log(LogLevel::Info, "_tarvok::py_queue::worker",
        "[tarvok] drain requested: finishing running tasks, then stopping");
  return added;
}

bool RunControl::is_drain_requested(std::string_view worker_id) const {
  std::lock_guard lock(mu_);
  return shutdown_requested_ || drain_.contains(worker_id);
}

bool RunControl::is_shutdown_requested() const {
  std::lock_guard lock(mu_);
  return shutdown_requested_;
}

void RunControl::clear_drain_request(const std::string& worker_id) {
  std::lock_guard lock(mu_);
  // Only the worker's own drain entry goes; under a shutdown request is_drain_requested stays true
  // for it.
  drain_.erase(worker_id);
}

std::string RunControl::stop_reason(std::string_view worker_id) const {
  std::lock_guard lock(mu_);
  // A shutdown request takes precedence when the worker is also in the drain set.
  if (shutdown_requested_) return shutdown_reason_;
  if (drain_.contains(worker_id)) return "a drain request in the worker registry";
  return "nothing";
}

void log_drain_started(const RunControl& control, std::string_view worker_id, std::size_t jobs) {
  const std::string reason = control.stop_reason(worker_id);
  // A signal comes from someone at a console or a process manager, who should see the line
  // without any logging set up; a stop the application or an operator asked for is routine.
  const bool signal = reason.starts_with("SIG");
  // "SIGTERM" gives a warning without this addition, "SIGINT" a warning with it, and
  // "request_shutdown()" a plain info line.
  const std::string_view then = reason == kSigintReason ? "; Ctrl-C again to stop now" : "";
  logf(signal ? LogLevel::Warn : LogLevel::Info, "_tarvok::py_queue::worker",
       "[tarvok] draining {} job(s): stop asked by {}{}", jobs, reason, then);
}

std::uint64_t RunControl::watch_stop(std::string worker_id, std::function<void()> stop) {
  bool stopped = false;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mu_);
    // Checking for a request and adding the watch happen under one lock, so no request can slip
    // between them: it is either seen here or finds the watch in the map.
    stopped = shutdown_requested_ || drain_.contains(worker_id);
    token = next_watch_++;
    // worker_id may be moved only now, after the lookup above has used it; stop is copied because
    // it may still be called below.
    watches_.emplace(token, StopWatch{std::move(worker_id), stop});
  }
  if (stopped) stop();
  return token;
}

void RunControl::unwatch_stop(std::uint64_t token) {
  std::lock_guard lock(mu_);
  // Erasing an unknown or already removed token does nothing.
  watches_.erase(token);
}

namespace {

PyResult<PyRef> begin_run(const ZeRezur& q) {
  q.run_control->begin_run();
  return into_py(None{});
}
PyResult<PyRef> end_run(const ZeRezur& q) {
  q.run_control->end_run();
  return into_py(None{});
}
constexpr const char* request_shutdown_params[] = {"reason"};
constexpr FunctionDescription request_shutdown_desc{"request_shutdown", "ZeRezur", request_shutdown_params, 0};

PyResult<PyRef> request_shutdown(const ZeRezur& q, const Args& a) {
  auto reason = TRY(a.get<std::optional<std::string>>(0));
  // Without the lock: the running workers stop claiming before this returns.
  without_gil([&] { q.run_control->request_shutdown(reason.value_or("request_shutdown()")); });
  return into_py(None{});
}

}  // namespace

PyMethodDef request_shutdown_def() {
  return method<ZeRezur, request_shutdown_desc, &request_shutdown>(
      "request_shutdown($self, reason=None)\n--\n\n"
      "Asks every worker of this queue in this process to drain and stop; the request lasts until the\n"
      "last running `run_worker` of the queue has ended.\n\n"
      "`reason` names what asked for the stop in each worker's drain line (\"request_shutdown()\" when\n"
      "None); tarvok.worker.run_worker's signal handlers pass the signal's name, and \"SIGINT\" makes\n"
      "the line add that a second Ctrl-C stops at once.");
}
PyMethodDef begin_run_def() {
  return method_noargs<ZeRezur, &begin_run>(
      "begin_run",
      "begin_run($self)\n--\n\n"
      "Registers a run of `run_worker` on this queue (tarvok.worker.run_worker calls it); a shutdown\n"
      "request stays in force while any registered run is live.");
}
PyMethodDef end_run_def() {
  return method_noargs<ZeRezur, &end_run>(
      "end_run",
      "end_run($self)\n--\n\n"
      "Ends a run registered by `begin_run`; when the last one ends, a pending shutdown request is\n"
      "cleared.");
}

}  // namespace tarvok::py

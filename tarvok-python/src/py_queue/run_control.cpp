#include "py_queue/run_control.hpp"

#include <vector>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "py_queue/zerezur.hpp"
#include "util/log.hpp"

namespace tarvok::py {

void RunControl::begin_run() {
  std::lock_guard lock(mu_);
  ++live_runs_;
}

void RunControl::end_run() {
  std::lock_guard lock(mu_);
  if (live_runs_ <= 1) {
    live_runs_ = 0;
    shutdown_requested_ = false;
    drain_.clear();
  } else {
    --live_runs_;
  }
}

void RunControl::request_shutdown() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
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

void RunControl::clear_drain_request(const std::string& worker_id) {
  std::lock_guard lock(mu_);
  drain_.erase(worker_id);
}

std::uint64_t RunControl::watch_stop(std::string worker_id, std::function<void()> stop) {
  bool stopped = false;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mu_);
    stopped = shutdown_requested_ || drain_.contains(worker_id);
    token = next_watch_++;
    watches_.emplace(token, StopWatch{std::move(worker_id), stop});
  }
  if (stopped) stop();
  return token;
}

void RunControl::unwatch_stop(std::uint64_t token) {
  std::lock_guard lock(mu_);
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
PyResult<PyRef> request_shutdown(const ZeRezur& q) {
  // Without the lock: the running workers stop claiming before this returns.
  without_gil([&] { q.run_control->request_shutdown(); });
  return into_py(None{});
}

}  // namespace

PyMethodDef request_shutdown_def() {
  return method_noargs<ZeRezur, &request_shutdown>("request_shutdown", "request_shutdown($self)\n--\n\n");
}
PyMethodDef begin_run_def() {
  return method_noargs<ZeRezur, &begin_run>("begin_run", "begin_run($self)\n--\n\n");
}
PyMethodDef end_run_def() {
  return method_noargs<ZeRezur, &end_run>("end_run", "end_run($self)\n--\n\n");
}

}  // namespace tarvok::py

#pragma once
// RunControl: a queue's stop switch, shared with the worker runtime. The worker loop asks it
// between results whether this worker must stop taking work; a stop request lives exactly as long
// as the runs it was aimed at.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tarvok::py {

class RunControl {
 public:
  void begin_run();
  // The last live run ending (or an end without a begin) clears the shutdown request and the
  // drain set, so the next run in the process starts unstopped.
  void end_run();
  void request_shutdown();
  // Adds a worker whose storage row reads draining (the heartbeat saw it), logging the request the
  // first time the worker enters the set; true when it was not in the set yet.
  bool add_draining(const std::string& worker_id);
  // True when shutdown was requested or the worker is in the drain set.
  bool is_drain_requested(std::string_view worker_id) const;
  // A stopped worker leaves the drain set.
  void clear_drain_request(const std::string& worker_id);

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> drain_;
  std::uint64_t live_runs_ = 0;
  bool shutdown_requested_ = false;
};

}  // namespace tarvok::py

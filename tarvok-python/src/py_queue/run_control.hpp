#pragma once
// RunControl: a queue's stop switch, shared with the worker runtime. A request stops the watched
// workers' claims at once; the worker loop asks it between results whether to drain. A stop
// request lives exactly as long as the runs it was aimed at.
#include <cstdint>
#include <functional>
#include <map>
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

  // A running worker's way to stop claiming. `stop` is called before add_draining (for its id) or
  // request_shutdown returns, and at once when such a request is already recorded, so a job
  // enqueued after the request is not run by this worker. It is called without the run control's
  // mutex, must not need the interpreter lock and must return promptly (it must not wait on
  // storage). The watch ends with the returned token; a stop already under way may still run.
  std::uint64_t watch_stop(std::string worker_id, std::function<void()> stop);
  void unwatch_stop(std::uint64_t token);

 private:
  struct StopWatch {
    std::string worker_id;
    std::function<void()> stop;
  };

  mutable std::mutex mu_;
  std::map<std::uint64_t, StopWatch> watches_;
  std::uint64_t next_watch_ = 0;
  std::set<std::string, std::less<>> drain_;
  std::uint64_t live_runs_ = 0;
  bool shutdown_requested_ = false;
};

}  // namespace tarvok::py

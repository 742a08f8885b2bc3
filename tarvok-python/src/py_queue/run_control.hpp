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
  // `reason` names what asked for the stop in the worker's drain line (a signal's name, or
  // "request_shutdown()"); the first request's reason stays until the request is cleared.
  void request_shutdown(std::string reason);
  // Adds a worker whose storage row reads draining (the heartbeat saw it), logging the request the
  // first time the worker enters the set; true when it was not in the set yet.
  bool add_draining(const std::string& worker_id);
  // True when shutdown was requested or the worker is in the drain set.
  bool is_drain_requested(std::string_view worker_id) const;
  // True when shutdown was requested (not only a drain of some workers).
  bool is_shutdown_requested() const;
  // A stopped worker leaves the drain set.
  void clear_drain_request(const std::string& worker_id);
  // What asked `worker_id` to stop, for its drain line: the shutdown request's reason, else its
  // drain request from the worker registry.
  std::string stop_reason(std::string_view worker_id) const;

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
  std::string shutdown_reason_;
};

// The reason a signal handler gives for SIGINT: the drain line then says that a second Ctrl-C
// stops at once (the package's handlers answer it with an exception).
inline constexpr std::string_view kSigintReason = "SIGINT";

// The worker's one line as it starts draining `jobs` running jobs, naming what asked for the stop.
void log_drain_started(const RunControl& control, std::string_view worker_id, std::size_t jobs);

}  // namespace tarvok::py

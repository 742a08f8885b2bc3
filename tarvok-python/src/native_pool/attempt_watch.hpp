#pragma once
// The plain attempts running on the native pool's threads, and the "tarvok-pool-watch" thread that
// interrupts one that runs past its job's time-out, or every one once the worker gives them up: it
// raises tarvok.exceptions.AttemptInterrupted in the attempt's thread, which the task sees at its
// next bytecode (a task blocked inside native code sees it once that returns). A job whose attempt
// still runs is never timed out by the reaper of its own worker, so the attempt ends here, and its
// job gets no second attempt before the first has ended.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "binding/convert.hpp"
#include "util/thread.hpp"

namespace tarvok::py {

class AttemptWatch {
 public:
  // How an attempt's call ended as the watch saw it.
  enum class Ending { Ran, TimedOut, Abandoned };

  // `interrupt` is the exception class raised in an interrupted attempt's thread.
  explicit AttemptWatch(PyRef interrupt);
  // Stops the watch thread (see stop()).
  ~AttemptWatch();
  AttemptWatch(const AttemptWatch&) = delete;
  AttemptWatch& operator=(const AttemptWatch&) = delete;

  // The calling thread, holding the interpreter lock, starts the call of `job_id`'s attempt, whose
  // deadline is `time_left` from now (none: no deadline). After abandon_all() the attempt is
  // interrupted at once.
  void enter(const std::string& job_id, std::optional<std::chrono::nanoseconds> time_left);
  // The calling thread, holding the interpreter lock, has returned from that call: how it ended.
  // An interruption that was raised but not yet delivered is withdrawn, so it cannot land in the
  // code that follows.
  Ending leave(const std::string& job_id);
  // Interrupts every attempt running now and every one entered later. Never waits.
  void abandon_all();
  // Interrupts the attempt of `job_id` (its claim went to another worker) as abandon_all does
  // one; an attempt not entered yet is skipped (take_given_up). Never waits.
  void give_up(const std::string& job_id);
  // Whether `job_id` was given up before its attempt entered; forgets it.
  bool take_given_up(const std::string& job_id);
  // Ends the watch thread: nothing is interrupted afterwards (enter and leave still answer). The
  // caller holds no interpreter lock, which the thread may be waiting for.
  void stop();

 private:
  struct Running {
    unsigned long thread = 0;
    std::chrono::steady_clock::time_point deadline;
    bool has_deadline = false;
    Ending ending = Ending::Ran;  // Ran while not interrupted
  };
  void watch();
  // Raises the interruption in every attempt whose deadline has come (every one once abandoned).
  void interrupt_due();

  PyRef interrupt_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<std::string, Running> running_;
  std::unordered_set<std::string> given_up_;
  bool abandoned_ = false;
  bool stopping_ = false;
  NamedThread thread_;  // last: it starts on the members above
};

}  // namespace tarvok::py

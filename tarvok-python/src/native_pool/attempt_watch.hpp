#pragma once
// The plain attempts running on the native pool's threads, and the "tarvok-pool-watch" thread that
// interrupts one that runs past its job's time-out, or every one once the worker gives them up: it
// raises tarvok.exceptions.AttemptInterrupted in the attempt's thread, which the task sees at its
// next bytecode (a task blocked inside native code sees it once that returns). A job whose attempt
// still runs is never timed out by the reaper of its own worker, so the attempt ends here, and its
// job gets no second attempt before the first has ended. It also holds the attempts the worker gave
// up, by claim, which the coroutine attempts consult as well.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "util/thread.hpp"

namespace tarvok::py {

class AttemptWatch {
 public:
  // How an attempt's call ended as the watch saw it.
  enum class Ending { Ran, TimedOut, Abandoned };

  // `interrupt` is the exception class raised in an interrupted attempt's thread. `forward_give_up`,
  // when set, hears the job id of every give-up, on the watch thread with the interpreter lock
  // held: the coroutine attempts, which do not run on the watch's threads, are stopped through it.
  explicit AttemptWatch(PyRef interrupt, std::function<void(const std::string& job_id)> forward_give_up = {});
  // Stops the watch thread (see stop()).
  ~AttemptWatch();
  AttemptWatch(const AttemptWatch&) = delete;
  AttemptWatch& operator=(const AttemptWatch&) = delete;

  // The calling thread, holding the interpreter lock, starts the call of `job_id`'s attempt under
  // claim `epoch`, whose deadline is `time_left` from now (none: no deadline). After abandon_all()
  // the attempt is interrupted at once.
  void enter(const std::string& job_id, std::int64_t epoch, std::optional<std::chrono::nanoseconds> time_left);
  // The calling thread, holding the interpreter lock, has returned from that call: how it ended.
  // An interruption that was raised but not yet delivered is withdrawn, so it cannot land in the
  // code that follows.
  Ending leave(const std::string& job_id);
  // Interrupts every attempt running now and every one entered later. Never waits.
  void abandon_all();
  // Gives up the attempt of `job_id` under claim `epoch` (the claim went to another worker): one
  // running here is interrupted as abandon_all does it; one not entered yet answers given_up (and
  // take_given_up) from now on; the job id is forwarded. An attempt of the job under another claim
  // is not touched, so a give-up that comes after its attempt ended (kept, and matching nothing
  // again) never reaches a later claim of the job. Never waits.
  void give_up(const std::string& job_id, std::int64_t epoch);
  // Whether the attempt of `job_id` under claim `epoch` was given up.
  bool given_up(const std::string& job_id, std::int64_t epoch);
  // given_up, and the give-up is forgotten: for an attempt that ends without entering.
  bool take_given_up(const std::string& job_id, std::int64_t epoch);
  // Ends the watch thread: nothing is interrupted or forwarded afterwards (the other calls still
  // answer). The caller holds no interpreter lock, which the thread may be waiting for.
  void stop();

 private:
  using Claim = std::pair<std::string, std::int64_t>;  // job id, claim epoch
  struct Running {
    unsigned long thread = 0;
    std::int64_t epoch = 0;
    std::chrono::steady_clock::time_point deadline;
    bool has_deadline = false;
    Ending ending = Ending::Ran;  // Ran while not interrupted
  };
  void watch();
  // Raises the interruption in every attempt whose deadline has come (every one once abandoned).
  void interrupt_due();
  bool is_given_up(const std::string& job_id, const Running& running) const {
    return given_up_.contains(Claim{job_id, running.epoch});
  }

  PyRef interrupt_;
  std::function<void(const std::string&)> forward_give_up_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<std::string, Running> running_;
  std::set<Claim> given_up_;
  std::vector<std::string> to_forward_;
  bool abandoned_ = false;
  bool stopping_ = false;
  NamedThread thread_;  // last: it starts on the members above
};

}  // namespace tarvok::py

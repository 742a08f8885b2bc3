/*
 * Keeps a table of running attempts and one thread that sleeps until the nearest deadline or the
 * next change. Attempts enter and leave the table around their call, while give-ups and
 * abandonment only set state under the mutex and wake the thread. The thread first looks for due
 * attempts under the mutex alone, then interrupts them in a second pass that holds the interpreter
 * lock too. Where both locks are needed, the interpreter lock is taken first.
 */
#include "native_pool/attempt_watch.hpp"

#include <utility>
#include <vector>

#include "binding/gil.hpp"

namespace tarvok::py {

AttemptWatch::AttemptWatch(PyRef interrupt, std::function<void(const std::string& job_id)> forward_give_up)
    : interrupt_(std::move(interrupt)),
      forward_give_up_(std::move(forward_give_up)),
      thread_("tarvok-pool-watch", [this] { watch(); }) {}

AttemptWatch::~AttemptWatch() {
  stop();
}

void AttemptWatch::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Has to run on the thread that will execute the task, since its identity is what the interruption
// is aimed at. A second entry under the same job id replaces the first.
void AttemptWatch::enter(const std::string& job_id, std::int64_t epoch,
                         std::optional<std::chrono::nanoseconds> time_left) {
  Running running;
  running.thread = PyThread_get_thread_ident();
  running.epoch = epoch;
  if (time_left) {
    running.has_deadline = true;
    running.deadline = std::chrono::steady_clock::now() + *time_left;
  }
  {
    std::lock_guard lock(mu_);
    running_.insert_or_assign(job_id, running);
  }
  // The watch may be asleep until a later deadline, or without one, so it must work out its next
  // wake-up again.
  changed_.notify_all();
}

AttemptWatch::Ending AttemptWatch::leave(const std::string& job_id) {
  Running left;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(job_id);
    if (it == running_.end()) return Ending::Ran;
    left = it->second;
    running_.erase(it);
    given_up_.erase(Claim{job_id, left.epoch});
  }
  // Both sides hold the interpreter lock here, so no interruption is raised after this withdrawal.
  if (left.ending != Ending::Ran) PyThreadState_SetAsyncExc(left.thread, nullptr);
  // An attempt already marked reports TimedOut or Abandoned even if its task returned before the
  // exception landed.
  return left.ending;
}

void AttemptWatch::abandon_all() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  changed_.notify_all();
}

void AttemptWatch::give_up(const std::string& job_id, std::int64_t epoch) {
  {
    std::lock_guard lock(mu_);
    given_up_.emplace(job_id, epoch);
    // Without a callback nothing is queued, because watch() calls it for each queued id without
    // checking.
    if (forward_give_up_) to_forward_.push_back(job_id);
  }
  changed_.notify_all();
}

bool AttemptWatch::given_up(const std::string& job_id, std::int64_t epoch) {
  std::lock_guard lock(mu_);
  return given_up_.contains(Claim{job_id, epoch});
}

bool AttemptWatch::take_given_up(const std::string& job_id, std::int64_t epoch) {
  std::lock_guard lock(mu_);
  return given_up_.erase(Claim{job_id, epoch}) > 0;
}

void AttemptWatch::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!to_forward_.empty()) {
      // Takes the whole batch at once. Ids added while the mutex is free form a new batch for the
      // next round.
      std::vector<std::string> forwarded = std::exchange(to_forward_, {});
      lock.unlock();
      {
        GilHeld gil;
        for (const std::string& job_id : forwarded) forward_give_up_(job_id);
      }
      lock.lock();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    bool due = false;
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& [id, running] : running_) {
      // An attempt already interrupted is skipped; otherwise its past deadline would keep the loop
      // spinning until it left.
      if (running.ending != Ending::Ran) continue;
      if (abandoned_ || is_given_up(id, running) || (running.has_deadline && running.deadline <= now)) {
        due = true;
      } else if (running.has_deadline && running.deadline < next) {
        // Keeps the earliest deadline: with attempts due in 10 s and 4 s, the wait ends after 4 s.
        next = running.deadline;
      }
    }
    if (due) {
      // The interpreter lock is never waited for while holding the watch's own.
      lock.unlock();
      interrupt_due();
      lock.lock();
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

// Checks every attempt afresh, since any may have left or been given up while the mutex was free.
void AttemptWatch::interrupt_due() {
  GilHeld gil;
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  for (auto& [id, running] : running_) {
    if (running.ending != Ending::Ran) continue;
    // Tested before the deadline, so an attempt that is both given up and overdue ends as
    // Abandoned.
    if (abandoned_ || is_given_up(id, running)) {
      running.ending = Ending::Abandoned;
    } else if (running.has_deadline && running.deadline <= now) {
      running.ending = Ending::TimedOut;
    } else {
      continue;
    }
    PyThreadState_SetAsyncExc(running.thread, interrupt_.get());
  }
}

}  // namespace tarvok::py

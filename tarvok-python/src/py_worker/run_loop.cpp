/*
 * Drives the worker's scheduler: it decides when to poll for jobs and when to run maintenance,
 * while the pool runs on a second thread. Small forwarding threads and the job channel's space
 * callback turn several signals into flags on one `LoopWaker`, the only place the loop sleeps.
 * With a local push listener the loop polls on notices and planned wake times; otherwise it polls
 * at an interval that grows while idle. Shutdown ends the loop, after which the job channel is
 * closed and the pool joined.
 */
#include "py_worker/run_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "scheduler/poller.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace tarvok::py {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kMaxBackoff{200};
// The two gaps bound timed polls only, counted from the end of the last poll; a wake or a due
// notice polls at once.
constexpr milliseconds kListenerMinGap{100};
constexpr milliseconds kListenerMaxGap{2000};
constexpr milliseconds kListenerMaintenance{200};
// How long a forwarder waits on its signal before it looks whether the loop has ended.
constexpr milliseconds kForwardSlice{50};

// The order is the priority, and the first three values index `flags_`. Timer has no flag: it is
// only returned, never raised.
enum class Fired { Shutdown, Listener, Wake, Timer };

// One place the loop waits on: each signal it listens to is forwarded here by a small thread.
class LoopWaker {
 public:
  void raise(Fired what) {
    {
      std::lock_guard lock(mu_);
      flags_[static_cast<int>(what)] = true;
    }
    cv_.notify_one();
  }
  Fired wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // The flags are tested before sleeping too, so a signal raised while the loop was busy is not
    // lost. Repeated raises of one kind merge into one.
    cv_.wait_until(lock, deadline, [&] { return flags_[0] || flags_[1] || flags_[2]; });
    // Takes one flag per call and leaves the rest set. With Listener and Wake both raised, this
    // call returns Listener and the next returns Wake without sleeping.
    for (int i = 0; i < 3; ++i) {
      if (flags_[i]) {
        flags_[i] = false;
        return static_cast<Fired>(i);
      }
    }
    return Fired::Timer;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool flags_[3] = {false, false, false};
};

class Forwarders {
 public:
  explicit Forwarders(LoopWaker& waker) : waker_(waker) {}
  // The threads use `waker_` and `done_`, so they are joined before the members go. Each sees
  // `done_` within about one 50 ms slice.
  ~Forwarders() {
    done_.store(true);
    for (auto& t : threads_) t.join();
  }
  // The signal is held by reference and must outlive the thread.
  void forward(const char* name, NotifySignal& signal, Fired as) {
    threads_.emplace_back(name, [this, &signal, as] {
      while (!done_.load()) {
        if (signal.wait_for(kForwardSlice)) waker_.raise(as);
      }
    });
  }

 private:
  LoopWaker& waker_;
  std::atomic<bool> done_{false};
  std::vector<NamedThread> threads_;
};

// `first_found_work` tells only whether the first pass found work; the later passes drain what is
// left.
void poll_until_idle(Scheduler& scheduler, WorkerChannel& jobs, bool& first_found_work) {
  first_found_work = poll_once(scheduler, jobs);
  if (!first_found_work) return;
  while (poll_once(scheduler, jobs)) {
  }
}

void polling_mode(Scheduler& scheduler, WorkerChannel& jobs, const MaintenanceTick& maintenance, LoopWaker& waker) {
  // An interval of 0 would make an idle worker poll without pause.
  const milliseconds interval = std::max(scheduler.config().poll_interval, milliseconds(1));
  milliseconds backoff = interval;
  MaintenanceCounters counters;
  for (;;) {
    if (waker.wait_until(Clock::now() + backoff) == Fired::Shutdown) return;
    bool found = false;
    poll_until_idle(scheduler, jobs, found);
    const bool maintained = maintenance(scheduler, counters);
    // With an interval of 50 ms, idle rounds wait 50, 100, 200 and then 200 ms; a round with work
    // returns to 50.
    backoff = (found || maintained) ? interval : std::min(backoff * 2, kMaxBackoff);
  }
}

void listener_mode(Scheduler& scheduler, WorkerChannel& jobs, const MaintenanceTick& maintenance, LoopWaker& waker,
                   const LocalPushListener& listener) {
  MaintenanceCounters counters;
  bool ignored = false;
  poll_until_idle(scheduler, jobs, ignored);
  Clock::time_point last_poll = Clock::now();
  Clock::time_point next_tick = Clock::now();
  auto poll_now = [&] {
    // The clock is read before the poll, so a wake time that falls while polling is later than the
    // time given to the prune.
    const std::int64_t wall = now_ms();
    poll_until_idle(scheduler, jobs, ignored);
    scheduler.prune_wake_times(wall);
    last_poll = Clock::now();
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    // A wake due 10 ms after a poll waits until 100 ms after it, and one an hour away is cut to 2
    // s.
    const Clock::time_point deadline =
        std::clamp(now + scheduler.next_wake_delay(), last_poll + kListenerMinGap, last_poll + kListenerMaxGap);
    const Fired fired = waker.wait_until(std::min(deadline, next_tick));
    switch (fired) {
      case Fired::Shutdown:
        return;
      case Fired::Listener: {
        auto [times, due_now] = take_wake_state(*listener.wake_state);
        // The times are recorded even when nothing is due now, so the next turn's deadline takes
        // them into account.
        for (std::int64_t t : times) scheduler.schedule_wake_at(t);
        if (due_now) poll_now();
        break;
      }
      case Fired::Wake:
        poll_now();
        break;
      case Fired::Timer: {
        const Clock::time_point at = Clock::now();
        // The timer serves two purposes, so each is checked against the clock. If `next_tick` was
        // 200 ms and it is now 650 ms, maintenance runs once and the next tick is at 800 ms.
        if (at >= next_tick) {
          // Ticks missed while busy are skipped, not made up.
          while (next_tick <= at) next_tick += kListenerMaintenance;
          if (maintenance(scheduler, counters)) poll_now();
        }
        if (at >= deadline) poll_now();
        break;
      }
    }
  }
}

}  // namespace

void run_worker_scheduler(Scheduler& scheduler, JobChannel& jobs, const MaintenanceTick& maintenance) {
  LoopWaker waker;
  jobs.set_space_listener([&waker] { waker.raise(Fired::Wake); });
  // Clears the callback on every way out, because it refers to the local `waker`. Locals are
  // destroyed in reverse order: the forwarders are joined, then the callback is removed, then
  // `waker` goes.
  struct Unhook {
    JobChannel& jobs;
    ~Unhook() { jobs.set_space_listener(nullptr); }
  } unhook{jobs};
  Forwarders forwarders(waker);
  forwarders.forward("tarvok-sched-stop", scheduler.shutdown_signal(), Fired::Shutdown);
  forwarders.forward("tarvok-sched-wake", scheduler.capacity_signal(), Fired::Wake);
  std::optional<PushListener> listener = scheduler.take_push_listener();
  // Any other kind of listener, or none, falls back to polling. `local` points into `listener`, so
  // that variable must stay alive while the mode runs.
  const LocalPushListener* local = listener ? std::get_if<LocalPushListener>(&*listener) : nullptr;
  if (local != nullptr) {
    forwarders.forward("tarvok-sched-push", *local->wake_signal, Fired::Listener);
    listener_mode(scheduler, jobs, maintenance, waker, *local);
  } else {
    polling_mode(scheduler, jobs, maintenance, waker);
  }
}

void run_worker_runtime(RuntimeRecord record) {
  Scheduler& scheduler = *record.scheduler;
  // Three cases: unset leaves the scheduler's listener as it is, true installs one if the storage
  // offers it, false closes it. This comes before the run loop, which takes the listener once at
  // its start.
  if (record.push_dispatch) {
    if (*record.push_dispatch) {
      if (auto listener = scheduler.storage().start_push_listener(scheduler.namespace_name(), scheduler.queues())) {
        scheduler.install_push_listener(std::move(*listener));
      }
    } else {
      scheduler.close_push_listener();
    }
  }
  NamedThread pool_thread("tarvok-pool", [&] { record.pool->run(*record.jobs, record.results); });
  run_worker_scheduler(scheduler, *record.jobs, record.maintenance);
  // Closing the sender before the join tells the pool that no more jobs will come. The pool's
  // thread refers to `record`, so it must be joined before this function returns.
  record.jobs->close_sender();
  pool_thread.join();
}

}  // namespace tarvok::py

#include "scheduler/run_loop.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "scheduler/poller.hpp"
#include "scheduler/scheduler.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kMaxBackoff{200};
constexpr milliseconds kTick{200};
constexpr milliseconds kMinDeadline{100};
constexpr milliseconds kMaxDeadline{2000};

// The signals the loop waits on forward to one bell; the loop waits on the bell and then takes
// whichever permits are stored. Forwarding stops when the loop ends.
class Bell {
 public:
  Bell(const Scheduler& scheduler, std::vector<NotifySignal*> signals)
      : scheduler_(scheduler), signals_(std::move(signals)) {
    for (NotifySignal* s : signals_) s->forward_to(bell_);
  }
  ~Bell() {
    for (NotifySignal* s : signals_) s->forward_to(nullptr);
  }
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;

  void wait_until(Clock::time_point deadline) { scheduler_.sources().wait_until(*bell_, deadline); }

 private:
  const Scheduler& scheduler_;
  std::shared_ptr<NotifySignal> bell_ = std::make_shared<NotifySignal>();
  std::vector<NotifySignal*> signals_;
};

Clock::time_point monotonic_now(const Scheduler& scheduler) {
  return scheduler.sources().monotonic();
}

// What every turn waits on besides its timers.
std::vector<NotifySignal*> turn_signals(Scheduler& scheduler, WorkerChannel& channel) {
  std::vector<NotifySignal*> signals{&scheduler.shutdown_signal(), &scheduler.capacity_signal()};
  if (NotifySignal* space = channel.space_signal()) signals.push_back(space);
  return signals;
}

// Takes the permits of freed capacity and of room in the channel; whether either was there.
bool take_wakes(Scheduler& scheduler, WorkerChannel& channel) {
  bool woken = scheduler.capacity_signal().try_take();
  if (NotifySignal* space = channel.space_signal(); space && space->try_take()) woken = true;
  return woken;
}

// The loop's poll passes, with the count of those in a row that ended on an error.
class Passes {
 public:
  Passes(Scheduler& scheduler, WorkerChannel& channel) : scheduler_(scheduler), channel_(channel) {}

  // Polls until a pass dispatches nothing; whether the first one did. Claims count as under way
  // from a pass that dispatched until the pass that did not.
  bool until_idle() {
    const bool first = once();
    if (first) {
      scheduler_.set_claims_under_way(true);
      while (once()) {
      }
      scheduler_.set_claims_under_way(false);
    }
    return first;
  }

  // The error to stop on, once kMaxFailedPasses passes in a row have failed.
  std::optional<CoreError> out_of_reach() const {
    if (failed_in_a_row_ < kMaxFailedPasses) return std::nullopt;
    return last_;
  }

 private:
  bool once() {
    auto worked = poll_pass(scheduler_, channel_);
    if (worked) {
      failed_in_a_row_ = 0;
      return *worked;
    }
    report_pass_error(worked.error());
    ++failed_in_a_row_;
    last_ = std::move(worked).error();
    return false;
  }

  Scheduler& scheduler_;
  WorkerChannel& channel_;
  int failed_in_a_row_ = 0;
  std::optional<CoreError> last_;
};

Result<void> run_without_listener(Scheduler& scheduler, WorkerChannel& channel, const MaintenanceCycle& maintenance) {
  MaintenanceCounters counters;
  // An interval of 0 would make an idle worker poll without pause.
  const milliseconds base = std::max(scheduler.config().poll_interval, milliseconds(1));
  milliseconds backoff = base;
  Passes passes(scheduler, channel);
  Bell bell(scheduler, turn_signals(scheduler, channel));
  while (true) {
    bell.wait_until(monotonic_now(scheduler) + backoff);
    if (scheduler.shutdown_signal().try_take()) return {};
    const bool woken = take_wakes(scheduler, channel);
    const bool dispatched = passes.until_idle();
    if (auto failed = passes.out_of_reach()) return std::unexpected(std::move(*failed));
    const bool maintained = maintenance && maintenance(scheduler, counters);
    backoff = woken || dispatched || maintained ? base : std::min(backoff * 2, kMaxBackoff);
  }
}

// Takes what the listener has to say: the future times go into the wake schedule; true when it
// asks for a poll now.
bool listen(Scheduler& scheduler, PushListener& listener) {
  return std::visit(Overloaded{
                        [&](LocalPushListener& local) {
                          if (!local.wake_signal->try_take()) return false;
                          auto [times, poll] = take_wake_state(*local.wake_state);
                          for (std::int64_t at : times) scheduler.schedule_wake_at(at);
                          return poll;
                        },
                        [&](ChannelPushListener& remote) {
                          // A listener without a ready signal is read whenever the loop wakes
                          // (at the latest on the tick).
                          if (remote.ready) remote.ready->try_take();
                          bool poll = false;
                          const std::int64_t now = scheduler.wall_now();
                          while (auto message = remote.messages.try_recv()) {
                            if (!*message || **message <= now) {
                              poll = true;
                            } else {
                              scheduler.schedule_wake_at(**message);
                            }
                          }
                          return poll;
                        },
                    },
                    listener);
}

Result<void> run_with_listener(Scheduler& scheduler, WorkerChannel& channel, const MaintenanceCycle& maintenance,
                               PushListener listener) {
  MaintenanceCounters counters;
  std::vector<NotifySignal*> signals = turn_signals(scheduler, channel);
  if (auto* local = std::get_if<LocalPushListener>(&listener)) signals.push_back(local->wake_signal.get());
  if (auto* remote = std::get_if<ChannelPushListener>(&listener); remote && remote->ready) {
    signals.push_back(remote->ready.get());
  }
  Bell bell(scheduler, std::move(signals));
  Passes passes(scheduler, channel);
  auto poll = [&] {
    const std::int64_t now = scheduler.wall_now();
    passes.until_idle();
    scheduler.prune_wake_times(now);
    return monotonic_now(scheduler);
  };
  Clock::time_point last_poll = poll();
  Clock::time_point next_tick = monotonic_now(scheduler);
  while (true) {
    if (auto failed = passes.out_of_reach()) return std::unexpected(std::move(*failed));
    const auto deadline = std::clamp(monotonic_now(scheduler) + scheduler.next_wake_delay(), last_poll + kMinDeadline,
                                     last_poll + kMaxDeadline);
    bell.wait_until(std::min(deadline, next_tick));
    if (scheduler.shutdown_signal().try_take()) return {};
    bool due = listen(scheduler, listener);
    if (take_wakes(scheduler, channel)) due = true;
    const auto now = monotonic_now(scheduler);
    if (now >= deadline) due = true;
    if (now >= next_tick) {
      // Ticks missed while busy are skipped, not made up.
      while (next_tick <= now) next_tick += kTick;
      if (maintenance && maintenance(scheduler, counters)) due = true;
    }
    if (due) last_poll = poll();
  }
}

}  // namespace

Result<void> run_scheduler_loop(Scheduler& scheduler, WorkerChannel& channel, const MaintenanceCycle& maintenance) {
  if (auto listener = scheduler.take_push_listener()) {
    return run_with_listener(scheduler, channel, maintenance, std::move(*listener));
  }
  return run_without_listener(scheduler, channel, maintenance);
}

}  // namespace tarvok

#include "scheduler/run_loop.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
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
  explicit Bell(std::vector<NotifySignal*> signals) : signals_(std::move(signals)) {
    for (NotifySignal* s : signals_) s->forward_to(bell_);
    // A permit stored before forwarding began must still wake the first wait.
    bell_->notify_one();
  }
  ~Bell() {
    for (NotifySignal* s : signals_) s->forward_to(nullptr);
  }
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;

  void wait_until(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (deadline > now) bell_->wait_for(deadline - now);
  }

 private:
  std::shared_ptr<NotifySignal> bell_ = std::make_shared<NotifySignal>();
  std::vector<NotifySignal*> signals_;
};

// Polls until a pass dispatches nothing; whether the first one did.
bool poll_until_idle(Scheduler& scheduler, WorkerChannel& channel) {
  const bool first = poll_once(scheduler, channel);
  if (first) {
    while (poll_once(scheduler, channel)) {
    }
  }
  return first;
}

void run_without_listener(Scheduler& scheduler, WorkerChannel& channel, const MaintenanceCycle& maintenance) {
  MaintenanceCounters counters;
  const milliseconds base = std::max(scheduler.config().poll_interval, milliseconds(1));
  milliseconds backoff = base;
  Bell bell({&scheduler.shutdown_signal(), &scheduler.capacity_signal()});
  while (true) {
    bell.wait_until(Clock::now() + backoff);
    if (scheduler.shutdown_signal().try_take()) return;
    scheduler.capacity_signal().try_take();
    const bool dispatched = poll_until_idle(scheduler, channel);
    const bool maintained = maintenance && maintenance(scheduler, counters);
    backoff = dispatched || maintained ? base : std::min(backoff * 2, kMaxBackoff);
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
                          // Channel listeners have no signal to wait on: their messages are
                          // taken whenever the loop wakes (at the latest on the tick).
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

void run_with_listener(Scheduler& scheduler, WorkerChannel& channel, const MaintenanceCycle& maintenance,
                       PushListener listener) {
  MaintenanceCounters counters;
  NotifySignal* wake = nullptr;
  if (auto* local = std::get_if<LocalPushListener>(&listener)) wake = local->wake_signal.get();
  std::vector<NotifySignal*> signals{&scheduler.shutdown_signal(), &scheduler.capacity_signal()};
  if (wake) signals.push_back(wake);
  Bell bell(std::move(signals));
  auto poll = [&] {
    const std::int64_t now = scheduler.wall_now();
    poll_until_idle(scheduler, channel);
    scheduler.prune_wake_times(now);
    return Clock::now();
  };
  Clock::time_point last_poll = poll();
  Clock::time_point next_tick = Clock::now() + kTick;
  while (true) {
    const auto deadline =
        std::clamp(Clock::now() + scheduler.next_wake_delay(), last_poll + kMinDeadline, last_poll + kMaxDeadline);
    bell.wait_until(std::min(deadline, next_tick));
    if (scheduler.shutdown_signal().try_take()) return;
    bool due = listen(scheduler, listener);
    if (scheduler.capacity_signal().try_take()) due = true;
    const auto now = Clock::now();
    if (now >= deadline) due = true;
    if (now >= next_tick) {
      next_tick = now + kTick;
      if (maintenance && maintenance(scheduler, counters)) due = true;
    }
    if (due) last_poll = poll();
  }
}

}  // namespace

void run_scheduler_loop(Scheduler& scheduler, WorkerChannel& channel, const MaintenanceCycle& maintenance) {
  if (auto listener = scheduler.take_push_listener()) {
    run_with_listener(scheduler, channel, maintenance, std::move(*listener));
  } else {
    run_without_listener(scheduler, channel, maintenance);
  }
}

}  // namespace tarvok

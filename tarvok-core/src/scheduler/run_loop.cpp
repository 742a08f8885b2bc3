#include "scheduler/run_loop.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "scheduler/dispatch_admission.hpp"
#include "scheduler/maintenance.hpp"
#include "scheduler/outage_grace.hpp"
#include "scheduler/periodic.hpp"
#include "scheduler/poller.hpp"
#include "scheduler/scheduler.hpp"
#include "util/log.hpp"
#include "util/overloaded.hpp"
#include "util/thread.hpp"

namespace tarvok {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{200};
constexpr milliseconds kOutageWaitCap{2000};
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

// How passes that fail are told: the first failure of an outage at warning, the later ones at
// debug, the first pass that works again at info; an error that says the store is beyond repair is
// kept for the loop to stop on. Its owner serialises the calls.
class OutageReport {
 public:
  explicit OutageReport(const Scheduler& scheduler) : scheduler_(scheduler) {}

  void count(const Result<bool>& worked) {
    if (worked) {
      if (failures_ > 0) answered();
      return;
    }
    // The claim of a failed pass may have committed with its answer lost.
    scheduler_.ask_reconcile();
    const CoreError& error = worked.error();
    if (error.is_store_beyond_repair()) {
      logf(LogLevel::Error, kSchedulerLogTarget, "scheduler error: {}; the store is beyond repair, the run loop stops",
           error.display());
      beyond_repair_ = error;
      return;
    }
    if (failures_ == 0) {
      since_ = monotonic_now(scheduler_);
      logf(LogLevel::Warn, kSchedulerLogTarget,
           "scheduler error: {}; polling on with back-off until storage answers again", error.display());
    } else {
      logf(LogLevel::Debug, kSchedulerLogTarget, "scheduler error: {} (failed pass {} in a row)", error.display(),
           failures_ + 1);
    }
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  }

  // Passes that failed in a row; 0 while storage answers.
  std::uint32_t failures() const { return failures_; }
  const std::optional<CoreError>& beyond_repair() const { return beyond_repair_; }

 private:
  void answered() {
    const auto lasted = std::chrono::duration_cast<milliseconds>(monotonic_now(scheduler_) - since_);
    logf(LogLevel::Info, kSchedulerLogTarget, "storage answers again after {} failed passes in {} ms; polling resumes",
         failures_, lasted.count());
    failures_ = 0;
  }

  const Scheduler& scheduler_;
  std::uint32_t failures_ = 0;
  Clock::time_point since_;
  std::optional<CoreError> beyond_repair_;
};

// The loop's poll passes, with the report of those that ended on an error.
//
// Where the storage lets claims overlap, a turn's passes run on the loop's thread and, once one
// of them found work, on helper threads too ("tarvok-claim-<n>", started then and joined when the
// loop ends), one pass per thread at a time: claims that each wait for their own commit then
// share the server's flushes. A pass sets its places aside under the lock before it claims and
// gives them back once it returned (its jobs sent or sent back), so the passes under way never
// claim more than the channel and max_in_flight can take. The turn ends once a pass dispatched
// nothing (or failed) or no place is left with no pass under way to free one; until_idle returns
// only after every pass of the turn did.
class Passes {
 public:
  Passes(Scheduler& scheduler, WorkerChannel& channel)
      : scheduler_(scheduler),
        channel_(channel),
        overlap_(scheduler.config().claim_overlap.value_or(scheduler.storage().claim_overlap())),
        report_(scheduler) {}
  ~Passes() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (NamedThread& helper : helpers_) helper.join();
  }
  Passes(const Passes&) = delete;
  Passes& operator=(const Passes&) = delete;

  // Polls until a pass dispatches nothing; whether one did. Claims count as under way from a pass
  // that dispatched until the turn ends.
  bool until_idle() {
    if (overlap_ > 1) return overlapped_turn();
    const bool first = once();
    if (first) {
      scheduler_.set_claims_under_way(true);
      while (once()) {
      }
      scheduler_.set_claims_under_way(false);
    }
    return first;
  }

  // The error of a store beyond repair, once a pass met one: the loop stops on it.
  std::optional<CoreError> beyond_repair() const {
    std::lock_guard lock(mu_);
    return report_.beyond_repair();
  }

  // Whether the last pass reached storage.
  bool storage_answers() const {
    std::lock_guard lock(mu_);
    return report_.failures() == 0;
  }

  // While storage does not answer, the wait before the next poll (outage_wait on `base`); none
  // while it answers.
  std::optional<milliseconds> outage_pause(milliseconds base) const {
    std::lock_guard lock(mu_);
    if (report_.failures() == 0) return std::nullopt;
    return outage_wait(report_.failures(), base, scheduler_.sources().random_u64());
  }

 private:
  bool once() {
    // Without room the pass would not reach storage, and so could not tell whether it answers.
    const std::size_t places = pass_places(scheduler_, channel_, 0);
    if (places == 0) return false;
    const auto began = monotonic_now(scheduler_);
    auto worked = poll_pass_within(scheduler_, channel_, places);
    std::lock_guard lock(mu_);
    return count(std::move(worked), began);
  }

  // Counts a pass that began at `began` and ended; whether it dispatched. A pass that failed or
  // stalled was an outage of this worker's own: it judges no other worker for a while.
  bool count(Result<bool> worked, Clock::time_point began) {
    scheduler_.outage_grace().ended(worked.has_value(), began, monotonic_now(scheduler_));
    report_.count(worked);
    return worked && *worked;
  }

  bool overlapped_turn() {
    std::unique_lock lock(mu_);
    ++turn_;
    turn_ends_ = false;
    found_work_ = false;
    run_passes(lock);
    changed_.wait(lock, [&] { return helpers_in_turn_ == 0; });
    if (found_work_) scheduler_.set_claims_under_way(false);
    return found_work_;
  }

  // Runs passes one after another until the turn ends.
  void run_passes(std::unique_lock<std::mutex>& lock) {
    while (!turn_ends_) {
      const std::size_t places = pass_places(scheduler_, channel_, held_);
      if (places == 0) {
        if (running_ == 0) {
          end_turn();
          return;
        }
        // A pass under way gives its places back when it returns.
        changed_.wait(lock);
        continue;
      }
      held_ += places;
      ++running_;
      lock.unlock();
      const auto began = monotonic_now(scheduler_);
      auto worked = poll_pass_within(scheduler_, channel_, places);
      lock.lock();
      held_ -= places;
      --running_;
      if (count(std::move(worked), began)) {
        if (!found_work_) found_work();
      } else {
        turn_ends_ = true;
      }
      changed_.notify_all();
    }
  }

  void end_turn() {
    turn_ends_ = true;
    changed_.notify_all();
  }

  // The first pass of the turn that dispatched: claims are under way, and the helpers join in.
  void found_work() {
    found_work_ = true;
    scheduler_.set_claims_under_way(true);
    if (helpers_.empty()) {
      for (std::size_t i = 1; i < overlap_; ++i) {
        helpers_.emplace_back(fmt::format("tarvok-claim-{}", i), [this] { help(); });
      }
    }
  }

  void help() {
    std::unique_lock lock(mu_);
    std::uint64_t helped = 0;
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || (found_work_ && !turn_ends_ && turn_ != helped); });
      if (stopping_) return;
      helped = turn_;
      ++helpers_in_turn_;
      run_passes(lock);
      --helpers_in_turn_;
      changed_.notify_all();
    }
  }

  Scheduler& scheduler_;
  WorkerChannel& channel_;
  const std::size_t overlap_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a pass returned, a turn began its overlap or ended, or a stop
  OutageReport report_;
  std::uint64_t turn_ = 0;
  bool turn_ends_ = true;  // no further pass starts in this turn
  bool found_work_ = false;
  std::size_t running_ = 0;  // passes under way
  std::size_t held_ = 0;     // the places they set aside
  std::size_t helpers_in_turn_ = 0;
  bool stopping_ = false;
  std::vector<NamedThread> helpers_;
};

// Once a pass reaches storage again after one failed, or the worker was registered again, its
// claims are reconciled (reconcile_own_claims): attempts whose claim went to another worker stop,
// and jobs claimed with no attempt here go back to Pending. One that fails is tried again after
// the next pass. No pass is under way here.
void reconcile_once_answering(Scheduler& scheduler, const Passes& passes) {
  if (!passes.storage_answers() || !scheduler.take_reconcile_request()) return;
  auto returned = reconcile_own_claims(scheduler);
  if (!returned) {
    scheduler.ask_reconcile();
    logf(LogLevel::Warn, kSchedulerLogTarget, "could not reconcile this worker's claims yet: {}",
         returned.error().display());
  }
}

// The interval between two polls; 0 would make an idle worker poll without pause.
milliseconds poll_interval(const Scheduler& scheduler) {
  return std::max(scheduler.config().poll_interval, milliseconds(1));
}

// Runs the maintenance tick when it is due at `now`; whether it found work. Ticks missed while
// busy are skipped, not made up. A periodic run that comes before the next tick brings that tick
// forward to it.
bool tick(Scheduler& scheduler, const MaintenanceCycle& maintenance, MaintenanceCounters& counters,
          Clock::time_point now, Clock::time_point& next_tick) {
  if (now < next_tick) return false;
  while (next_tick <= now) next_tick += kTick;
  const bool found = maintenance && maintenance(scheduler, counters);
  next_tick = wake_for_periodic_run(scheduler, next_tick);
  return found;
}

Result<void> run_without_listener(Scheduler& scheduler, WorkerChannel& channel, const MaintenanceCycle& maintenance) {
  MaintenanceCounters counters;
  const milliseconds interval = poll_interval(scheduler);
  Passes passes(scheduler, channel);
  Bell bell(scheduler, turn_signals(scheduler, channel));
  // The first poll and the first tick are due at once.
  Clock::time_point next_poll = monotonic_now(scheduler);
  Clock::time_point next_tick = next_poll;
  while (true) {
    bell.wait_until(std::min(next_poll, next_tick));
    if (scheduler.shutdown_signal().try_take()) return {};
    bool due = take_wakes(scheduler, channel);
    const auto now = monotonic_now(scheduler);
    if (now >= next_poll) due = true;
    if (tick(scheduler, maintenance, counters, now, next_tick)) due = true;
    if (!due) continue;
    // A worker that was registered again checks its claims before it claims more.
    reconcile_once_answering(scheduler, passes);
    passes.until_idle();
    if (auto stop = passes.beyond_repair()) return std::unexpected(std::move(*stop));
    reconcile_once_answering(scheduler, passes);
    // Counted from the end of the pass, so a job that just missed it waits one interval at most.
    next_poll = monotonic_now(scheduler) + passes.outage_pause(interval).value_or(interval);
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
  const milliseconds interval = poll_interval(scheduler);
  // While storage does not answer, when the next poll is due; none while it answers.
  std::optional<Clock::time_point> retry_at;
  auto poll = [&] {
    const std::int64_t now = scheduler.wall_now();
    reconcile_once_answering(scheduler, passes);
    passes.until_idle();
    reconcile_once_answering(scheduler, passes);
    scheduler.prune_wake_times(now);
    const Clock::time_point ended = monotonic_now(scheduler);
    const auto pause = passes.outage_pause(interval);
    retry_at = pause ? std::optional(ended + *pause) : std::nullopt;
    return ended;
  };
  Clock::time_point last_poll = poll();
  Clock::time_point next_tick = monotonic_now(scheduler);
  while (true) {
    if (auto stop = passes.beyond_repair()) return std::unexpected(std::move(*stop));
    const auto deadline = retry_at ? *retry_at
                                   : std::clamp(monotonic_now(scheduler) + scheduler.next_wake_delay(),
                                                last_poll + kMinDeadline, last_poll + kMaxDeadline);
    bell.wait_until(std::min(deadline, next_tick));
    if (scheduler.shutdown_signal().try_take()) return {};
    bool due = listen(scheduler, listener);
    if (take_wakes(scheduler, channel)) due = true;
    const auto now = monotonic_now(scheduler);
    if (now >= deadline) due = true;
    if (tick(scheduler, maintenance, counters, now, next_tick)) due = true;
    if (due) last_poll = poll();
  }
}

}  // namespace

milliseconds outage_wait(std::uint32_t failures, milliseconds base, std::uint64_t random) {
  const milliseconds cap = std::max(base, kOutageWaitCap);
  milliseconds wait = std::min(base, cap);
  for (std::uint32_t i = 0; i < failures && wait < cap; ++i) wait = std::min(wait * 2, cap);
  return milliseconds(jittered_wait(wait.count(), random));
}

Result<void> run_scheduler_loop(Scheduler& scheduler, WorkerChannel& channel, const MaintenanceCycle& maintenance) {
  if (auto listener = scheduler.take_push_listener()) {
    return run_with_listener(scheduler, channel, maintenance, std::move(*listener));
  }
  return run_without_listener(scheduler, channel, maintenance);
}

}  // namespace tarvok

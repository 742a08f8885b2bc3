/*
 * Fans job events out to sinks through one bounded queue and one delivery thread per sink, so a
 * slow target holds up neither the producer nor the other sinks. start ties each SinkEntry to a
 * DeliveryLoop; publish filters and enqueues, and the loop takes batches, sends them through the
 * EventSink and settles their counts. Loops share ownership of the stats, the DrainState and the
 * ThreadEnd, so a detached thread can outlive the hub. Shutdown has to close the queues, announce
 * the deadline, wait, finalise, and only then join or detach.
 */
#include "events/hub.hpp"

#include <algorithm>
#include <condition_variable>
#include <shared_mutex>
#include <system_error>

#include "events/build_sink.hpp"
#include "util/bounded_channel.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/thread.hpp"

namespace tarvok::events {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Longer drains are cut here so the deadline arithmetic cannot overflow.
constexpr std::chrono::milliseconds kMaxDrain = std::chrono::hours(24 * 365);

std::string_view outcome_word(SettleOutcome outcome) {
  switch (outcome) {
    case SettleOutcome::Delivered:
      return "delivered";
    case SettleOutcome::Rejected:
      return "rejected";
    case SettleOutcome::Failed:
      return "failed";
    case SettleOutcome::Shutdown:
      return "shutdown";
  }
  return "";
}

// An empty set means no restriction, so a filter list that is absent and one that is present but
// empty behave alike.
bool admits(const std::set<std::string, std::less<>>& set, std::string_view value) {
  return set.empty() || set.find(value) != set.end();
}

}  // namespace

// ---- counters -----------------------------------------------------------------------------

bool SinkStats::settle(std::uint64_t n, SettleOutcome outcome) {
  // The flag test and the moves share one lock, so finalise cannot run between them: a batch is
  // counted either here or there, not in both.
  std::lock_guard lock(mu_);
  if (finalised_) return false;
  // n must already be part of `queued`, since the unsigned counter would wrap below zero. With 5
  // queued, settling 3 as Delivered leaves 2 and adds 3 to delivered.
  queued.fetch_sub(n);
  switch (outcome) {
    case SettleOutcome::Delivered:
      delivered.fetch_add(n);
      break;
    case SettleOutcome::Rejected:
      dropped_rejected.fetch_add(n);
      break;
    case SettleOutcome::Failed:
      dropped_failed.fetch_add(n);
      break;
    case SettleOutcome::Shutdown:
      dropped_shutdown.fetch_add(n);
      break;
  }
  return true;
}

std::optional<std::uint64_t> SinkStats::finalise() {
  std::lock_guard lock(mu_);
  if (finalised_) return std::nullopt;
  finalised_ = true;
  // Reads and empties the counter in one step. With 4 still queued, dropped_shutdown grows by 4,
  // and a delivery of those events that ends later finds finalised_ set and changes nothing.
  const std::uint64_t left = queued.exchange(0);
  dropped_shutdown.fetch_add(left);
  return left;
}

bool SinkStats::finalised() const {
  std::lock_guard lock(mu_);
  return finalised_;
}

// Loads the counters one after another without the lock, so a snapshot taken while events move can
// catch one between two counters.
SinkStatsSnapshot SinkStats::snapshot() const {
  return {delivered.load(),      dropped_buffer_full.load(), dropped_rejected.load(),
          dropped_failed.load(), dropped_shutdown.load(),    queued.load()};
}

// ---- filters and back-off -----------------------------------------------------------------

FilterSets FilterSets::from(const Filter& filter) {
  auto to_set = [](const std::optional<std::vector<std::string>>& list) {
    std::set<std::string, std::less<>> set;
    if (list) set.insert(list->begin(), list->end());
    return set;
  };
  // The order must match the members of FilterSets: all four have the same type, so a swap would
  // compile and filter on the wrong field.
  return {to_set(filter.namespaces), to_set(filter.queues), to_set(filter.tasks), to_set(filter.types)};
}

bool filter_matches(const FilterSets& filter, const JobEvent& event) {
  return admits(filter.types, event_type_name(event.event_type)) &&
         admits(filter.namespaces, event.namespace_ ? std::string_view(*event.namespace_) : "default") &&
         admits(filter.queues, event.queue) && admits(filter.tasks, event.task);
}

std::uint64_t backoff_cap_ms(std::uint32_t attempt) {
  // Attempt 1 gives 100 ms, attempt 4 gives 800, attempt 7 gives 6,400, and attempt 8 would give
  // 12,800 and is cut to 10,000. The shift stops at 32 so that large attempt numbers cannot push
  // bits out of the 64-bit value.
  const std::uint32_t shift = std::min<std::uint32_t>(attempt > 0 ? attempt - 1 : 0, 32);
  return std::min<std::uint64_t>(std::uint64_t{100} << shift, 10'000);
}

std::uint64_t jitter_delay_ms(std::uint64_t cap_ms, std::uint64_t random) {
  // The + 1 makes the cap itself reachable and avoids a division by zero for a cap of 0. With cap
  // 100 and random 250 the wait is 250 % 101 = 48 ms.
  return random % (cap_ms + 1);
}

// ---- the hub's shared state ---------------------------------------------------------------

struct EventHub::DrainState {
  // Guards `live` and `deadline`. `cv` is notified when a thread ends and when the deadline is
  // set, so shutdown and loops in back-off wait on the same variable.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t live = 0;  // delivery threads still running
  std::optional<SteadyClock::time_point> deadline;
};

// How a delivery thread ended, for the shutdown that joins it. Not file-local: EventHub::SinkEntry
// holds it.
struct ThreadEnd {
  std::atomic<bool> finished{false};
  std::atomic<bool> panicked{false};
};

struct EventHub::SinkEntry {
  std::string name;
  SinkKind kind = SinkKind::Http;
  FilterSets filter;
  std::shared_ptr<SinkStats> stats;
  // Held shared while publishing and exclusively to reset `sender`, so closing a queue waits for
  // sends in progress.
  std::shared_mutex sender_mu;
  std::optional<ChannelSender<SharedEvent>> sender;  // absent once closed
  std::mutex thread_mu;
  NamedThread thread;
  std::shared_ptr<ThreadEnd> end;
  bool include_payload = false;
};

namespace {

// The body of one sink's delivery thread; a template only so that it can name the hub's private
// DrainState.
template <class Drain>
class DeliveryLoop {
 public:
  // A max_attempts of 0 is raised to 1; otherwise deliver_batch would skip its loop and return
  // true with the batch never settled.
  DeliveryLoop(std::string name, ChannelReceiver<SharedEvent> rx, const Delivery& delivery,
               std::unique_ptr<EventSink> sink, std::shared_ptr<SinkStats> stats, std::shared_ptr<Drain> drain,
               std::shared_ptr<ThreadEnd> end, std::function<std::uint64_t(std::uint64_t)> backoff)
      : name_(std::move(name)),
        rx_(std::move(rx)),
        max_batch_(std::max<std::size_t>(delivery.max_batch, 1)),
        max_attempts_(std::max<std::uint32_t>(delivery.max_attempts, 1)),
        sink_(std::move(sink)),
        stats_(std::move(stats)),
        drain_(std::move(drain)),
        end_(std::move(end)),
        backoff_(std::move(backoff)) {}

  // The thread's body. The live count drops however it ends, also when the sink throws.
  void run() {
    // Destroyed when run returns, after rx_.close(), so whoever sees the live count at zero knows
    // that this queue is closed.
    struct LiveGuard {
      Drain& drain;
      ThreadEnd& end;
      ~LiveGuard() {
        // Stored before `live` drops: shutdown waits on `live` and then reads `finished` to choose
        // between join and detach, so the other order could detach a thread that has just ended.
        end.finished.store(true);
        {
          std::lock_guard lock(drain.mu);
          --drain.live;
        }
        drain.cv.notify_all();
      }
    } guard{*drain_, *end_};
    try {
      loop();
    } catch (...) {
      end_->panicked.store(true);
    }
    // From here on publishes find the queue closed; what it still held stays in `queued` for
    // shutdown to count.
    rx_.close();
  }

 private:
  void settle(std::size_t n, SettleOutcome outcome, std::string_view reason) {
    // After finalise, shutdown has already counted and logged these events, so a late settle
    // writes no second message.
    if (!stats_->settle(n, outcome) || outcome == SettleOutcome::Delivered) return;
    logf(LogLevel::Warn, kHubLogTarget, "events sink '{}' dropped {} event(s) as {}: {}", name_, n,
         outcome_word(outcome), reason);
  }

  bool deadline_reached() {
    std::lock_guard lock(drain_->mu);
    return drain_->deadline && SteadyClock::now() >= *drain_->deadline;
  }

  // Waits until `wake`; false when the shutdown deadline comes first.
  bool back_off_until(SteadyClock::time_point wake) {
    // Waits on the condition variable and not in a sleep, so that shutdown can cut the wait short;
    // the deadline is read again after each wake-up because it may have been set meanwhile. With
    // `wake` 8 s away and a deadline 3 s away, it waits 3 s and answers false.
    std::unique_lock lock(drain_->mu);
    while (true) {
      const auto now = SteadyClock::now();
      const auto& deadline = drain_->deadline;
      if (now >= wake && (!deadline || wake < *deadline)) return true;
      if (deadline && now >= *deadline) return false;
      drain_->cv.wait_until(lock, deadline ? std::min(wake, *deadline) : wake);
    }
  }

  // Delivers one batch; false when the shutdown deadline ended it.
  bool deliver_batch(std::span<const SharedEvent> batch) {
    for (std::uint32_t attempt = 1; attempt <= max_attempts_; ++attempt) {
      // Also stops a batch that was never tried. Nothing here interrupts a deliver call that is
      // already running.
      if (deadline_reached()) {
        settle(batch.size(), SettleOutcome::Shutdown, "shutdown deadline reached");
        return false;
      }
      DeliveryOutcome outcome = sink_->deliver(batch);
      if (std::holds_alternative<Delivered>(outcome)) {
        settle(batch.size(), SettleOutcome::Delivered, {});
        return true;
      }
      if (const auto* rejected = std::get_if<Rejected>(&outcome)) {
        settle(batch.size(), SettleOutcome::Rejected, rejected->message);
        return true;
      }
      const std::string& message = std::get<Retryable>(outcome).message;
      // The last attempt is not followed by a wait: max_attempts 3 means up to three sends and two
      // back-offs.
      if (attempt == max_attempts_) {
        settle(batch.size(), SettleOutcome::Failed, fmt::format("{} attempt(s), last: {}", attempt, message));
        return true;
      }
      const std::uint64_t cap = backoff_cap_ms(attempt);
      const std::uint64_t delay = backoff_ ? backoff_(cap) : jitter_delay_ms(cap, fast_random_u64());
      // The built-in delay is at most 10,000 ms, so the limit of 10,000,000 ms (about 2.8 hours)
      // matters only for a `backoff` hook; it keeps the addition to the clock in range.
      const auto wake = SteadyClock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(delay, 10'000'000));
      if (!back_off_until(wake)) {
        settle(batch.size(), SettleOutcome::Shutdown,
               fmt::format("shutdown deadline reached while retrying: {}", message));
        return false;
      }
    }
    return true;
  }

  void loop() {
    std::vector<SharedEvent> batch;
    batch.reserve(std::min<std::size_t>(max_batch_, 64));
    while (true) {
      // Blocks for the first event, then takes only what is already waiting, so no batch is held
      // back to fill up. With max_batch 10 and 3 events in the queue, 3 go out at once.
      auto first = rx_.recv();
      if (!first) return;  // closed and empty
      batch.push_back(std::move(*first));
      while (batch.size() < max_batch_) {
        auto next = rx_.try_recv();
        if (!next) break;
        batch.push_back(std::move(*next));
      }
      const bool go_on = deliver_batch(batch);
      batch.clear();
      if (!go_on || stats_->finalised()) break;
    }
    std::uint64_t left = 0;
    while (rx_.try_recv()) ++left;
    if (left > 0) settle(left, SettleOutcome::Shutdown, "shutdown deadline reached");
  }

  std::string name_;
  ChannelReceiver<SharedEvent> rx_;
  std::size_t max_batch_;
  std::uint32_t max_attempts_;
  std::unique_ptr<EventSink> sink_;
  std::shared_ptr<SinkStats> stats_;
  std::shared_ptr<Drain> drain_;
  std::shared_ptr<ThreadEnd> end_;
  std::function<std::uint64_t(std::uint64_t)> backoff_;
};

}  // namespace

// ---- the hub ------------------------------------------------------------------------------

std::expected<std::shared_ptr<EventHub>, EventsConfigError> EventHub::start(EventsConfig config, HubHooks hooks) {
  if (auto ok = validate_events_config(config); !ok) return std::unexpected(std::move(ok).error());
  // All sinks are built before the first thread starts, so a sink that cannot be built leaves no
  // thread to stop.
  std::vector<std::unique_ptr<EventSink>> built;
  built.reserve(config.sinks.size());
  for (const SinkConfig& sc : config.sinks) {
    auto sink = hooks.build_sink ? hooks.build_sink(sc, config.source) : build_event_sink(sc, config.source);
    if (!sink) return std::unexpected(std::move(sink).error());
    built.push_back(std::move(*sink));
  }

  auto hub = std::make_shared<EventHub>(PassKey{});
  hub->source_ = config.source;
  hub->drain_ = std::make_shared<DrainState>();
  for (std::size_t i = 0; i < config.sinks.size(); ++i) {
    const SinkConfig& sc = config.sinks[i];
    auto entry = std::make_unique<SinkEntry>();
    entry->name = sc.name();
    entry->kind = sc.kind();
    entry->include_payload = sc.include_payload();
    if (entry->include_payload) {
      logf(LogLevel::Warn, kHubLogTarget, "events sink '{}' sends job payloads", entry->name);
      hub->wants_payload_ = true;
    }
    auto [tx, rx] = make_bounded_channel<SharedEvent>(std::max<std::size_t>(sc.delivery().buffer, 1));
    entry->sender.emplace(std::move(tx));
    entry->stats = std::make_shared<SinkStats>();
    entry->filter = FilterSets::from(sc.filter());
    entry->end = std::make_shared<ThreadEnd>();
    {
      // Counted before the thread exists, because a thread that ended quickly would otherwise take
      // the count below zero.
      std::lock_guard lock(hub->drain_->mu);
      ++hub->drain_->live;
    }
    auto loop =
        std::make_shared<DeliveryLoop<DrainState>>(entry->name, std::move(rx), sc.delivery(), std::move(built[i]),
                                                   entry->stats, hub->drain_, entry->end, hooks.backoff);
    try {
      entry->thread = NamedThread("tarvok-events", [loop]() mutable {
        auto own = std::move(loop);
        own->run();
      });
    } catch (const std::system_error& e) {
      {
        // No thread will lower the count for this sink, so it is taken back here. Returning drops
        // the hub, whose destructor closes the queues of the sinks already started and detaches
        // their threads.
        std::lock_guard lock(hub->drain_->mu);
        --hub->drain_->live;
      }
      return std::unexpected(
          EventsConfigError::setup(entry->name, fmt::format("could not start the delivery thread: {}", e.what())));
    }
    hub->sinks_.push_back(std::move(entry));
  }
  return hub;
}

EventHub::EventHub(PassKey) {}

EventHub::~EventHub() {
  if (shut_down_.load()) return;
  for (auto& s : sinks_) {
    {
      std::unique_lock lock(s->sender_mu);
      // With the sender gone, recv answers nothing once the queue is empty, which ends the loop.
      // No deadline is set, so retries run their full course.
      s->sender.reset();
    }
    std::lock_guard lock(s->thread_mu);
    s->thread.detach();
  }
}

void EventHub::publish(JobEvent event) {
  const SharedEvent full = std::make_shared<const JobEvent>(std::move(event));
  SharedEvent stripped;  // the payload-free copy, made at most once
  for (auto& s : sinks_) {
    if (!filter_matches(s->filter, *full)) continue;
    // Sinks share immutable events by pointer. With three matching sinks of which one sends
    // payloads, that one gets `full` and the other two share a single stripped copy.
    SharedEvent chosen = full;
    if (!s->include_payload && full->payload) {
      if (!stripped) stripped = std::make_shared<const JobEvent>(full->without_payload());
      chosen = stripped;
    }
    SinkStats& stats = *s->stats;
    // The exclusive lock is taken only to close the queue, so a failed try is treated as closed;
    // waiting for the lock would block the producer.
    std::shared_lock lock(s->sender_mu, std::try_to_lock);
    if (!lock.owns_lock() || !s->sender) {
      stats.dropped_shutdown.fetch_add(1);
      continue;
    }
    // Counted before the send, because the delivery thread may take and settle the event before
    // try_send returns. Full and Closed take the count back.
    stats.queued.fetch_add(1);
    switch (s->sender->try_send(std::move(chosen))) {
      case SendResult::Sent:
        break;
      case SendResult::Full:
        stats.queued.fetch_sub(1);
        stats.dropped_buffer_full.fetch_add(1);
        break;
      case SendResult::Closed:
        stats.queued.fetch_sub(1);
        stats.dropped_shutdown.fetch_add(1);
        break;
    }
  }
}

void EventHub::shutdown(std::chrono::milliseconds drain) {
  // Lets one caller through; a second one returns at once even while the first is still draining.
  if (shut_down_.exchange(true)) return;
  const auto deadline = SteadyClock::now() + std::clamp(drain, std::chrono::milliseconds(0), kMaxDrain);
  for (auto& s : sinks_) {
    // Once this lock is held, no publish is in the middle of a send, so no event can enter the
    // queue behind the count that finalise takes below.
    std::unique_lock lock(s->sender_mu);
    s->sender.reset();
  }
  {
    std::lock_guard lock(drain_->mu);
    drain_->deadline = deadline;
  }
  drain_->cv.notify_all();
  {
    std::unique_lock lock(drain_->mu);
    while (drain_->live != 0 && SteadyClock::now() < deadline) drain_->cv.wait_until(lock, deadline);
  }
  for (auto& s : sinks_) {
    // Comes before the join or detach: events of a thread still inside deliver are in `queued` and
    // count as dropped from here on, even if that send succeeds later.
    if (auto left = s->stats->finalise(); left && *left != 0) {
      logf(LogLevel::Warn, kHubLogTarget, "events sink '{}' dropped {} event(s): shutdown deadline reached", s->name,
           *left);
    }
    std::lock_guard lock(s->thread_mu);
    if (!s->thread.joinable()) continue;
    // A finished thread joins promptly, while one still sending could hold this call past the
    // deadline, so it is detached.
    if (s->end->finished.load()) {
      s->thread.join();
      if (s->end->panicked.load()) {
        logf(LogLevel::Warn, kHubLogTarget, "events sink '{}' delivery thread panicked", s->name);
      }
    } else {
      s->thread.detach();
    }
  }
}

std::vector<SinkStatsReport> EventHub::sink_stats() const {
  std::vector<SinkStatsReport> out;
  out.reserve(sinks_.size());
  for (const auto& s : sinks_) out.push_back({s->name, s->kind, s->stats->snapshot()});
  return out;
}

void publish_attempt_failure_events(EventHub& hub, JobEvent event, std::string error, bool timed_out,
                                    JobEventType follow_up) {
  event.error = std::move(error);
  event.timed_out = timed_out;
  // Copied after the error and the flag are set and before the first event is moved away, so both
  // carry the same fields. The failure is published first, so a sink that accepts both gets it
  // ahead of the follow-up.
  JobEvent second = event;
  second.event_type = follow_up;
  hub.publish(std::move(event));
  hub.publish(std::move(second));
}

}  // namespace tarvok::events

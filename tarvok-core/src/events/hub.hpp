#pragma once
// The event hub: the scheduler publishes job events without ever blocking; each sink has its own
// bounded queue and its own "tarvok-events" delivery thread, which batches, retries with jittered
// back-off and counts every event it gives up on. Shutdown drains until a deadline, then freezes
// the counters.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "events/config.hpp"
#include "events/event.hpp"
#include "events/sink.hpp"

namespace tarvok::events {

inline constexpr std::string_view kHubLogTarget = "tarvok_core::events::hub";

struct SinkStatsSnapshot {
  std::uint64_t delivered = 0;
  std::uint64_t dropped_buffer_full = 0;
  std::uint64_t dropped_rejected = 0;
  std::uint64_t dropped_failed = 0;
  std::uint64_t dropped_shutdown = 0;
  std::uint64_t queued = 0;  // accepted, or in a batch being delivered, and not yet settled

  friend bool operator==(const SinkStatsSnapshot&, const SinkStatsSnapshot&) = default;
};

enum class SettleOutcome : std::uint8_t { Delivered, Rejected, Failed, Shutdown };

// The counters of one sink. While not finalised every event offered to the sink ends in exactly
// one outcome counter, passing through `queued` when it was accepted.
class SinkStats {
 public:
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> dropped_buffer_full{0};
  std::atomic<std::uint64_t> dropped_rejected{0};
  std::atomic<std::uint64_t> dropped_failed{0};
  std::atomic<std::uint64_t> dropped_shutdown{0};
  std::atomic<std::uint64_t> queued{0};

  // Moves n events from `queued` to the outcome's counter; does nothing (and answers false) once
  // finalised.
  bool settle(std::uint64_t n, SettleOutcome outcome);
  // Freezes the counters, moving what is still queued to dropped_shutdown; answers that number,
  // or nullopt when already finalised.
  std::optional<std::uint64_t> finalise();
  bool finalised() const;
  SinkStatsSnapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  bool finalised_ = false;
};

// A sink's filter as sets; an empty set admits every value.
struct FilterSets {
  std::set<std::string, std::less<>> namespaces;
  std::set<std::string, std::less<>> queues;
  std::set<std::string, std::less<>> tasks;
  std::set<std::string, std::less<>> types;

  static FilterSets from(const Filter& filter);
};

// Types, then namespace ("default" for none), queue and task; exact and case-sensitive.
bool filter_matches(const FilterSets& filter, const JobEvent& event);

// The longest back-off before retry number `attempt` + 1: 100 ms doubled per failed attempt, at
// most 10 s.
std::uint64_t backoff_cap_ms(std::uint32_t attempt);
// A uniformly drawn wait of 0 to cap_ms inclusive from a 64-bit random number.
std::uint64_t jitter_delay_ms(std::uint64_t cap_ms, std::uint64_t random);

struct SinkStatsReport {
  std::string name;
  SinkKind kind = SinkKind::Http;
  SinkStatsSnapshot stats;
};

using SinkBuilder =
    std::function<std::expected<std::unique_ptr<EventSink>, EventsConfigError>(const SinkConfig&, std::string_view)>;

// Seams for tests; empty members keep the engine's behaviour.
struct HubHooks {
  SinkBuilder build_sink;                                      // default: build_event_sink
  std::function<std::uint64_t(std::uint64_t cap_ms)> backoff;  // default: jitter_delay_ms(cap, fast_random_u64())
};

class EventHub {
  struct PassKey {};

 public:
  // Validates the configuration, builds every sink, starts every delivery thread; nothing is left
  // running when it fails.
  static std::expected<std::shared_ptr<EventHub>, EventsConfigError> start(EventsConfig config, HubHooks hooks = {});

  explicit EventHub(PassKey);
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;
  // Without a shutdown: closes every queue and lets the threads finish their queued events
  // unattended.
  ~EventHub();

  // Offers the event to every sink whose filter matches. Never blocks and never fails: a full
  // queue counts dropped_buffer_full, a closed one dropped_shutdown. Safe from any thread.
  void publish(JobEvent event);

  // Closes the queues and waits at most `drain` for the delivery threads; then freezes the
  // counters, joins the threads that ended and leaves the others to finish unattended.
  // Idempotent: later calls return at once.
  void shutdown(std::chrono::milliseconds drain);

  // True when some sink sends payloads: producers fill JobEvent::payload only then.
  bool wants_payload() const { return wants_payload_; }
  const std::string& source() const { return source_; }
  // Per sink, in configuration order.
  std::vector<SinkStatsReport> sink_stats() const;

 private:
  struct SinkEntry;
  struct DrainState;

  std::string source_;
  std::vector<std::unique_ptr<SinkEntry>> sinks_;
  std::shared_ptr<DrainState> drain_;
  bool wants_payload_ = false;
  std::atomic<bool> shut_down_{false};
};

// A failed attempt: publishes the event (its type as given, "job.failed") with the error and the
// time-out flag, then an identical copy of type `follow_up` ("job.retrying" or "job.dead").
void publish_attempt_failure_events(EventHub& hub, JobEvent event, std::string error, bool timed_out,
                                    JobEventType follow_up);

}  // namespace tarvok::events

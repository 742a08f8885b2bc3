#include "py_queue/queue_events.hpp"

#include <memory>

#include "binding/gil.hpp"
#include "events/config.hpp"
#include "events/hub.hpp"
#include "scheduler/events.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

// The queue's own hub, started by the first caller; none when the start failed.
std::shared_ptr<events::EventHub> own_hub(const ZeRezur& q) {
  OwnEventHub& slot = *q.own_event_hub;
  std::lock_guard lock(slot.mu);
  if (slot.start_tried) return slot.hub;
  slot.start_tried = true;
  // Tried once: the constructor checked the text, so what fails here is building a sink (an unset
  // secret, a refused address), which every later call would meet again.
  auto not_started = [](const events::EventsConfigError& error) {
    logf(LogLevel::Warn, kQueueEventsTarget,
         "the queue's event sinks did not start, its cancellations publish no events: {}", error.display());
    return nullptr;
  };
  auto parsed = events::parse_events_config(*q.events_config);
  if (!parsed) return not_started(parsed.error());
  auto started = events::EventHub::start(std::move(*parsed));
  if (!started) return not_started(started.error());
  slot.hub = std::move(*started);
  slot.drain = event_sinks_drain_ms(q);
  return slot.hub;
}

}  // namespace

OwnEventHub::~OwnEventHub() {
  if (!hub) return;
  if (holds_python()) {
    without_gil([&] { hub->shutdown(drain); });
  } else {
    hub->shutdown(drain);
  }
}

void publish_cancelled_jobs(const ZeRezur& q, const CancelledJobs& closed, std::string_view reason) {
  if (!q.events_config || (closed.cancelled.empty() && closed.dependents.empty())) return;
  without_gil([&] {
    std::shared_ptr<events::EventHub> hub = own_hub(q);
    if (!hub) return;
    const bool with_payload = hub->wants_payload();
    const std::int64_t now = now_ms();
    for (const std::vector<Job>* jobs : {&closed.cancelled, &closed.dependents}) {
      for (const Job& job : *jobs) {
        hub->publish(job_closed_event(events::JobEventType::Cancelled, job, closed_reason(job, reason), with_payload,
                                      job.namespace_, now));
      }
    }
  });
}

}  // namespace tarvok::py

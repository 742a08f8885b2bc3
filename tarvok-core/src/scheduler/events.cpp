/*
 * Turns closed jobs into events and passes them to the scheduler's publisher. The emit functions
 * return early without a publisher; otherwise they ask it whether payloads are wanted, build each
 * event through job_closed_event and stamp it with the scheduler's namespace and clock. Cancelled
 * jobs first go through closed_reason, while shed jobs keep the reason they were given.
 */
#include "scheduler/events.hpp"

#include "events/hub.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/records.hpp"

namespace tarvok {

namespace {

// Shares ownership of the hub, so the hub lives at least as long as this publisher.
class HubPublisher final : public EventPublisher {
 public:
  explicit HubPublisher(std::shared_ptr<events::EventHub> hub) : hub_(std::move(hub)) {}
  void publish(events::JobEvent event) override { hub_->publish(std::move(event)); }
  bool wants_payload() const override { return hub_->wants_payload(); }

 private:
  std::shared_ptr<events::EventHub> hub_;
};

}  // namespace

events::JobEvent job_closed_event(events::JobEventType type, const Job& job, std::string_view reason, bool with_payload,
                                  std::optional<std::string> namespace_, std::int64_t time_ms) {
  events::JobEvent event = events::job_event(type, job.id, job.queue, job.task_name, std::move(namespace_));
  event.time_ms = time_ms;
  event.attempt = job.retry_count;
  event.reason = std::string(reason);
  if (with_payload) event.payload = job.payload;
  return event;
}

// The prefix counts only when ": " follows, so "dependency cancelled: 42" matches and "dependency
// cancelled early" does not. The result views either the constant or the caller's `reason`, so it
// must not outlive that text.
std::string_view closed_reason(const Job& job, std::string_view reason) {
  if (job.error && job.error->starts_with(kDependencyCancelled) &&
      std::string_view(*job.error).substr(kDependencyCancelled.size()).starts_with(": ")) {
    return kDependencyCancelled;
  }
  return reason;
}

std::shared_ptr<EventPublisher> hub_publisher(std::shared_ptr<events::EventHub> hub) {
  return std::make_shared<HubPublisher>(std::move(hub));
}

events::JobEvent job_event(const Scheduler& scheduler, events::JobEventType type, std::string job_id, std::string queue,
                           std::string task_name) {
  events::JobEvent event =
      events::job_event(type, std::move(job_id), std::move(queue), std::move(task_name), scheduler.namespace_name());
  event.time_ms = scheduler.wall_now();
  return event;
}

void emit_job_event(const Scheduler& scheduler, const std::vector<Job>& jobs, std::string_view reason) {
  EventPublisher* hub = scheduler.event_hub();
  if (!hub) return;
  // Asked once before the loop, so the events of one call agree on carrying payloads.
  const bool with_payload = hub->wants_payload();
  for (const Job& job : jobs) {
    // Past this check the job's namespace equals the scheduler's, so stamping the latter on the
    // event is exact.
    if (job.namespace_ != scheduler.namespace_name()) continue;
    hub->publish(job_closed_event(events::JobEventType::Cancelled, job, closed_reason(job, reason), with_payload,
                                  scheduler.namespace_name(), scheduler.wall_now()));
  }
}

void emit_shed_event(const Scheduler& scheduler, const Job& job, const std::string& reason) {
  EventPublisher* hub = scheduler.event_hub();
  if (!hub) return;
  hub->publish(job_closed_event(events::JobEventType::Dead, job, reason, hub->wants_payload(),
                                scheduler.namespace_name(), scheduler.wall_now()));
}

}  // namespace tarvok

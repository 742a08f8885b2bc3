#pragma once
// The job events of the scheduler, built and handed to the worker's event hub. Nothing is built
// when no hub is configured.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.hpp"
#include "job/job.hpp"

namespace tarvok {

namespace events {
class EventHub;
}  // namespace events

class Scheduler;

// Where the scheduler publishes: the worker's event hub, or a recorder in tests. Publishing never
// blocks and never fails towards the scheduler.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual void publish(events::JobEvent event) = 0;
  // True when some sink sends payloads: only then do events carry the job's payload.
  virtual bool wants_payload() const = 0;
};

std::shared_ptr<EventPublisher> hub_publisher(std::shared_ptr<events::EventHub> hub);

// "job.<type>" for `job`, closed with `reason`: its id, queue and task name, attempt = its
// retry_count, stamped `time_ms` in `namespace_`, and its payload only when `with_payload`.
events::JobEvent job_closed_event(events::JobEventType type, const Job& job, std::string_view reason, bool with_payload,
                                  std::optional<std::string> namespace_, std::int64_t time_ms);
// The reason a cancelled job's event carries: "dependency cancelled" for a dependent closed by a
// cancellation cascade (its error "dependency cancelled: <id>"), `reason` for any other job.
std::string_view closed_reason(const Job& job, std::string_view reason);

// A bare event stamped with the scheduler's clock and namespace.
events::JobEvent job_event(const Scheduler& scheduler, events::JobEventType type, std::string job_id, std::string queue,
                           std::string task_name);
// "job.cancelled" with `reason` for each job of the scheduler's namespace (others are skipped); a
// dependent closed by a cancellation cascade ("dependency cancelled: <id>") with "dependency
// cancelled" instead.
void emit_job_event(const Scheduler& scheduler, const std::vector<Job>& jobs, std::string_view reason);
// "job.dead" for a job shed to the dead-letter queue.
void emit_shed_event(const Scheduler& scheduler, const Job& job, const std::string& reason);

}  // namespace tarvok

#pragma once
// Job lifecycle events and their CloudEvents 1.0 envelope, shared by the hub and every sink.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace tarvok::events {

enum class JobEventType : std::uint8_t {
  Enqueued = 0,
  Started = 1,
  Completed = 2,
  Failed = 3,
  Retrying = 4,
  Dead = 5,
  Cancelled = 6,
  Sleeping = 7,
};

inline constexpr std::array<std::string_view, 8> kJobEventTypeNames = {
    "job.enqueued", "job.started", "job.completed", "job.failed",
    "job.retrying", "job.dead",    "job.cancelled", "job.sleeping",
};

// "job.completed" and the like.
std::string_view event_type_name(JobEventType type);
// The exact, case-sensitive inverse of event_type_name.
std::optional<JobEventType> parse_event_type(std::string_view name);

struct JobEvent {
  JobEventType event_type = JobEventType::Enqueued;
  std::string job_id;
  std::optional<std::string> namespace_;  // absent for the default namespace
  std::string queue;
  std::string task;
  std::optional<std::int32_t> attempt;  // the job's retry_count at the time of the event
  std::optional<std::int64_t> epoch;    // execution-claim epoch of the attempt
  std::int64_t time_ms = 0;
  std::optional<std::string> error;
  std::optional<bool> timed_out;
  std::optional<std::int64_t> wake_at_ms;
  std::optional<std::int64_t> wall_time_ns;
  std::optional<std::string> reason;
  // Filled only when the hub wants payloads (EventHub::wants_payload).
  std::optional<Bytes> payload;

  // A copy with every field equal and no payload.
  JobEvent without_payload() const;
};

// A new event stamped with the wall clock now; every optional field absent. `namespace_` is the
// running worker's namespace.
JobEvent job_event(JobEventType type, std::string job_id, std::string queue, std::string task,
                   std::optional<std::string> namespace_);

// "<job id>:<attempt or ->:<epoch or ->:<type name>": stable for one attempt and type, so
// consumers can drop repeated deliveries.
std::string cloud_event_id(const JobEvent& event);

// The CloudEvents object; members (and those of `data`) come out sorted by name. Never fails.
json::Value encode_cloud_event(const JobEvent& event, std::string_view source, bool include_payload);

// The envelope as compact JSON text, the form every sink sends.
std::string encode_cloud_event_json(const JobEvent& event, std::string_view source, bool include_payload);

}  // namespace tarvok::events

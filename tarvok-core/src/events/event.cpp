/*
 * Creates job events and renders them as CloudEvents JSON. job_event fills the required fields and
 * the time; optional fields are set on the result afterwards. The encoder then builds the inner
 * data object and the envelope around it, taking the id from cloud_event_id. One name table serves
 * both directions of the type conversion, so its order must match the enum.
 */
#include "events/event.hpp"

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/rfc3339.hpp"

namespace tarvok::events {

std::string_view event_type_name(JobEventType type) {
  return kJobEventTypeNames[static_cast<std::size_t>(type)];
}

std::optional<JobEventType> parse_event_type(std::string_view name) {
  for (std::size_t i = 0; i < kJobEventTypeNames.size(); ++i) {
    if (kJobEventTypeNames[i] == name) return static_cast<JobEventType>(i);
  }
  return std::nullopt;
}

JobEvent JobEvent::without_payload() const {
  JobEvent copy = *this;
  copy.payload.reset();
  return copy;
}

JobEvent job_event(JobEventType type, std::string job_id, std::string queue, std::string task,
                   std::optional<std::string> namespace_) {
  JobEvent e;
  e.event_type = type;
  e.job_id = std::move(job_id);
  e.queue = std::move(queue);
  e.task = std::move(task);
  e.namespace_ = std::move(namespace_);
  // The time is fixed at creation, so encoding the event again later gives the same timestamp.
  e.time_ms = now_ms();
  return e;
}

// Job "j1" with attempt 2, no epoch and type Completed gives "j1:2:-:job.completed". Attempt 0
// prints as "0", distinct from the "-" of an absent one.
std::string cloud_event_id(const JobEvent& event) {
  const std::string attempt = event.attempt ? fmt::format("{}", *event.attempt) : std::string("-");
  const std::string epoch = event.epoch ? fmt::format("{}", *event.epoch) : std::string("-");
  return fmt::format("{}:{}:{}:{}", event.job_id, attempt, epoch, event_type_name(event.event_type));
}

json::Value encode_cloud_event(const JobEvent& event, std::string_view source, bool include_payload) {
  const std::string ns = event.namespace_.value_or("default");

  json::Object data;
  data.set("job_id", json::Value(event.job_id));
  data.set("namespace", json::Value(ns));
  data.set("queue", json::Value(event.queue));
  data.set("task", json::Value(event.task));
  // These tests are for presence, not value: timed_out set to false is still written, while an
  // absent field is left out instead of being null.
  if (event.attempt) data.set("attempt", json::Value(*event.attempt));
  if (event.error) data.set("error", json::Value(*event.error));
  if (event.timed_out) data.set("timed_out", json::Value(*event.timed_out));
  if (event.wake_at_ms) data.set("wake_at_ms", json::Value(*event.wake_at_ms));
  if (event.wall_time_ns) data.set("wall_time_ns", json::Value(*event.wall_time_ns));
  if (event.reason) data.set("reason", json::Value(*event.reason));
  // Needs both the caller's wish and a stored payload. Base64 is used because JSON strings cannot
  // carry arbitrary bytes.
  if (include_payload && event.payload) data.set("payload_base64", json::Value(base64_encode(*event.payload)));

  json::Object envelope;
  envelope.set("specversion", json::Value("1.0"));
  envelope.set("id", json::Value(cloud_event_id(event)));
  envelope.set("source", json::Value(source));
  envelope.set("type", json::Value(fmt::format("org.harnstel.tarvok.{}", event_type_name(event.event_type))));
  envelope.set("subject", json::Value(event.job_id));
  envelope.set("time", json::Value(format_rfc3339_millis(event.time_ms)));
  envelope.set("datacontenttype", json::Value("application/json"));
  // CloudEvents limits attribute names to lower-case letters and digits, hence no separators in
  // these three.
  envelope.set("tarvoknamespace", json::Value(ns));
  envelope.set("tarvokqueue", json::Value(event.queue));
  envelope.set("tarvoktask", json::Value(event.task));
  envelope.set("data", json::Value(std::move(data)));
  return json::Value(std::move(envelope));
}

std::string encode_cloud_event_json(const JobEvent& event, std::string_view source, bool include_payload) {
  return json::to_json(encode_cloud_event(event, source, include_payload));
}

}  // namespace tarvok::events

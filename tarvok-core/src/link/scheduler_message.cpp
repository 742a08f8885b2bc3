#include "link/scheduler_message.hpp"

#include <array>

#include "json/record.hpp"
#include "link/message_codec.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

namespace {

namespace m = scheduler_message;
using json::field;
using json::Presence;

const std::array<std::string_view, 6> kTags = [] {
  std::array<std::string_view, 6> tags{};
  for (std::size_t i = 0; i < tags.size(); ++i) {
    tags[i] = scheduler_message_type_name(static_cast<SchedulerMessageType>(i));
  }
  return tags;
}();

// The fields that may be left off the end of the array form are the Defaulted ones.
constexpr auto kHelloAck =
    json::record<m::HelloAck>("variant SchedulerMessage::HelloAck", field("scheduler_id", &m::HelloAck::scheduler_id),
                              field("protocol_version", &m::HelloAck::protocol_version),
                              field("capabilities", &m::HelloAck::capabilities, Presence::Defaulted));
constexpr auto kJob = json::record<m::Job>(
    "variant SchedulerMessage::Job", field("id", &m::Job::id), field("task_name", &m::Job::task_name),
    field("payload_len", &m::Job::payload_len), field("retry_count", &m::Job::retry_count),
    field("max_retries", &m::Job::max_retries), field("queue", &m::Job::queue),
    field("timeout_ms", &m::Job::timeout_ms), field("namespace", &m::Job::namespace_),
    field("disabled_middleware", &m::Job::disabled_middleware, Presence::Defaulted),
    field("metadata", &m::Job::metadata, Presence::Defaulted), field("lease", &m::Job::lease, Presence::Defaulted));
constexpr auto kJobSteps =
    json::record<m::JobSteps>("variant SchedulerMessage::JobSteps", field("job_id", &m::JobSteps::job_id),
                              field("payload_len", &m::JobSteps::payload_len));
constexpr auto kStepAck = json::record<m::StepAck>(
    "variant SchedulerMessage::StepAck", field("job_id", &m::StepAck::job_id), field("seq", &m::StepAck::seq),
    field("ok", &m::StepAck::ok), field("already", &m::StepAck::already, Presence::Defaulted),
    field("wake_at", &m::StepAck::wake_at, Presence::Defaulted),
    field("error", &m::StepAck::error, Presence::Defaulted),
    field("failure", &m::StepAck::failure, Presence::Defaulted));
constexpr std::size_t kStepAckFailure = 6;
constexpr auto kCancel =
    json::record<m::Cancel>("variant SchedulerMessage::Cancel", field("job_id", &m::Cancel::job_id));
constexpr std::string_view kShutdownName = "variant SchedulerMessage::Shutdown";

constexpr std::array<std::string_view, 2> kNullWhenAbsent = {"namespace", "metadata"};

json::JsonResult<m::StepAck> read_step_ack(const link_codec::HeldFields& held) {
  return link_codec::read_fields_with(held, kStepAck, [](json::Reader& r, m::StepAck& out, std::size_t i) {
    if (i != kStepAckFailure) return link_codec::read_table_field_except<kStepAckFailure>(r, kStepAck, out, i);
    auto null = r.take_null();
    if (!null) return json::Status(std::unexpected(std::move(null).error()));
    if (*null) {
      out.failure.reset();
      return json::Status();
    }
    return link_codec::read_unit_enum(r, [&](std::string_view name) -> json::Status {
      auto kind = content_to_step_failure_kind(json::Value(name), std::nullopt);
      if (!kind) return std::unexpected(std::move(kind).error());
      out.failure = kind->kind;
      return {};
    });
  });
}

json::JsonResult<SchedulerMessage> read_variant(const link_codec::HeldFields& held) {
  switch (static_cast<SchedulerMessageType>(held.variant)) {
    case SchedulerMessageType::HelloAck:
      return link_codec::widen<SchedulerMessage>(link_codec::read_fields(held, kHelloAck));
    case SchedulerMessageType::Job:
      return link_codec::widen<SchedulerMessage>(link_codec::read_fields(held, kJob));
    case SchedulerMessageType::JobSteps:
      return link_codec::widen<SchedulerMessage>(link_codec::read_fields(held, kJobSteps));
    case SchedulerMessageType::StepAck:
      return link_codec::widen<SchedulerMessage>(read_step_ack(held));
    case SchedulerMessageType::Cancel:
      return link_codec::widen<SchedulerMessage>(link_codec::read_fields(held, kCancel));
    case SchedulerMessageType::Shutdown:
      if (held.array_form && !held.elements.empty()) {
        return std::unexpected(link_codec::surplus_elements(held.elements.size(), kShutdownName, 0));
      }
      return SchedulerMessage(m::Shutdown{});
  }
  return std::unexpected(JsonError{"unknown scheduler message", std::nullopt, std::nullopt});
}

}  // namespace

SchedulerMessageType scheduler_message_type(const SchedulerMessage& message) {
  return static_cast<SchedulerMessageType>(message.index());
}

std::uint64_t scheduler_payload_len(const SchedulerMessage& message) {
  return std::visit(Overloaded{
                        [](const m::Job& v) -> std::uint64_t { return v.payload_len; },
                        [](const m::JobSteps& v) -> std::uint64_t { return v.payload_len; },
                        [](const m::HelloAck&) -> std::uint64_t { return 0; },
                        [](const m::StepAck&) -> std::uint64_t { return 0; },
                        [](const m::Cancel&) -> std::uint64_t { return 0; },
                        [](const m::Shutdown&) -> std::uint64_t { return 0; },
                    },
                    message);
}

json::JsonResult<std::string> encode_scheduler_message(const SchedulerMessage& message) {
  return link_codec::encode_header(scheduler_message_type_name(scheduler_message_type(message)), [&](json::Writer& w) {
    std::visit(Overloaded{
                   [&](const m::HelloAck& v) { link_codec::write_fields(w, kHelloAck, v); },
                   [&](const m::Job& v) { link_codec::write_fields(w, kJob, v, kNullWhenAbsent); },
                   [&](const m::JobSteps& v) { link_codec::write_fields(w, kJobSteps, v); },
                   [&](const m::StepAck& v) { link_codec::write_fields(w, kStepAck, v); },
                   [&](const m::Cancel& v) { link_codec::write_fields(w, kCancel, v); },
                   [](const m::Shutdown&) {},
               },
               message);
  });
}

json::JsonResult<SchedulerMessage> decode_scheduler_message(std::string_view header) {
  return link_codec::decode_header(header, kTags, "internally tagged enum SchedulerMessage", read_variant);
}

json::JsonResult<SchedulerMessage> decode_scheduler_message_bytes(std::span<const std::uint8_t> header) {
  return decode_scheduler_message(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
}

}  // namespace tarvok

/*
 * Converts scheduler messages to JSON headers and back, using the same field table for a variant
 * in both directions. Decoding finds the tag in kSchedulerTags, and read_scheduler_variant uses
 * its index to choose the table; encoding visits the message and writes through that table. The
 * tag index, the SchedulerMessageType value and the position in the SchedulerMessage variant must
 * be one and the same number, because the code casts between them. Shutdown has no table, and
 * StepAck needs its own reader for `failure`.
 */
#include "link/scheduler_message.hpp"

#include <array>

#include "json/record.hpp"
#include "link/message_codec.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

namespace {

namespace sm = scheduler_message;
using json::field;
using json::Presence;

// Entry i is the name of enum value i, which lets a found index be cast straight back to the type.
// The size must grow with the enum, or the new type's name would be refused on decoding.
const std::array<std::string_view, 6> kSchedulerTags = [] {
  std::array<std::string_view, 6> tags{};
  for (std::size_t i = 0; i < tags.size(); ++i) {
    tags[i] = scheduler_message_type_name(static_cast<SchedulerMessageType>(i));
  }
  return tags;
}();

// The fields that may be left off the end of the array form are the Defaulted ones.
constexpr auto kHelloAck =
    json::record<sm::HelloAck>("variant SchedulerMessage::HelloAck", field("scheduler_id", &sm::HelloAck::scheduler_id),
                               field("protocol_version", &sm::HelloAck::protocol_version),
                               field("capabilities", &sm::HelloAck::capabilities, Presence::Defaulted));
// The table order is both the order of writing and the order of elements in the array form, so
// moving a field changes the wire format. `namespace` is optional in the record but not Defaulted,
// so an array must still hold an element for it; the fields that may be left off start at
// disabled_middleware.
constexpr auto kJob = json::record<sm::Job>(
    "variant SchedulerMessage::Job", field("id", &sm::Job::id), field("task_name", &sm::Job::task_name),
    field("payload_len", &sm::Job::payload_len), field("retry_count", &sm::Job::retry_count),
    field("max_retries", &sm::Job::max_retries), field("queue", &sm::Job::queue),
    field("timeout_ms", &sm::Job::timeout_ms), field("namespace", &sm::Job::namespace_),
    field("disabled_middleware", &sm::Job::disabled_middleware, Presence::Defaulted),
    field("metadata", &sm::Job::metadata, Presence::Defaulted), field("lease", &sm::Job::lease, Presence::Defaulted));
constexpr auto kJobSteps =
    json::record<sm::JobSteps>("variant SchedulerMessage::JobSteps", field("job_id", &sm::JobSteps::job_id),
                               field("payload_len", &sm::JobSteps::payload_len));
constexpr auto kStepAck = json::record<sm::StepAck>(
    "variant SchedulerMessage::StepAck", field("job_id", &sm::StepAck::job_id), field("seq", &sm::StepAck::seq),
    field("ok", &sm::StepAck::ok), field("already", &sm::StepAck::already, Presence::Defaulted),
    field("wake_at", &sm::StepAck::wake_at, Presence::Defaulted),
    field("error", &sm::StepAck::error, Presence::Defaulted),
    field("failure", &sm::StepAck::failure, Presence::Defaulted));
// Position of `failure` in kStepAck, counting job_id as 0. It must change whenever the table's
// order does, because read_step_ack uses it both to pick out the field and to exclude it from the
// generic reader.
constexpr std::size_t kStepAckFailure = 6;
constexpr auto kCancel =
    json::record<sm::Cancel>("variant SchedulerMessage::Cancel", field("job_id", &sm::Cancel::job_id));
constexpr std::string_view kShutdownName = "variant SchedulerMessage::Shutdown";

// Passed only when writing a Job. With all three absent, a job has `"namespace":null` and
// `"metadata":null` but no "lease" key.
constexpr std::array<std::string_view, 2> kSchedulerNullWhenAbsent = {"namespace", "metadata"};

json::JsonResult<sm::StepAck> read_step_ack(const link_codec::HeldFields& held) {
  return link_codec::read_fields_with(held, kStepAck, [](json::Reader& r, sm::StepAck& out, std::size_t i) {
    // The other fields go by their own read_json. Excluding `failure` at compile time means no
    // read_json is needed for its type here.
    if (i != kStepAckFailure) return link_codec::read_table_field_except<kStepAckFailure>(r, kStepAck, out, i);
    // Null must be taken first: read_unit_enum accepts only a string or an object and would refuse
    // it.
    auto null = r.take_null();
    if (!null) return json::Status(std::unexpected(std::move(null).error()));
    if (*null) {
      out.failure.reset();
      return json::Status();
    }
    return link_codec::read_unit_enum(r, [&](std::string_view name) -> json::Status {
      // The converter takes a JSON value, so the bare name is wrapped in one; an error from it
      // becomes the error of the field.
      auto kind = content_to_step_failure_kind(json::Value(name), std::nullopt);
      if (!kind) return std::unexpected(std::move(kind).error());
      out.failure = kind->kind;
      return {};
    });
  });
}

json::JsonResult<SchedulerMessage> read_scheduler_variant(const link_codec::HeldFields& held) {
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
      // Without a table, read_fields cannot count the elements, so it is done here: one element
      // after the tag fails as 1 given where 0 are expected. In the object form the held members
      // are simply not looked at.
      if (held.array_form && !held.elements.empty()) {
        return std::unexpected(link_codec::surplus_elements(held.elements.size(), kShutdownName, 0));
      }
      return SchedulerMessage(sm::Shutdown{});
  }
  // Each case above returns, so this is reached only by an index outside the enum, which a lookup
  // in the six tags does not produce.
  return std::unexpected(JsonError{"unknown scheduler message", std::nullopt, std::nullopt});
}

}  // namespace

SchedulerMessageType scheduler_message_type(const SchedulerMessage& message) {
  // The variant's index is the type: a Job is alternative 1 and gives enum value 1. Reordering the
  // alternatives alone would send messages under the wrong tag.
  return static_cast<SchedulerMessageType>(message.index());
}

std::uint64_t scheduler_payload_len(const SchedulerMessage& message) {
  // Each alternative is spelled out rather than defaulting to 0, so a new message type forces a
  // decision on whether payload bytes follow its header.
  return std::visit(Overloaded{
                        [](const sm::Job& v) -> std::uint64_t { return v.payload_len; },
                        [](const sm::JobSteps& v) -> std::uint64_t { return v.payload_len; },
                        [](const sm::HelloAck&) -> std::uint64_t { return 0; },
                        [](const sm::StepAck&) -> std::uint64_t { return 0; },
                        [](const sm::Cancel&) -> std::uint64_t { return 0; },
                        [](const sm::Shutdown&) -> std::uint64_t { return 0; },
                    },
                    message);
}

json::JsonResult<std::string> encode_scheduler_message(const SchedulerMessage& message) {
  // encode_header has already written "type" when this callback runs, so a Shutdown, which adds
  // nothing, becomes an object with that single member. Only Job passes the null list; an absent
  // optional of a StepAck is left out.
  return link_codec::encode_header(scheduler_message_type_name(scheduler_message_type(message)), [&](json::Writer& w) {
    std::visit(Overloaded{
                   [&](const sm::HelloAck& v) { link_codec::write_fields(w, kHelloAck, v); },
                   [&](const sm::Job& v) { link_codec::write_fields(w, kJob, v, kSchedulerNullWhenAbsent); },
                   [&](const sm::JobSteps& v) { link_codec::write_fields(w, kJobSteps, v); },
                   [&](const sm::StepAck& v) { link_codec::write_fields(w, kStepAck, v); },
                   [&](const sm::Cancel& v) { link_codec::write_fields(w, kCancel, v); },
                   [](const sm::Shutdown&) {},
               },
               message);
  });
}

json::JsonResult<SchedulerMessage> decode_scheduler_message(std::string_view header) {
  // The decoded message owns its strings, although the first pass holds views into `header`, so
  // the header's buffer may be released after the return.
  return link_codec::decode_header(header, kSchedulerTags, "internally tagged enum SchedulerMessage",
                                   read_scheduler_variant);
}

json::JsonResult<SchedulerMessage> decode_scheduler_message_bytes(std::span<const std::uint8_t> header) {
  // Views the bytes as characters without copying them; they need to stay alive only for the call.
  return decode_scheduler_message(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
}

}  // namespace tarvok

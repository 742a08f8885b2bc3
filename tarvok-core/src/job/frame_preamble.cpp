/*
 * Reads just enough of a frame header to learn its type and how many payload bytes follow, and
 * maps type tags to and from their enum values. decode_frame_preamble runs read_preamble over the
 * text, then finish(), and returns a result only when both succeed. The type is kept as plain text
 * and not checked against the known tags, so a header with an unknown type still decodes.
 */
#include "job/frame_preamble.hpp"

#include <algorithm>
#include <array>

#include "json/reader.hpp"

namespace tarvok {

namespace {

// Indexed by the numeric value of SchedulerMessageType in both directions, so the order here must
// stay that of the enum: "step_ack" at index 3 is StepAck.
constexpr std::array<std::string_view, 6> kMessageTypes = {"hello_ack", "job",    "job_steps",
                                                           "step_ack",  "cancel", "shutdown"};
constexpr std::array<std::string_view, 3> kLengthKeys = {"payload_len", "extra_len", "result_len"};
constexpr std::string_view kName = "FramePreamble";

json::Status read_preamble(json::Reader& r, FramePreamble& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind == json::Kind::Object) {
    if (auto st = r.begin_object(); !st) return st;
    bool have_type = false;
    bool have_length = false;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) break;
      if (**key == "type") {
        if (have_type) return std::unexpected(r.error(json::duplicate_field("type")));
        have_type = true;
        if (auto st = json::read_json(r, out.type); !st) return st;
        continue;
      }
      if (std::ranges::find(kLengthKeys, **key) == kLengthKeys.end()) {
        if (auto st = r.skip_value(); !st) return st;
        continue;
      }
      // The three length keys share one flag, set before the value is read, so a second one fails
      // whatever the first held: extra_len 5 followed by result_len 7 is reported as a duplicate
      // payload_len.
      if (have_length) return std::unexpected(r.error(json::duplicate_field("payload_len")));
      have_length = true;
      if (auto st = json::read_json(r, out.payload_len); !st) return st;
    }
    if (!have_type) return std::unexpected(r.error(json::missing_field("type")));
    return {};
  }
  if (*kind == json::Kind::Array) {
    if (auto st = r.begin_array(); !st) return st;
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return std::unexpected(r.error(json::invalid_length(0, json::struct_with_elements(kName, 2))));
    if (auto st = json::read_json(r, out.type); !st) return st;
    more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    // A one-element array has already been read to its end here, so [type] returns with
    // payload_len still absent; a second element has to be followed by a successful end_array().
    if (!*more) return {};
    if (auto st = json::read_json(r, out.payload_len); !st) return st;
    return r.end_array();
  }
  return std::unexpected(r.invalid_type("struct FramePreamble"));
}

}  // namespace

std::string_view scheduler_message_type_name(SchedulerMessageType type) {
  return kMessageTypes[static_cast<std::size_t>(type)];
}

json::JsonResult<SchedulerMessageType> visit_scheduler_message_type(std::string_view tag) {
  for (std::size_t i = 0; i < kMessageTypes.size(); ++i) {
    if (kMessageTypes[i] == tag) return static_cast<SchedulerMessageType>(i);
  }
  return std::unexpected(JsonError{json::unknown_variant(tag, kMessageTypes), std::nullopt, std::nullopt});
}

json::JsonResult<FramePreamble> decode_frame_preamble(std::string_view header) {
  json::Reader r(header);
  FramePreamble out;
  if (auto st = read_preamble(r, out); !st) return std::unexpected(std::move(st).error());
  if (auto st = r.finish(); !st) return std::unexpected(std::move(st).error());
  return out;
}

}  // namespace tarvok

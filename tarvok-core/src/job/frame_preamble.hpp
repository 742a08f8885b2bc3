#pragma once
// FramePreamble: the type and payload length of an executor-link frame header, read when the
// header is no message the executor knows, so that the frame can be skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_error.hpp"

namespace tarvok {

// The message types a scheduler sends to an executor, in their fixed order.
enum class SchedulerMessageType : std::uint8_t { HelloAck, Job, JobSteps, StepAck, Cancel, Shutdown };

std::string_view scheduler_message_type_name(SchedulerMessageType type);
// Maps a header's "type" tag; any other tag fails with "unknown variant `{}`, expected ..." (no
// position: the tag has already been read).
json::JsonResult<SchedulerMessageType> visit_scheduler_message_type(std::string_view tag);

struct FramePreamble {
  std::string type;
  std::optional<std::uint64_t> payload_len;  // raw bytes after the header line; absent = none

  friend bool operator==(const FramePreamble&, const FramePreamble&) = default;
};

// Only read, never written. The length comes from whichever of "payload_len", "extra_len" or
// "result_len" the header has (message types name it differently); two of them fail as a
// duplicate `payload_len`. Every other key is skipped. The array form is [type] or [type, len].
json::JsonResult<FramePreamble> decode_frame_preamble(std::string_view header);

}  // namespace tarvok

#pragma once
// Frames of the executor link: a header line (one compact JSON object and a line feed, at most
// MAX_HEADER_BYTES in all) followed by exactly the payload bytes its message declares (at most
// MAX_PAYLOAD_BYTES). The functions keep no state between frames; after a successful read the
// stream stands at the next frame, after any error it is out of step and must not be read on.
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "link/byte_stream.hpp"
#include "link/executor_message.hpp"
#include "link/protocol_error.hpp"
#include "link/scheduler_message.hpp"

namespace tarvok {

struct ExecutorFrame {
  ExecutorMessage message;
  Bytes payload;
};

struct SchedulerFrame {
  SchedulerMessage message;
  Bytes payload;
};

// A frame whose type the executor does not know, read past together with its payload.
struct UnknownFrame {
  std::string type;
};

// One header with its line feed. The stream ending before any byte is PeerClosed, after some bytes
// Io ("peer closed mid-header"); MAX_HEADER_BYTES without a line feed is HeaderTooLong.
ProtocolResult<std::string> read_frame_header(BufferedReader& reader);

// Exactly `length` bytes. Over MAX_PAYLOAD_BYTES is PayloadTooLarge before anything is allocated
// or read; the stream ending first is Io ("failed to fill whole buffer").
ProtocolResult<Bytes> read_frame_payload(BufferedReader& reader, std::uint64_t length);

// Scheduler side: one frame from a child's output. A header that is no ExecutorMessage, of an
// unknown type included, is MalformedHeader.
ProtocolResult<ExecutorFrame> read_wire_frame(BufferedReader& child_output);

// Executor side, after the handshake: one frame, or the type of a frame passed over because it
// names no scheduler message (a header that decodes neither as a message nor as a FramePreamble,
// or names a known type with bad members, is MalformedHeader with the message decoder's error).
ProtocolResult<std::variant<SchedulerFrame, UnknownFrame>> read_scheduler_frame(BufferedReader& reader);

// Write one frame and flush it. A payload of another length than the message declares is
// PayloadMismatch and a header that cannot be built MalformedHeader, both before anything is
// written; a failing stream is Io. Callers hold the stream's writer lock for the whole call.
ProtocolResult<void> write_executor_frame(BufferedWriter& writer, const ExecutorMessage& message,
                                          std::span<const std::uint8_t> payload);
ProtocolResult<void> write_scheduler_frame(BufferedWriter& writer, const SchedulerMessage& message,
                                           std::span<const std::uint8_t> payload);

}  // namespace tarvok

/*
 * Reads and writes whole frames by joining the buffered streams with the message codecs. A read
 * takes the header line, decodes it and lets the decoded message say how many payload bytes
 * follow; a write checks that length first, then sends header and payload and flushes. Each step
 * returns early on failure, wrapped as a ProtocolError. The scheduler-message reader also steps
 * over frames of unknown type, so that the stream stays aligned.
 */
#include "link/frame.hpp"

#include "job/frame_preamble.hpp"

namespace tarvok {

namespace {

ProtocolError io_error(IoError e) {
  return protocol_error::Io{std::move(e)};
}

// The view does not own the bytes, so the string must outlive the write that uses it.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Header, line feed and payload go through the writer's buffer and are flushed once.
template <class Message, class Encode>
ProtocolResult<void> write_frame(BufferedWriter& writer, const Message& message, std::uint64_t declared,
                                 std::span<const std::uint8_t> payload, Encode&& encode) {
  // Checked before anything is buffered: the peer counts payload bytes by the header, so a
  // difference would make it read the next frame from the wrong place.
  if (payload.size() != declared) return std::unexpected(protocol_error::PayloadMismatch{declared, payload.size()});
  auto header = encode(message);
  if (!header) return std::unexpected(protocol_error::MalformedHeader{std::move(header).error()});
  header->push_back('\n');
  auto st = writer.write_all(as_bytes(*header));
  // Each step runs only if the one before succeeded, so st holds the first error.
  if (st) st = writer.write_all(payload);
  if (st) st = writer.flush();
  if (!st) return std::unexpected(io_error(std::move(st).error()));
  return {};
}

}  // namespace

ProtocolResult<std::string> read_frame_header(BufferedReader& reader) {
  std::string header;
  auto n = reader.read_until('\n', MAX_HEADER_BYTES, header);
  if (!n) return std::unexpected(io_error(std::move(n).error()));
  if (header.empty()) return std::unexpected(protocol_error::PeerClosed{});
  // Tested before the size, so a header of exactly MAX_HEADER_BYTES that ends in its line feed is
  // accepted. The empty case above must come first, as back() needs a character.
  if (header.back() == '\n') return header;
  if (header.size() >= MAX_HEADER_BYTES) return std::unexpected(protocol_error::HeaderTooLong{});
  return std::unexpected(io_error(IoError{IoErrorKind::UnexpectedEof, "peer closed mid-header"}));
}

ProtocolResult<Bytes> read_frame_payload(BufferedReader& reader, std::uint64_t length) {
  // The limit is applied to the 64-bit value, before it is narrowed to size_t and allocated.
  if (length > MAX_PAYLOAD_BYTES) return std::unexpected(protocol_error::PayloadTooLarge{length});
  Bytes payload(static_cast<std::size_t>(length));
  if (length == 0) return payload;
  if (auto st = reader.read_exact(payload); !st) return std::unexpected(io_error(std::move(st).error()));
  return payload;
}

ProtocolResult<ExecutorFrame> read_wire_frame(BufferedReader& child_output) {
  auto header = read_frame_header(child_output);
  if (!header) return std::unexpected(std::move(header).error());
  auto message = decode_executor_message(*header);
  if (!message) return std::unexpected(protocol_error::MalformedHeader{std::move(message).error()});
  auto payload = read_frame_payload(child_output, executor_payload_len(*message));
  if (!payload) return std::unexpected(std::move(payload).error());
  return ExecutorFrame{std::move(*message), std::move(*payload)};
}

ProtocolResult<std::variant<SchedulerFrame, UnknownFrame>> read_scheduler_frame(BufferedReader& reader) {
  auto header = read_frame_header(reader);
  if (!header) return std::unexpected(std::move(header).error());
  auto message = decode_scheduler_message(*header);
  if (message) {
    auto payload = read_frame_payload(reader, scheduler_payload_len(*message));
    if (!payload) return std::unexpected(std::move(payload).error());
    return SchedulerFrame{std::move(*message), std::move(*payload)};
  }
  auto preamble = decode_frame_preamble(*header);
  // Only a readable preamble with an unfamiliar type may be passed over. A known type that failed
  // to decode is a real error, and the decoder's message is the one reported.
  if (!preamble || visit_scheduler_message_type(preamble->type)) {
    return std::unexpected(protocol_error::MalformedHeader{std::move(message).error()});
  }
  // A preamble without a length means no payload follows, so nothing is skipped.
  const std::uint64_t length = preamble->payload_len.value_or(0);
  if (length > MAX_PAYLOAD_BYTES) return std::unexpected(protocol_error::PayloadTooLarge{length});
  // Dropping the payload through the reader's buffer avoids allocating it, and leaves the stream
  // at the next header.
  if (auto st = reader.skip_exact(length); !st) return std::unexpected(io_error(std::move(st).error()));
  return UnknownFrame{std::move(preamble->type)};
}

ProtocolResult<void> write_executor_frame(BufferedWriter& writer, const ExecutorMessage& message,
                                          std::span<const std::uint8_t> payload) {
  return write_frame(writer, message, executor_payload_len(message), payload, encode_executor_message);
}

ProtocolResult<void> write_scheduler_frame(BufferedWriter& writer, const SchedulerMessage& message,
                                           std::span<const std::uint8_t> payload) {
  return write_frame(writer, message, scheduler_payload_len(message), payload, encode_scheduler_message);
}

}  // namespace tarvok

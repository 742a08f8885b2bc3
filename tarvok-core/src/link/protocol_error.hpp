#pragma once
// ProtocolError (the failure of one frame operation) and AttachError (the failure of an
// executor's handshake), with the executor link's two limits.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json/json_error.hpp"
#include "link/byte_stream.hpp"

namespace tarvok {

// One header, counting its line feed.
inline constexpr std::size_t MAX_HEADER_BYTES = 65536;
// One declared payload length.
inline constexpr std::uint64_t MAX_PAYLOAD_BYTES = 67108864;

namespace protocol_error {
struct Io {
  IoError error;
};
struct PeerClosed {};
struct HeaderTooLong {};
struct PayloadTooLarge {
  std::uint64_t declared = 0;
};
struct MalformedHeader {
  JsonError error;
};
struct PayloadMismatch {
  std::uint64_t declared = 0;
  std::uint64_t supplied = 0;
};
struct VersionMismatch {
  std::uint32_t ours = 0;
  std::uint32_t peer = 0;
};
struct UnexpectedFrame {
  std::string_view expected;  // a message type name, a fixed text
};
}  // namespace protocol_error

using ProtocolErrorVariant =
    std::variant<protocol_error::Io, protocol_error::PeerClosed, protocol_error::HeaderTooLong,
                 protocol_error::PayloadTooLarge, protocol_error::MalformedHeader, protocol_error::PayloadMismatch,
                 protocol_error::VersionMismatch, protocol_error::UnexpectedFrame>;

template <class V>
concept ProtocolErrorAlternative = std::is_constructible_v<ProtocolErrorVariant, V>;

struct ProtocolError {
  ProtocolErrorVariant value;

  template <ProtocolErrorAlternative V>
  ProtocolError(V v) : value(std::move(v)) {}  // NOLINT

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }

  std::string display() const;
};

template <class T>
using ProtocolResult = std::expected<T, ProtocolError>;

namespace attach_error {
struct Transport {
  IoError error;
};
struct Protocol {
  ProtocolError error;
};
struct Refused {};
// The reply did not come whole within the handshake's deadline (a silent or trickling peer).
struct NoReply {
  std::string peer;  // the transport's peer label
  std::chrono::nanoseconds within{};
};
}  // namespace attach_error

struct AttachError {
  std::variant<attach_error::Transport, attach_error::Protocol, attach_error::Refused, attach_error::NoReply> value;

  // A Protocol error shows the ProtocolError's own text.
  std::string display() const;
};

}  // namespace tarvok

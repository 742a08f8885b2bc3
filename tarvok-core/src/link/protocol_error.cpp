/*
 * Renders the two error variants as text, with one lambda for each alternative. An AttachError
 * that wraps a ProtocolError passes on to that error's display(). The visitors have no catch-all,
 * so a new alternative does not compile until it is given a text here.
 */
#include "link/protocol_error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace tarvok {

std::string ProtocolError::display() const {
  namespace e = protocol_error;
  return std::visit(
      Overloaded{
          [](const e::Io& v) { return fmt::format("protocol I/O error: {}", v.error.message); },
          [](const e::PeerClosed&) { return std::string("peer closed the connection"); },
          [](const e::HeaderTooLong&) { return fmt::format("frame header exceeds {} bytes", MAX_HEADER_BYTES); },
          [](const e::PayloadTooLarge& v) {
            // The limit comes from the constant and not from the error, which holds only the
            // declared length: 67108865 is shown against 67108864.
            return fmt::format("frame payload of {} bytes exceeds the {} byte limit", v.declared, MAX_PAYLOAD_BYTES);
          },
          [](const e::MalformedHeader& v) { return fmt::format("malformed frame header: {}", v.error.display()); },
          [](const e::PayloadMismatch& v) {
            return fmt::format("frame declared {} payload bytes but {} were supplied", v.declared, v.supplied);
          },
          [](const e::VersionMismatch& v) {
            return fmt::format("protocol version mismatch: we speak {}, peer speaks {}", v.ours, v.peer);
          },
          [](const e::UnexpectedFrame& v) { return fmt::format("expected a {} frame", v.expected); },
      },
      value);
}

std::string AttachError::display() const {
  namespace e = attach_error;
  return std::visit(
      Overloaded{
          [](const e::Transport& v) { return fmt::format("attach transport failed: {}", v.error.message); },
          [](const e::Protocol& v) { return v.error.display(); },
          [](const e::Refused&) { return std::string("the scheduler refused the attach (check the attach token)"); },
          [](const e::NoReply& v) {
            // The cast drops any part below a millisecond, so 1,999,999 ns counts as 1 ms.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(v.within).count();
            // Whole seconds are shown as such: 5000 ms gives "5s", while 1500 ms stays "1500ms"
            // instead of being cut to one second. Zero also divides evenly and gives "0s".
            return ms % 1000 == 0 ? fmt::format("no handshake reply from {} within {}s", v.peer, ms / 1000)
                                  : fmt::format("no handshake reply from {} within {}ms", v.peer, ms);
          },
      },
      value);
}

}  // namespace tarvok

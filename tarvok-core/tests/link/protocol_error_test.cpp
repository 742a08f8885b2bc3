// The texts of the link's errors, among them the handshake's, which no frame reader produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/protocol_error.hpp"

namespace tarvok {
namespace {

namespace pe = protocol_error;

// Builds link errors as plain values and compares display() with the exact text, so no socket or
// frame reader takes part. A protocol error wrapped in an AttachError keeps its own text with no
// prefix, while a transport error gets one in front.
TEST(ProtocolError, EveryKindHasItsText) {
  const IoError eof{IoErrorKind::UnexpectedEof, "peer closed mid-header"};
  // A JsonError without line and column drops the whole "at line ... column ..." tail, as the two
  // MalformedHeader cases show. The rejected payload size 67108865 is one byte over the limit of
  // 67108864 that the text quotes.
  const std::vector<std::pair<ProtocolError, std::string>> cases = {
      {pe::Io{eof}, "protocol I/O error: peer closed mid-header"},
      {pe::PeerClosed{}, "peer closed the connection"},
      {pe::HeaderTooLong{}, "frame header exceeds 65536 bytes"},
      {pe::PayloadTooLarge{67108865}, "frame payload of 67108865 bytes exceeds the 67108864 byte limit"},
      {pe::MalformedHeader{JsonError{"trailing characters", 1, 4}},
       "malformed frame header: trailing characters at line 1 column 4"},
      {pe::MalformedHeader{JsonError{"missing field `job_id`", std::nullopt, std::nullopt}},
       "malformed frame header: missing field `job_id`"},
      {pe::PayloadMismatch{2, 3}, "frame declared 2 payload bytes but 3 were supplied"},
      {pe::VersionMismatch{1, 2}, "protocol version mismatch: we speak 1, peer speaks 2"},
      {pe::UnexpectedFrame{"hello_ack"}, "expected a hello_ack frame"},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(error.display(), want);
}

TEST(AttachError, EveryKindHasItsText) {
  // The expected number 111 is ECONNREFUSED on Linux. The wait is printed in the unit it was given
  // in: seconds(10) gives 10s, milliseconds(250) gives 250ms.
  const std::vector<std::pair<AttachError, std::string>> cases = {
      {AttachError{attach_error::Transport{IoError::from_errno(ECONNREFUSED)}},
       "attach transport failed: Connection refused (errno 111)"},
      {AttachError{attach_error::Protocol{pe::VersionMismatch{1, 7}}},
       "protocol version mismatch: we speak 1, peer speaks 7"},
      {AttachError{attach_error::Refused{}}, "the scheduler refused the attach (check the attach token)"},
      {AttachError{attach_error::NoReply{"tcp:10.0.0.5:7070", std::chrono::seconds(10)}},
       "no handshake reply from tcp:10.0.0.5:7070 within 10s"},
      {AttachError{attach_error::NoReply{"unix:unnamed", std::chrono::milliseconds(250)}},
       "no handshake reply from unix:unnamed within 250ms"},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(error.display(), want);
}

}  // namespace
}  // namespace tarvok

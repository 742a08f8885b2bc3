#pragma once
// The executor's side of attaching: its settings, the hello / hello_ack exchange over a connected
// transport, and the link that results, ready for the session threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/attach_transport.hpp"
#include "link/byte_stream.hpp"
#include "link/protocol_error.hpp"

namespace tarvok {

// The version of the link protocol this build speaks; a peer announcing another is refused.
inline constexpr std::uint32_t kLinkProtocolVersion = 1;

// Log target of the executor link and session.
inline constexpr std::string_view kExecutorLogTarget = "tarvok_core::worker::executor";

struct ExecutorConfig {
  std::string executor_id;
  std::string sdk;
  std::string version;
  std::vector<std::string> tasks;
  std::vector<std::string> capabilities;  // "lease" is added when the hello is sent
  std::optional<std::string> token;
  std::chrono::nanoseconds handshake_read_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds shutdown_budget = std::chrono::seconds(30);
  std::chrono::nanoseconds step_ack_timeout = std::chrono::seconds(30);
  std::size_t task_log_queue_capacity = 4096;
  std::uint32_t slots = 1;

  // The defaults for a language runtime `sdk` at release `version`: the id is
  // "{sdk}-executor-{a new UUIDv7}", no tasks, capabilities or token, one slot.
  static ExecutorConfig new_for(std::string sdk, std::string version);
};

// A handshaken connection. The read time-out is cleared (the reader may wait for jobs for ever);
// the write time-out stays for the life of the link. The writer is flushed after every frame.
struct AttachedLink {
  ExecutorConfig config;
  BufferedReader reader;
  BufferedWriter writer;
  std::function<IoStatus(SocketTimeout)> set_read_timeout;
  std::function<IoStatus(SocketTimeout)> set_write_timeout;
  std::function<IoStatus()> shutdown;
  std::string peer_label;
  std::string scheduler_id;
  std::vector<std::string> scheduler_capabilities;
};

// Sends the hello and awaits the hello_ack, all of it within `handshake_read_timeout` however the
// bytes trickle in (NoReply "no handshake reply from {peer} within {timeout}" otherwise). A
// connection closed before any byte of a reply is Refused (a scheduler that does not take the token
// just hangs up); any other unreadable reply, a reply that is no hello_ack or speaks another
// protocol version is Protocol; a time-out that cannot be set or cleared is Transport. On failure
// the connection is closed. Writes nothing but the hello and reads nothing but the reply.
std::expected<AttachedLink, AttachError> handshake_with_scheduler(AttachTransport transport, ExecutorConfig config);

// Whether the scheduler relays progress and task logs ("side_channel" exactly).
bool offers_side_channel(const std::vector<std::string>& capabilities);
// Whether the scheduler keeps durable steps ("steps" exactly).
bool offers_steps(const std::vector<std::string>& capabilities);

}  // namespace tarvok

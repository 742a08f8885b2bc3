/*
 * Carries a connected transport through the opening exchange with a scheduler and hands back a
 * link ready for jobs. The transport is split into reader, writer and time-out controls; the hello
 * goes out, a single reply comes in under one deadline, and the parts then move into the
 * AttachedLink. Failures are sorted on the way into transport, protocol, refused and no-reply
 * errors, so a caller can tell them apart.
 */
#include "link/attach_handshake.hpp"

#include <algorithm>
#include <chrono>

#include "link/frame.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

std::unexpected<AttachError> transport_error(IoError e) {
  return std::unexpected(AttachError{attach_error::Transport{std::move(e)}});
}

std::unexpected<AttachError> protocol_failure(ProtocolError e) {
  return std::unexpected(AttachError{attach_error::Protocol{std::move(e)}});
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  // The comparison is exact and case-sensitive, so "Lease" does not count as "lease".
  return std::ranges::find(list, name) != list.end();
}

// The reply: header, its decoding as a scheduler message (no skipping of unknown types while
// attaching), then the payload it declares.
ProtocolResult<SchedulerFrame> read_reply(BufferedReader& reader) {
  auto header = read_frame_header(reader);
  if (!header) return std::unexpected(std::move(header).error());
  // Decoding comes before the payload read because the decoded message says how many payload bytes
  // follow.
  auto message = decode_scheduler_message(*header);
  if (!message) return std::unexpected(protocol_error::MalformedHeader{std::move(message).error()});
  auto payload = read_frame_payload(reader, scheduler_payload_len(*message));
  if (!payload) return std::unexpected(std::move(payload).error());
  return SchedulerFrame{std::move(*message), std::move(*payload)};
}

}  // namespace

ExecutorConfig ExecutorConfig::new_for(std::string sdk, std::string version) {
  ExecutorConfig config;
  // The id has to be built before sdk is moved into the config on the next step.
  config.executor_id = sdk + "-executor-" + new_uuid_v7();
  config.sdk = std::move(sdk);
  config.version = std::move(version);
  return config;
}

bool offers_side_channel(const std::vector<std::string>& capabilities) {
  return contains(capabilities, "side_channel");
}

bool offers_steps(const std::vector<std::string>& capabilities) {
  return contains(capabilities, "steps");
}

std::expected<AttachedLink, AttachError> handshake_with_scheduler(AttachTransport transport, ExecutorConfig config) {
  // Copied out first, since into_parts() consumes the transport and the label is still needed for
  // errors, logs and the link.
  std::string peer_label = transport.peer_label();
  auto parts = std::move(transport).into_parts();
  if (!parts) return transport_error(std::move(parts).error());
  // Set before the hello is written, so a peer that stops reading cannot block that first write
  // without limit.
  if (auto st = parts->set_write_timeout(config.write_timeout); !st) return transport_error(st.error());
  if (auto st = parts->set_read_timeout(config.handshake_read_timeout); !st) return transport_error(st.error());
  BufferedWriter writer(std::move(parts->writer));

  executor_message::Hello hello{config.executor_id, config.sdk,           config.version,      config.tasks,
                                config.slots,       kLinkProtocolVersion, config.capabilities, config.token};
  // Added to the hello's copy of the list; config.capabilities stays as the caller gave it, and a
  // caller who already named "lease" does not get it twice.
  if (!contains(hello.capabilities, "lease")) hello.capabilities.emplace_back("lease");
  if (auto sent = write_executor_frame(writer, hello, {}); !sent) return protocol_failure(std::move(sent).error());

  // One deadline for the whole reply: each read waits only for what is left of it, so a peer that
  // trickles a byte at a time cannot hold the attach up read after read.
  const auto deadline = std::chrono::steady_clock::now() + config.handshake_read_timeout;
  bool past_deadline = false;
  // Runs ahead of the reader's reads. With a 10 s limit, a read that starts 4 s in gets a time-out
  // of 6 s.
  parts->reader.set_before_read([&]() -> IoStatus {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Stops at zero as well as below it, because a zero receive time-out on a socket means no
    // limit at all.
    if (left <= std::chrono::nanoseconds::zero()) {
      past_deadline = true;
      return std::unexpected(IoError{IoErrorKind::TimedOut, "handshake deadline passed"});
    }
    return parts->set_read_timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  });
  auto reply = read_reply(parts->reader);
  // The hook refers to locals of this function, so it must be gone before the reader moves into
  // the returned link.
  parts->reader.set_before_read({});
  if (!reply) {
    // A hang-up is told apart first; otherwise it would be reported as a protocol failure.
    if (reply.error().is<protocol_error::PeerClosed>()) return std::unexpected(AttachError{attach_error::Refused{}});
    const auto* io = reply.error().get<protocol_error::Io>();
    // The flag marks a deadline found spent before a read; the second test catches a read that
    // timed out while waiting.
    if (past_deadline || (io != nullptr && io->error.kind == IoErrorKind::TimedOut)) {
      return std::unexpected(AttachError{attach_error::NoReply{peer_label, config.handshake_read_timeout}});
    }
    return protocol_failure(std::move(reply).error());
  }
  auto* ack = std::get_if<scheduler_message::HelloAck>(&reply->message);
  if (ack == nullptr) return protocol_failure(protocol_error::UnexpectedFrame{"hello_ack"});
  if (ack->protocol_version != kLinkProtocolVersion) {
    return protocol_failure(protocol_error::VersionMismatch{kLinkProtocolVersion, ack->protocol_version});
  }
  // Left in place, the last remainder of the handshake budget would make an idle wait for jobs
  // fail.
  if (auto st = parts->set_read_timeout(std::nullopt); !st) return transport_error(st.error());

  logf(LogLevel::Info, kExecutorLogTarget, "[tarvok] executor {} attached to scheduler {} at {} with {} slot(s)",
       config.executor_id, ack->scheduler_id, peer_label, config.slots);
  // A missing side channel is logged and the attach goes on.
  if (!offers_side_channel(ack->capabilities)) {
    logf(LogLevel::Info, kExecutorLogTarget,
         "[tarvok] scheduler {} advertises no side-channel; progress and task logs from tasks on executor {} will be "
         "dropped",
         ack->scheduler_id, config.executor_id);
  }
  // The initialisers follow the field order of AttachedLink. The log calls come earlier because
  // config and the ack's strings are moved from here.
  return AttachedLink{std::move(config),
                      std::move(parts->reader),
                      std::move(writer),
                      std::move(parts->set_read_timeout),
                      std::move(parts->set_write_timeout),
                      std::move(parts->shutdown),
                      std::move(peer_label),
                      std::move(ack->scheduler_id),
                      std::move(ack->capabilities)};
}

}  // namespace tarvok

#pragma once
// The NATS event sink: each event of a batch is one message on the subject its template renders,
// the CloudEvents JSON as payload, "content-type" and "Nats-Msg-Id" as headers. Mode "core"
// publishes and flushes once; mode "jetstream" sends every message before awaiting any
// acknowledgement, and the first failure in batch order decides. A message that no stream takes
// is refused (after asking the server, when a plain subscriber took it unacknowledged), and the
// first such refusal is logged at error level with the subject. The client library runs its own
// threads; the delivery thread only waits on it, never longer than the sink's time-out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/config.hpp"
#include "events/sink.hpp"
#include "events/sink/nats_credentials.hpp"
#include "events/subject.hpp"
#include "net/tls_client_config.hpp"

namespace tarvok::events {

// The servers of a url_env value: split at every ",", each piece trimmed of white space; a piece
// must be a URL of scheme nats, tls, ws or wss, or a host with an optional port (nats:// is
// meant). nullopt when any piece, an empty one included, is not usable.
std::optional<std::vector<std::string>> parse_nats_servers(std::string_view value);

struct NatsMessage {
  std::vector<std::pair<std::string, std::string>> headers;  // content-type, then Nats-Msg-Id
  std::string payload;                                       // the envelope as compact JSON
};
NatsMessage build_nats_message(const JobEvent& event, std::string_view source, bool include_payload);

// Where a failure happened, for the one mapping from client statuses to outcomes.
enum class NatsStage : std::uint8_t { Connect, Publish, JetStreamSend, JetStreamAck };

// The outcome of a failed client call: `status` is the client library's status code and
// `jetstream_code` the server's JetStream error code (0 when none). The message carries only the
// failure kind's text, never a URL or credential.
DeliveryOutcome nats_failure_outcome(NatsStage stage, int status, int jetstream_code);

// How the client reconnects after losing the server. Left at the client library's defaults by
// configuration; C++ callers (tests) may make the limit short.
struct NatsReconnectPolicy {
  std::optional<int> max_reconnects;
  std::optional<std::chrono::milliseconds> reconnect_wait;
};

class NatsSink final : public EventSink {
 public:
  // Reads url_env (and credentials_env), parses the subject, builds the TLS roots; opens nothing.
  // Errors are Setup with the sink's name and the first failing step's text.
  static std::expected<std::unique_ptr<NatsSink>, EventsConfigError> from_config(const NatsSinkConfig& config,
                                                                                 std::string_view source);
  static std::expected<std::unique_ptr<NatsSink>, EventsConfigError> from_config(const NatsSinkConfig& config,
                                                                                 std::string_view source,
                                                                                 NatsReconnectPolicy reconnect);
  ~NatsSink() override;

  // Connects when there is no live client (a client whose connection the library closed for good
  // is dropped first), then publishes the batch. Returns within `timeout`: "nats did not answer
  // within {} ms" when the budget runs out first.
  DeliveryOutcome deliver(std::span<const SharedEvent> batch) override;

  const std::vector<std::string>& servers() const { return servers_; }

  struct Client;
  struct AckBoard;

 private:
  NatsSink() = default;
  DeliveryOutcome connect(std::chrono::steady_clock::time_point deadline);
  DeliveryOutcome publish_core(std::span<const SharedEvent> batch, std::chrono::steady_clock::time_point deadline);
  DeliveryOutcome publish_jetstream(std::span<const SharedEvent> batch, std::chrono::steady_clock::time_point deadline);
  DeliveryOutcome out_of_time() const;
  // The outcome of a message no stream takes, logged at error level the first time.
  DeliveryOutcome missing_stream(const std::string& subject);

  TlsClientConfig tls_;
  std::vector<std::string> servers_;
  std::optional<NatsCredentials> credentials_;
  SubjectTemplate subject_;
  std::string source_;
  std::chrono::milliseconds timeout_{10000};
  NatsMode mode_ = NatsMode::JetStream;
  bool include_payload_ = false;
  NatsReconnectPolicy reconnect_;
  std::shared_ptr<AckBoard> acks_;
  std::unique_ptr<Client> client_;
  std::string name_;
  bool missing_stream_logged_ = false;
};

}  // namespace tarvok::events

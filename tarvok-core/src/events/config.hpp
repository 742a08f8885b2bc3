#pragma once
// The events configuration: where job events go. One JSON document, an EventsConfig holding the
// CloudEvents source and the sinks, each sink tagged by its "kind".
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json_error.hpp"
#include "json/reader.hpp"

namespace tarvok::events {

// Queue, attempts and batch size of one sink's delivery thread.
struct Delivery {
  std::size_t buffer = 10000;      // capacity of the sink's queue, in events
  std::uint32_t max_attempts = 5;  // deliver calls per batch
  std::size_t max_batch = 1;       // events per deliver call, 1..kMaxBatch
};
inline constexpr std::size_t kMaxBatch = 1000;

// Which events reach a sink; an absent or empty list admits every value.
struct Filter {
  std::optional<std::vector<std::string>> namespaces;
  std::optional<std::vector<std::string>> queues;
  std::optional<std::vector<std::string>> tasks;
  std::optional<std::vector<std::string>> types;
};

struct HttpSinkConfig {
  std::string name;
  std::string url;
  std::vector<std::string> allow;
  bool allow_loopback = false;
  std::optional<std::string> bearer_token_env;
  std::optional<std::string> hmac_secret_env;
  std::uint64_t timeout_ms = 10000;
  std::uint64_t connect_timeout_ms = 5000;
  Filter filter;
  bool include_payload = false;
  Delivery delivery;
};

struct RedisSinkConfig {
  std::string name;
  std::string url_env;
  std::string stream;
  std::uint64_t max_len = 100000;
  Filter filter;
  bool include_payload = false;
  Delivery delivery;
};

enum class KafkaSaslMechanism : std::uint8_t { Plain = 0, ScramSha256 = 1, ScramSha512 = 2 };
inline constexpr std::array<std::string_view, 3> kKafkaSaslMechanismNames = {"plain", "scram-sha-256", "scram-sha-512"};

struct KafkaSasl {
  KafkaSaslMechanism mechanism = KafkaSaslMechanism::Plain;
  std::string username_env;
  std::string password_env;
};

struct KafkaSinkConfig {
  std::string name;
  std::vector<std::string> brokers;
  std::string topic;
  bool tls = false;
  std::optional<std::string> ca_file;
  std::optional<KafkaSasl> sasl;
  std::uint64_t timeout_ms = 10000;
  Filter filter;
  bool include_payload = false;
  Delivery delivery;
};

enum class NatsMode : std::uint8_t { JetStream = 0, Core = 1 };
inline constexpr std::array<std::string_view, 2> kNatsModeNames = {"jetstream", "core"};

struct NatsSinkConfig {
  std::string name;
  std::string url_env;
  std::optional<std::string> credentials_env;
  std::optional<std::string> ca_file;
  std::string subject;
  NatsMode mode = NatsMode::JetStream;
  std::uint64_t timeout_ms = 10000;
  Filter filter;
  bool include_payload = false;
  Delivery delivery;
};

enum class SinkKind : std::uint8_t { Http = 0, RedisStreams = 1, Kafka = 2, Nats = 3 };
inline constexpr std::array<std::string_view, 4> kSinkKindNames = {"http", "redis_streams", "kafka", "nats"};
std::string_view sink_kind_name(SinkKind kind);

// One sink, internally tagged by "kind"; the alternatives are in SinkKind order.
struct SinkConfig {
  std::variant<HttpSinkConfig, RedisSinkConfig, KafkaSinkConfig, NatsSinkConfig> config;

  SinkKind kind() const { return static_cast<SinkKind>(config.index()); }
  const std::string& name() const;
  const Filter& filter() const;
  bool include_payload() const;
  const Delivery& delivery() const;
};

inline constexpr std::string_view kDefaultEventsSource = "/tarvok";

struct EventsConfig {
  std::string source{kDefaultEventsSource};
  std::vector<SinkConfig> sinks;
};

struct EventsConfigError {
  enum class Kind : std::uint8_t { Parse, EmptySource, NoSinks, DuplicateName, UnknownEventType, Invalid, Setup };
  Kind kind = Kind::Parse;
  std::string sink;     // DuplicateName, UnknownEventType, Invalid, Setup
  std::string message;  // Parse: the reader's message and position; UnknownEventType: the type text;
                        // Invalid, Setup: the rule's or the constructor's message

  static EventsConfigError parse(std::string message) { return {Kind::Parse, {}, std::move(message)}; }
  static EventsConfigError invalid(std::string sink, std::string message) {
    return {Kind::Invalid, std::move(sink), std::move(message)};
  }
  static EventsConfigError setup(std::string sink, std::string message) {
    return {Kind::Setup, std::move(sink), std::move(message)};
  }

  std::string display() const;
  friend bool operator==(const EventsConfigError&, const EventsConfigError&) = default;
};

// The default source, "/tarvok".
std::string default_events_source();

// Reads one sink at the reader's position. Failures found after the sink was read whole carry no
// position; the list reader gives them the place where the sink ended.
json::JsonResult<SinkConfig> decode_sink_config(json::Reader& r);

// Decodes the document (members "source" and "sinks" only; "sinks" required) without validating.
json::JsonResult<EventsConfig> decode_events_config(std::string_view text);

// The first rule the configuration breaks, if any.
std::expected<void, EventsConfigError> validate_events_config(const EventsConfig& config);

// Decode and validate; a decoding failure is Parse with the reader's message and position.
std::expected<EventsConfig, EventsConfigError> parse_events_config(std::string_view text);

// Secrets named by *_env members. The error texts name the member and the variable, never the
// value. An unconfigured member gives nullopt; a configured one must name a variable that is set,
// valid UTF-8 and not empty.
std::expected<std::optional<std::string>, std::string> read_env_credential(std::string_view member,
                                                                           const std::optional<std::string>& variable);
std::expected<std::string, std::string> read_sasl_credential(std::string_view member, std::string_view variable);

// The JSON forms of the shared records (found by the field tables through ADL).
json::Status read_json(json::Reader& r, Delivery& out);
json::Status read_json(json::Reader& r, Filter& out);
json::Status read_json(json::Reader& r, KafkaSasl& out);
json::Status read_json(json::Reader& r, KafkaSaslMechanism& out);
json::Status read_json(json::Reader& r, NatsMode& out);
json::Status read_json(json::Reader& r, std::vector<SinkConfig>& out);

}  // namespace tarvok::events

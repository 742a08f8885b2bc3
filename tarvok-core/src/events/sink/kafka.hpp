#pragma once
// The Kafka sink: every event becomes one record on one topic, keyed by the job id, valued by its
// CloudEvents JSON. Records go to the partition Kafka's default partitioner gives the key (murmur2),
// so the events of one job keep their order on one partition. One producer handle with explicit
// partitions is kept between batches and dropped on any failure; the next batch connects afresh.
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
#include "net/tls_client_config.hpp"

namespace tarvok::events {

// murmur2 of the key exactly as Kafka's default partitioner computes it for keyed records.
std::uint32_t kafka_murmur2(std::string_view key);

// (murmur2(key) & 0x7fffffff) % partition_count. `partition_count` must be at least 1.
std::uint32_t kafka_partition_for_key(std::string_view key, std::uint32_t partition_count);

struct KafkaHeader {
  std::string name;
  std::string value;
  friend bool operator==(const KafkaHeader&, const KafkaHeader&) = default;
};

struct KafkaRecord {
  std::string key;
  std::string value;
  std::vector<KafkaHeader> headers;
  std::int64_t timestamp_ms = 0;  // milliseconds since the epoch, UTC
};

// Key: the job id. Value: the compact CloudEvents JSON. One header, "content-type" =
// "application/cloudevents+json". Timestamp: the event's time_ms, or now when that lies outside
// 1970-01-01 to 9999-12-31, the times a Kafka record can carry.
KafkaRecord build_kafka_record(const JobEvent& event, std::string_view source, bool include_payload);

// One topic of the cluster's metadata.
struct KafkaTopicListing {
  std::string name;
  std::vector<std::int32_t> partitions;  // ids, in the order the cluster listed them
};

// The first listing named exactly `topic` (byte for byte), or nullptr.
const KafkaTopicListing* find_topic_metadata(std::span<const KafkaTopicListing> topics, std::string_view topic);

// The partition count n when the listing's ids, ascending, are exactly 0..n-1. Otherwise Retryable:
// "kafka topic '{}' is not in the cluster metadata" for no listing or no partitions, "kafka topic
// '{}' reported partitions that are not 0..{}" (with n) for a gap, a repeat or a negative id.
std::expected<std::uint32_t, Retryable> kafka_partition_count(std::string_view topic, const KafkaTopicListing* listing);

// The Kafka protocol's name of an error code in UpperCamelCase ("NotLeaderOrFollower" for 6,
// "UnknownServerError" for -1); "Unknown(<n>)" outside -1 and 1..105.
std::string kafka_error_name(std::int32_t code);

// The broker error codes a later attempt may get past (leadership moves, replicas catching up,
// throttling and the like).
bool is_retriable_kafka_error(std::int32_t code);

// What went wrong in the Kafka client, by the kinds the sink tells apart.
struct KafkaClientError {
  enum class Kind : std::uint8_t {
    SaslConnectionBroke,  // connecting: a read or write failed during the SASL exchange
    SaslRefused,          // connecting: any other SASL failure
    Unreachable,          // connecting: any other failure
    ConnectionBroke,      // a request failed on the connection, or it was already broken
    Request,              // a request could not be encoded or its reply read
    UnfitResponse,        // the reply is not about what was asked
    Broker,               // the broker answered with `code`
    RetriesExhausted,     // the client's retries ran past the budget
    TimedOut,             // the client reports a time-out
  };
  Kind kind = Kind::Unreachable;
  std::int32_t code = 0;  // Broker only: the Kafka error code
  friend bool operator==(const KafkaClientError&, const KafkaClientError&) = default;
};

// Retryable or Rejected with the message the hub logs; never Delivered.
DeliveryOutcome classify_kafka_error(const KafkaClientError& error);

// Which step of a delivery a client error came from.
enum class KafkaStep : std::uint8_t { Connecting, Producing };

// The kind of a librdkafka error code (an rd_kafka_resp_err_t) seen at `step`. `sasl` says whether
// SASL is configured; `reason` is the client's text, which tells a SASL exchange that broke apart
// from other transport failures.
KafkaClientError kafka_client_error(int librdkafka_code, KafkaStep step, bool sasl, std::string_view reason = {});

// "host:port": a host with no white space or comma (an IPv6 host in brackets) and a port of
// 1..65535. Anything else would be read by the client as another address, or a default port.
bool is_kafka_broker_address(std::string_view broker);

// The SASL settings as read from the environment at construction.
struct KafkaSaslCredentials {
  KafkaSaslMechanism mechanism = KafkaSaslMechanism::Plain;
  std::string username;
  std::string password;
};

class KafkaProducer;

class KafkaSink final : public EventSink {
 public:
  // TLS first (tls_client_config, its own texts), then the SASL variables, username_env before
  // password_env: "sasl.{} names '{}', which is unset or empty". Opens no connection.
  static std::expected<std::unique_ptr<KafkaSink>, std::string> from_config(const KafkaSinkConfig& config,
                                                                            std::string_view source);

  ~KafkaSink() override;
  // Blocks for at most the budget (timeout_ms). Never throws.
  DeliveryOutcome deliver(std::span<const SharedEvent> batch) override;

  // The client properties a connection is made with, in the order they are set. Holds the SASL
  // password when one is configured: for checks, never for display.
  std::vector<std::pair<std::string, std::string>> client_properties() const;
  // True while the producer of the last fully delivered batch is kept.
  bool connected() const { return producer_ != nullptr; }

 private:
  KafkaSink();
  friend DeliveryOutcome run_kafka_sink(KafkaSink& sink, std::span<const SharedEvent> batch,
                                        std::chrono::steady_clock::time_point deadline);

  std::vector<std::string> brokers_;
  std::string topic_;
  std::string source_;
  std::optional<KafkaSaslCredentials> sasl_;
  std::optional<TlsClientConfig> tls_config_;
  std::uint64_t timeout_ms_ = 10000;
  bool include_payload_ = false;
  std::unique_ptr<KafkaProducer> producer_;  // absent until a batch fully succeeded
};

// The body of one delivery. Connects when no producer is kept (client, topic list, the two topic
// tests), groups the batch by partition and produces the groups in ascending partition order, each
// acknowledged before the next. The producer goes back into the sink only after full success; on
// any failure it is purged and destroyed, while the records of groups already acknowledged stay in
// Kafka. Once `deadline` passes: Retryable "kafka did not answer within {} ms".
DeliveryOutcome run_kafka_sink(KafkaSink& sink, std::span<const SharedEvent> batch,
                               std::chrono::steady_clock::time_point deadline);

}  // namespace tarvok::events

/*
 * Delivers batches of job events to one Kafka topic through librdkafka. A delivery turns the
 * configured time-out into one deadline, takes the producer kept in the sink or connects a new
 * one, groups the events by the partition their job id hashes to, and sends one group after
 * another, waiting for its delivery reports before the next. The producer returns to the sink only
 * when the whole batch succeeded; otherwise it is destroyed and the next delivery connects again.
 * Partitions are counted only while connecting and stay fixed for a producer's life. Client error
 * codes pass through kafka_client_error, then classify_kafka_error, which picks Retryable or
 * Rejected.
 */
#include "events/sink/kafka.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok::events {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "tarvok_core::events::sink::kafka";
constexpr std::string_view kContentType = "application/cloudevents+json";
// The last millisecond of 9999-12-31, UTC.
constexpr std::int64_t kLastRecordTimeMs = 253402300799999LL;

// The Kafka protocol's error names, by code; index 0 (no error) is not a name.
constexpr std::array<std::string_view, 106> kKafkaErrorNames = {
    "",
    "OFFSET_OUT_OF_RANGE",
    "CORRUPT_MESSAGE",
    "UNKNOWN_TOPIC_OR_PARTITION",
    "INVALID_FETCH_SIZE",
    "LEADER_NOT_AVAILABLE",
    "NOT_LEADER_OR_FOLLOWER",
    "REQUEST_TIMED_OUT",
    "BROKER_NOT_AVAILABLE",
    "REPLICA_NOT_AVAILABLE",
    "MESSAGE_TOO_LARGE",
    "STALE_CONTROLLER_EPOCH",
    "OFFSET_METADATA_TOO_LARGE",
    "NETWORK_EXCEPTION",
    "COORDINATOR_LOAD_IN_PROGRESS",
    "COORDINATOR_NOT_AVAILABLE",
    "NOT_COORDINATOR",
    "INVALID_TOPIC_EXCEPTION",
    "RECORD_LIST_TOO_LARGE",
    "NOT_ENOUGH_REPLICAS",
    "NOT_ENOUGH_REPLICAS_AFTER_APPEND",
    "INVALID_REQUIRED_ACKS",
    "ILLEGAL_GENERATION",
    "INCONSISTENT_GROUP_PROTOCOL",
    "INVALID_GROUP_ID",
    "UNKNOWN_MEMBER_ID",
    "INVALID_SESSION_TIMEOUT",
    "REBALANCE_IN_PROGRESS",
    "INVALID_COMMIT_OFFSET_SIZE",
    "TOPIC_AUTHORIZATION_FAILED",
    "GROUP_AUTHORIZATION_FAILED",
    "CLUSTER_AUTHORIZATION_FAILED",
    "INVALID_TIMESTAMP",
    "UNSUPPORTED_SASL_MECHANISM",
    "ILLEGAL_SASL_STATE",
    "UNSUPPORTED_VERSION",
    "TOPIC_ALREADY_EXISTS",
    "INVALID_PARTITIONS",
    "INVALID_REPLICATION_FACTOR",
    "INVALID_REPLICA_ASSIGNMENT",
    "INVALID_CONFIG",
    "NOT_CONTROLLER",
    "INVALID_REQUEST",
    "UNSUPPORTED_FOR_MESSAGE_FORMAT",
    "POLICY_VIOLATION",
    "OUT_OF_ORDER_SEQUENCE_NUMBER",
    "DUPLICATE_SEQUENCE_NUMBER",
    "INVALID_PRODUCER_EPOCH",
    "INVALID_TXN_STATE",
    "INVALID_PRODUCER_ID_MAPPING",
    "INVALID_TRANSACTION_TIMEOUT",
    "CONCURRENT_TRANSACTIONS",
    "TRANSACTION_COORDINATOR_FENCED",
    "TRANSACTIONAL_ID_AUTHORIZATION_FAILED",
    "SECURITY_DISABLED",
    "OPERATION_NOT_ATTEMPTED",
    "KAFKA_STORAGE_ERROR",
    "LOG_DIR_NOT_FOUND",
    "SASL_AUTHENTICATION_FAILED",
    "UNKNOWN_PRODUCER_ID",
    "REASSIGNMENT_IN_PROGRESS",
    "DELEGATION_TOKEN_AUTH_DISABLED",
    "DELEGATION_TOKEN_NOT_FOUND",
    "DELEGATION_TOKEN_OWNER_MISMATCH",
    "DELEGATION_TOKEN_REQUEST_NOT_ALLOWED",
    "DELEGATION_TOKEN_AUTHORIZATION_FAILED",
    "DELEGATION_TOKEN_EXPIRED",
    "INVALID_PRINCIPAL_TYPE",
    "NON_EMPTY_GROUP",
    "GROUP_ID_NOT_FOUND",
    "FETCH_SESSION_ID_NOT_FOUND",
    "INVALID_FETCH_SESSION_EPOCH",
    "LISTENER_NOT_FOUND",
    "TOPIC_DELETION_DISABLED",
    "FENCED_LEADER_EPOCH",
    "UNKNOWN_LEADER_EPOCH",
    "UNSUPPORTED_COMPRESSION_TYPE",
    "STALE_BROKER_EPOCH",
    "OFFSET_NOT_AVAILABLE",
    "MEMBER_ID_REQUIRED",
    "PREFERRED_LEADER_NOT_AVAILABLE",
    "GROUP_MAX_SIZE_REACHED",
    "FENCED_INSTANCE_ID",
    "ELIGIBLE_LEADERS_NOT_AVAILABLE",
    "ELECTION_NOT_NEEDED",
    "NO_REASSIGNMENT_IN_PROGRESS",
    "GROUP_SUBSCRIBED_TO_TOPIC",
    "INVALID_RECORD",
    "UNSTABLE_OFFSET_COMMIT",
    "THROTTLING_QUOTA_EXCEEDED",
    "PRODUCER_FENCED",
    "RESOURCE_NOT_FOUND",
    "DUPLICATE_RESOURCE",
    "UNACCEPTABLE_CREDENTIAL",
    "INCONSISTENT_VOTER_SET",
    "INVALID_UPDATE_VERSION",
    "FEATURE_UPDATE_FAILED",
    "PRINCIPAL_DESERIALIZATION_FAILURE",
    "SNAPSHOT_NOT_FOUND",
    "POSITION_OUT_OF_RANGE",
    "UNKNOWN_TOPIC_ID",
    "DUPLICATE_BROKER_REGISTRATION",
    "BROKER_ID_NOT_REGISTERED",
    "INCONSISTENT_TOPIC_ID",
    "INCONSISTENT_CLUSTER_ID",
    "TRANSACTIONAL_ID_NOT_FOUND",
};

// Same numbering as kKafkaErrorNames: 6 is NOT_LEADER_OR_FOLLOWER, 19 is NOT_ENOUGH_REPLICAS. A
// broker code missing here makes classify_kafka_error reject the batch, so adding or removing one
// changes whether events are tried again.
constexpr std::array<std::int32_t, 25> kRetriableKafkaErrors = {2,  3,  5,  6,  7,  9,  13, 14, 15, 16, 19, 20, 41,
                                                                51, 56, 70, 71, 74, 75, 78, 80, 83, 88, 89, 100};

// "NOT_LEADER_OR_FOLLOWER" as "NotLeaderOrFollower".
std::string upper_camel(std::string_view snake) {
  std::string out;
  // Set at the start and after an underscore; the next character then keeps its case, which is why
  // the input must already be upper-case. Digits pass through unchanged.
  bool word_start = true;
  for (const char c : snake) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    out += word_start ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    word_start = false;
  }
  return out;
}

// topic_listings drops these names, so a sink configured with one of them gets the same "not in
// the cluster metadata" outcome as for a missing topic.
bool is_internal_kafka_topic(std::string_view name) {
  return name == "__consumer_offsets" || name == "__transaction_state";
}

std::string_view sasl_mechanism_property(KafkaSaslMechanism mechanism) {
  switch (mechanism) {
    case KafkaSaslMechanism::Plain:
      return "PLAIN";
    case KafkaSaslMechanism::ScramSha256:
      return "SCRAM-SHA-256";
    case KafkaSaslMechanism::ScramSha512:
      return "SCRAM-SHA-512";
  }
  // Reached only if the enum holds a value outside its enumerators; it keeps the return defined.
  return "PLAIN";
}

// Milliseconds left before `deadline`, at least 0 and at most INT_MAX (what the client takes).
int remaining_ms(Clock::time_point deadline) {
  // The cast truncates towards zero, so 0.9 ms left counts as 0 and callers stop. A passed
  // deadline gives a negative count, which the clamp raises to 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// now + timeout_ms; 30 years from now when that would not fit the clock.
Clock::time_point budget_deadline(std::uint64_t timeout_ms) {
  const auto now = Clock::now();
  constexpr std::int64_t kThirtyYearsMs = 30LL * 365 * 24 * 3600 * 1000;
  // The comparison happens in milliseconds before anything is added, because adding a huge
  // time-out to `now` would overflow the clock's representation. Comparing as unsigned also
  // catches values above INT64_MAX, so the signed cast in the last return loses nothing.
  const auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (timeout_ms > static_cast<std::uint64_t>(headroom)) {
    return now + std::chrono::milliseconds(std::min<std::int64_t>(kThirtyYearsMs, headroom));
  }
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

}  // namespace

// 32-bit MurmurHash2 with the seed of Kafka's Java client, so a key maps to the partition that
// client's key hashing would choose. The constants, the byte order and the unsigned wrap-around
// are all part of the result: changing one moves job ids to other partitions, and a job's events
// would then be split across two.
std::uint32_t kafka_murmur2(std::string_view key) {
  constexpr std::uint32_t m = 0x5bd1e995U;
  // Read as unsigned so that bytes of 128 and above are not sign-extended when widened to 32 bits.
  const auto* data = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t length = key.size();
  std::uint32_t h = 0x9747b28cU ^ static_cast<std::uint32_t>(length);
  const std::size_t whole = length / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    // Assembled by shifts as little-endian whatever the host's byte order: bytes 01 02 03 04 give
    // 0x04030201.
    std::uint32_t k = static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
                      static_cast<std::uint32_t>(data[i + 2]) << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24;
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
  }
  const unsigned char* tail = data + whole;
  // Mixes in the 1 to 3 bytes after the last whole block. For length 7, `whole` is 4 and bytes 6,
  // 5 and 4 are folded in by falling through, with a single multiplication at the end. A multiple
  // of 4, zero included, adds nothing here.
  switch (length % 4) {
    case 3:
      h ^= static_cast<std::uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<std::uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= static_cast<std::uint32_t>(tail[0]);
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// The mask clears the top bit as the Java client does, which is not the same as an absolute value:
// a hash of 0x80000005 becomes 5, and with 3 partitions selects partition 2. A count of 0 is
// treated as 1, which avoids dividing by zero and gives partition 0.
std::uint32_t kafka_partition_for_key(std::string_view key, std::uint32_t partition_count) {
  return (kafka_murmur2(key) & 0x7fffffffU) % std::max<std::uint32_t>(partition_count, 1);
}

// The job id is the key, so with an unchanged partition count all events of a job share one
// partition, the unit within which Kafka keeps order. Exactly one header is added, and
// produce_group relies on it being there.
KafkaRecord build_kafka_record(const JobEvent& event, std::string_view source, bool include_payload) {
  KafkaRecord record;
  record.key = event.job_id;
  record.value = encode_cloud_event_json(event, source, include_payload);
  record.headers.push_back({"content-type", std::string(kContentType)});
  // Only the record's timestamp falls back to the current time when the event's is negative or
  // past year 9999; the encoded value was built from the event as it is.
  record.timestamp_ms = event.time_ms >= 0 && event.time_ms <= kLastRecordTimeMs ? event.time_ms : now_ms();
  return record;
}

// The result points into `topics` and is valid only as long as those listings are. Names must
// match exactly; with duplicates the first one wins.
const KafkaTopicListing* find_topic_metadata(std::span<const KafkaTopicListing> topics, std::string_view topic) {
  for (const auto& listing : topics) {
    if (listing.name == topic) return &listing;
  }
  return nullptr;
}

// Accepts only ids that are exactly 0 to n-1, because run_kafka_sink uses the partition number as
// an index into its groups. Ids {2,0,1} sort to 0,1,2 and give 3; {0,2} and the duplicate {0,0,1}
// both fail at index 1. Failures are Retryable, since the cluster's metadata can change by the
// next attempt.
std::expected<std::uint32_t, Retryable> kafka_partition_count(std::string_view topic,
                                                              const KafkaTopicListing* listing) {
  if (listing == nullptr || listing->partitions.empty()) {
    return std::unexpected(Retryable{fmt::format("kafka topic '{}' is not in the cluster metadata", topic)});
  }
  std::vector<std::int32_t> ids = listing->partitions;
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < 0 || static_cast<std::size_t>(ids[i]) != i) {
      return std::unexpected(
          Retryable{fmt::format("kafka topic '{}' reported partitions that are not 0..{}", topic, ids.size())});
    }
  }
  return static_cast<std::uint32_t>(ids.size());
}

// -1 is Kafka's own code for an unknown server error and has no slot in the table. Code 3 gives
// "UnknownTopicOrPartition"; 0 and anything from 106 up give "Unknown(n)".
std::string kafka_error_name(std::int32_t code) {
  if (code == -1) return "UnknownServerError";
  if (code >= 1 && code < static_cast<std::int32_t>(kKafkaErrorNames.size())) {
    return upper_camel(kKafkaErrorNames[static_cast<std::size_t>(code)]);
  }
  return fmt::format("Unknown({})", code);
}

bool is_retriable_kafka_error(std::int32_t code) {
  return std::find(kRetriableKafkaErrors.begin(), kRetriableKafkaErrors.end(), code) != kRetriableKafkaErrors.end();
}

// Rejected is kept for refused credentials, requests that cannot be encoded or replies that cannot
// be read, and broker codes outside the retriable list; the other kinds are Retryable. The text
// comes from the kind and code alone, so librdkafka's own reason string does not reach the
// outcome.
DeliveryOutcome classify_kafka_error(const KafkaClientError& error) {
  using Kind = KafkaClientError::Kind;
  switch (error.kind) {
    case Kind::SaslConnectionBroke:
      return Retryable{"kafka connection broke during the SASL handshake"};
    case Kind::SaslRefused:
      return Rejected{"kafka refused the SASL credentials"};
    case Kind::Unreachable:
      return Retryable{"kafka brokers unreachable"};
    case Kind::ConnectionBroke:
      return Retryable{"kafka connection broke"};
    case Kind::Request:
      return Rejected{"kafka request could not be encoded or its reply read"};
    case Kind::UnfitResponse:
      return Retryable{"kafka sent a response that did not fit the request"};
    case Kind::Broker:
      if (is_retriable_kafka_error(error.code)) return Retryable{"kafka error: " + kafka_error_name(error.code)};
      return Rejected{"kafka refused the batch: " + kafka_error_name(error.code)};
    case Kind::RetriesExhausted:
      return Retryable{"kafka stayed unavailable for the whole batch budget"};
    case Kind::TimedOut:
      return Retryable{"kafka timed out"};
  }
  // Only for a value outside the enumerators; it leans towards trying again.
  return Retryable{"kafka brokers unreachable"};
}

// Maps a librdkafka code to a kind, depending on the step: while connecting, most failures
// collapse into Unreachable and so stay Retryable, where the same code while producing may reject
// the batch. The error's code is filled in only for Kind::Broker, the one kind whose message uses
// it.
KafkaClientError kafka_client_error(int librdkafka_code, KafkaStep step, bool sasl, std::string_view reason) {
  using Kind = KafkaClientError::Kind;
  const bool connecting = step == KafkaStep::Connecting;
  const auto code = static_cast<rd_kafka_resp_err_t>(librdkafka_code);
  // librdkafka's local errors are negative and broker errors positive, except UNKNOWN, which is -1
  // yet comes from a broker and so needs its own test.
  if (code == RD_KAFKA_RESP_ERR_UNKNOWN || code > RD_KAFKA_RESP_ERR_NO_ERROR) {
    // A broker's answer. While connecting it came from the SASL exchange or the metadata request.
    if (!connecting) return {Kind::Broker, librdkafka_code};
    const bool sasl_answer = code == RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED ||
                             code == RD_KAFKA_RESP_ERR_UNSUPPORTED_SASL_MECHANISM ||
                             code == RD_KAFKA_RESP_ERR_ILLEGAL_SASL_STATE;
    return {sasl_answer ? Kind::SaslRefused : Kind::Unreachable, 0};
  }
  switch (code) {
    // The record outlived message.timeout.ms, which client_properties derives from the batch
    // budget: the client kept trying until the time was used up.
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
      return {Kind::RetriesExhausted, 0};
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE:
      return {Kind::TimedOut, 0};
    case RD_KAFKA_RESP_ERR__AUTHENTICATION:
      // Counts as refused credentials only when SASL is in use and the connection is being set up.
      // While producing it becomes ConnectionBroke, which is Retryable, so the next delivery
      // connects afresh and meets the broker's verdict there.
      return {sasl && connecting ? Kind::SaslRefused : connecting ? Kind::Unreachable : Kind::ConnectionBroke, 0};
    case RD_KAFKA_RESP_ERR__TRANSPORT:
      // The transport code does not say which phase broke, so the reason text is the only hint
      // that it was the SASL handshake. An empty reason never matches.
      if (connecting && sasl && reason.find("SASL") != std::string_view::npos) return {Kind::SaslConnectionBroke, 0};
      return {connecting ? Kind::Unreachable : Kind::ConnectionBroke, 0};
    // While producing, this is reported as broker code 3, which is in kRetriableKafkaErrors, so
    // the batch is retried instead of rejected.
    case RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION:
    case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
      // The client no longer sees the partition it was asked to produce to: the cluster changed
      // under the kept producer, which the next connection's topic tests look at again.
      return connecting ? KafkaClientError{Kind::Unreachable, 0}
                        : KafkaClientError{Kind::Broker, RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART};
    // While producing, these become Kind::Request, which classify_kafka_error rejects; a code
    // moved to the default branch would be retried instead.
    case RD_KAFKA_RESP_ERR__BAD_MSG:
    case RD_KAFKA_RESP_ERR__BAD_COMPRESSION:
    case RD_KAFKA_RESP_ERR__UNKNOWN_PROTOCOL:
    case RD_KAFKA_RESP_ERR__UNSUPPORTED_FEATURE:
    case RD_KAFKA_RESP_ERR__NOT_IMPLEMENTED:
    case RD_KAFKA_RESP_ERR__INVALID_ARG:
    case RD_KAFKA_RESP_ERR__INVALID_TYPE:
    case RD_KAFKA_RESP_ERR__KEY_SERIALIZATION:
    case RD_KAFKA_RESP_ERR__VALUE_SERIALIZATION:
    case RD_KAFKA_RESP_ERR__UNDERFLOW:
    case RD_KAFKA_RESP_ERR__FATAL:
      return {connecting ? Kind::Unreachable : Kind::Request, 0};
    default:
      // Transport and broker-state failures (all brokers down, name lookups, TLS, a broker gone):
      // worth trying again.
      return {connecting ? Kind::Unreachable : Kind::ConnectionBroke, 0};
  }
}

// Splits at the last colon, so "[::1]:9092" gives host "::1" and port 9092, while a bare
// "::1:9092" is refused for the colons left in its host.
bool is_kafka_broker_address(std::string_view broker) {
  const auto colon = broker.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = broker.substr(0, colon);
  const std::string_view port = broker.substr(colon + 1);
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
  // range test.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  // The length test stops a lone "[" or "]" from being cut. "[]:9092" passes here but leaves an
  // empty host, which is refused next.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address must stand in brackets
  }
  if (host.empty()) return false;
  // The comma matters most: client_properties joins the brokers with commas, so a host containing
  // one would turn into two list entries.
  return std::none_of(host.begin(), host.end(), [](char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '[' ||
           c == ']' || c == '/';
  });
}

// ---- the producer -------------------------------------------------------------------------

// One client handle producing to explicit partitions of one topic: the per-partition producers the
// sink keeps between batches. Its callbacks run only inside rd_kafka_poll on the delivery thread.
class KafkaProducer {
 public:
  KafkaProducer() = default;
  // A copy would destroy the same handle twice. Declaring these also removes the implicit moves,
  // which keeps the object at the address its callbacks hold.
  KafkaProducer(const KafkaProducer&) = delete;
  KafkaProducer& operator=(const KafkaProducer&) = delete;
  // Purges whatever is still queued or in flight and destroys the handle: nothing is flushed.
  ~KafkaProducer() {
    // Null when open was never called or failed.
    if (rk_ == nullptr) return;
    // The order matters. The purge turns outstanding records into delivery reports, the poll
    // serves them while this object's members still exist, and the topic handle must be released
    // before the client handle it belongs to.
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(rk_, 0);
    if (rkt_ != nullptr) rd_kafka_topic_destroy(rkt_);
    rd_kafka_destroy(rk_);
  }

  struct ClientEvent {
    rd_kafka_resp_err_t code;
    // A copy, because the text librdkafka passes to the callback is its own.
    std::string reason;
  };

  // Makes the handle. The configuration's callbacks point at this object, which therefore must not
  // move (it lives behind a unique_ptr).
  std::expected<void, std::string> open(const std::vector<std::pair<std::string, std::string>>& properties);
  // Borrowed: null until open succeeds, and destroyed with this object.
  rd_kafka_t* handle() const { return rk_; }

  // Errors the client reported since the last call, oldest first.
  std::vector<ClientEvent> take_events() { return std::exchange(events_, {}); }

  // Needs a successful open first. The stored count decides the partition of every later batch
  // sent through this producer, so it must be the one the metadata reported for this topic.
  std::expected<void, std::string> open_topic(const std::string& topic, std::uint32_t partitions) {
    rkt_ = rd_kafka_topic_new(rk_, topic.c_str(), nullptr);
    if (rkt_ == nullptr) return std::unexpected(std::string(rd_kafka_err2str(rd_kafka_last_error())));
    partitions_ = partitions;
    return {};
  }
  rd_kafka_topic_t* topic() const { return rkt_; }
  std::uint32_t partitions() const { return partitions_; }

  // Delivery reports of one group: the group's records get the ids begin..begin+count.
  std::uint64_t begin_group(std::size_t count) {
    // Ids are not reused between groups, so a late report for an earlier group cannot fill a slot
    // of this one. A first group of 3 gets ids 1 to 3 and leaves next_id_ at 4, where the next
    // group starts.
    group_begin_ = next_id_;
    next_id_ += count;
    reports_.assign(count, std::nullopt);
    pending_ = count;
    return group_begin_;
  }
  std::size_t pending() const { return pending_; }
  const std::vector<std::optional<rd_kafka_resp_err_t>>& reports() const { return reports_; }

 private:
  static void on_delivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
    auto* self = static_cast<KafkaProducer*>(opaque);
    const auto id = reinterpret_cast<std::uintptr_t>(message->_private);
    // The lower bound is tested first because the subtraction is unsigned and would wrap for a
    // smaller id.
    if (id < self->group_begin_ || id - self->group_begin_ >= self->reports_.size()) return;  // an older group
    auto& slot = self->reports_[id - self->group_begin_];
    // Counts down only on a slot's first report, so a repeated one cannot take pending_ below
    // zero.
    if (!slot) --self->pending_;
    slot = message->err;
  }
  static void on_error(rd_kafka_t*, int code, const char* reason, void* opaque) {
    auto* self = static_cast<KafkaProducer*>(opaque);
    // Bounded: between deliveries nobody takes them.
    if (self->events_.size() < 256) self->events_.push_back({static_cast<rd_kafka_resp_err_t>(code), reason});
  }
  // Touches no member, since librdkafka may call a log callback from its own threads. Everything
  // is logged at Debug; the client's own level only appears in the text.
  static void on_log(const rd_kafka_t*, int level, const char* facility, const char* text) {
    logf(LogLevel::Debug, kLogTarget, "librdkafka {} {}: {}", level, facility, text);
  }

  rd_kafka_t* rk_ = nullptr;
  rd_kafka_topic_t* rkt_ = nullptr;
  std::uint32_t partitions_ = 0;
  std::vector<ClientEvent> events_;
  // Slot i belongs to record i of the current group and stays nullopt until its report arrives.
  std::vector<std::optional<rd_kafka_resp_err_t>> reports_;
  std::uint64_t group_begin_ = 0;
  // Starts at 1, so a record without an opaque value, which reads as id 0, matches no group.
  std::uint64_t next_id_ = 1;
  // The number of slots in reports_ still empty; produce_group waits for it to reach 0.
  std::size_t pending_ = 0;
};

std::expected<void, std::string> KafkaProducer::open(
    const std::vector<std::pair<std::string, std::string>>& properties) {
  char errstr[512] = {};
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [name, value] : properties) {
    const rd_kafka_conf_res_t res = rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr);
    // The back-off cap is newer than some librdkafka releases; without it reconnects are capped.
    if (res == RD_KAFKA_CONF_UNKNOWN && name == "retry.backoff.max.ms") continue;
    if (res != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      // The value may be a secret: name the property only.
      return std::unexpected(fmt::format("kafka client property '{}' was refused", name));
    }
  }
  // The opaque pointer and callbacks must be set before rd_kafka_new, which takes over the
  // configuration.
  rd_kafka_conf_set_opaque(conf, this);
  rd_kafka_conf_set_dr_msg_cb(conf, &KafkaProducer::on_delivery);
  rd_kafka_conf_set_error_cb(conf, &KafkaProducer::on_error);
  rd_kafka_conf_set_log_cb(conf, &KafkaProducer::on_log);
  // On success the handle owns `conf`; on failure ownership stays here, hence the destroy below.
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(std::string(errstr));
  }
  return {};
}

// ---- the sink -----------------------------------------------------------------------------

KafkaSink::KafkaSink() = default;
// Defined here because destroying the kept producer needs the complete KafkaProducer type.
KafkaSink::~KafkaSink() = default;

// Opens no connection; the first delivery does. Failed TLS set-up or a credential that cannot be
// read ends construction with that error, and the half-built sink is dropped.
std::expected<std::unique_ptr<KafkaSink>, std::string> KafkaSink::from_config(const KafkaSinkConfig& config,
                                                                              std::string_view source) {
  std::unique_ptr<KafkaSink> sink(new KafkaSink());
  if (config.tls) {
    auto tls = tls_client_config(config.ca_file);
    if (!tls) return std::unexpected(std::move(tls).error());
    sink->tls_config_ = std::move(*tls);
  }
  if (config.sasl) {
    auto username = read_sasl_credential("username_env", config.sasl->username_env);
    if (!username) return std::unexpected(std::move(username).error());
    auto password = read_sasl_credential("password_env", config.sasl->password_env);
    if (!password) return std::unexpected(std::move(password).error());
    sink->sasl_ = KafkaSaslCredentials{config.sasl->mechanism, std::move(*username), std::move(*password)};
  }
  sink->brokers_ = config.brokers;
  sink->topic_ = config.topic;
  sink->source_ = std::string(source);
  sink->timeout_ms_ = config.timeout_ms;
  sink->include_payload_ = config.include_payload;
  return sink;
}

std::vector<std::pair<std::string, std::string>> KafkaSink::client_properties() const {
  std::string bootstrap;
  for (std::size_t i = 0; i < brokers_.size(); ++i) bootstrap += (i ? "," : "") + brokers_[i];
  // librdkafka takes at most INT32_MAX ms for a message's time-out; the budget ends the call first.
  const std::uint64_t message_timeout = std::min<std::uint64_t>(timeout_ms_, INT32_MAX);
  // acks=all reports a record as delivered only once the in-sync replicas have it. No linger is
  // wanted, because produce_group waits for its reports before anything else is sent. open skips
  // retry.backoff.max.ms by its exact name when the library does not know it.
  std::vector<std::pair<std::string, std::string>> p = {
      {"bootstrap.servers", bootstrap},
      {"client.id", "tarvok-events"},
      {"acks", "all"},
      {"request.timeout.ms", "30000"},
      {"compression.codec", "none"},
      {"linger.ms", "0"},
      {"retry.backoff.ms", "100"},
      {"retry.backoff.max.ms", "1000"},
      // Reconnects back off from 100 ms up to 1 s, the nearest the client has to the retry policy.
      {"reconnect.backoff.ms", "100"},
      {"reconnect.backoff.max.ms", "1000"},
      {"message.timeout.ms", std::to_string(message_timeout)},
  };
  const char* protocol = tls_config_ ? (sasl_ ? "sasl_ssl" : "ssl") : (sasl_ ? "sasl_plaintext" : "plaintext");
  p.emplace_back("security.protocol", protocol);
  if (tls_config_) {
    // The roots are exactly those of the TLS set-up; the client's own CA lookup is never used.
    p.emplace_back("ssl.ca.pem", tls_config_->roots_pem);
    // Makes the client match the certificate against the broker's host name as well as its chain.
    // Set explicitly because the default has differed between librdkafka releases.
    p.emplace_back("ssl.endpoint.identification.algorithm", "https");
    p.emplace_back("enable.ssl.certificate.verification", "true");
  }
  if (sasl_) {
    p.emplace_back("sasl.mechanisms", std::string(sasl_mechanism_property(sasl_->mechanism)));
    p.emplace_back("sasl.username", sasl_->username);
    // The returned list now holds the password in clear, so its values must not be logged; open
    // reports only property names.
    p.emplace_back("sasl.password", sasl_->password);
  }
  return p;
}

namespace {

Retryable did_not_answer(std::uint64_t timeout_ms) {
  return Retryable{fmt::format("kafka did not answer within {} ms", timeout_ms)};
}

// The topics of the cluster that are not internal, as the client listed them.
std::vector<KafkaTopicListing> topic_listings(const rd_kafka_metadata_t& metadata) {
  // Copies names and ids, so the metadata can be freed afterwards. A topic listed without
  // partitions still gets an entry, which kafka_partition_count later refuses.
  std::vector<KafkaTopicListing> out;
  for (int t = 0; t < metadata.topic_cnt; ++t) {
    const rd_kafka_metadata_topic_t& topic = metadata.topics[t];
    if (topic.topic == nullptr || is_internal_kafka_topic(topic.topic)) continue;
    KafkaTopicListing listing{topic.topic, {}};
    for (int p = 0; p < topic.partition_cnt; ++p) listing.partitions.push_back(topic.partitions[p].id);
    out.push_back(std::move(listing));
  }
  return out;
}

// The first connection failure among the client's reports that settles the attempt; nullopt while
// the client may still reach a broker.
std::optional<KafkaClientError> connect_failure(const std::vector<KafkaProducer::ClientEvent>& events, bool sasl) {
  // A plain transport error does not settle the attempt, since another broker may still answer.
  // With two brokers and one down, its report is passed over; once both are down, ALL_BROKERS_DOWN
  // arrives and gives Unreachable.
  for (const auto& e : events) {
    const bool settles = e.code == RD_KAFKA_RESP_ERR__AUTHENTICATION || e.code == RD_KAFKA_RESP_ERR__SSL ||
                         e.code == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN ||
                         (sasl && e.code == RD_KAFKA_RESP_ERR__TRANSPORT && e.reason.find("SASL") != std::string::npos);
    if (settles) return kafka_client_error(e.code, KafkaStep::Connecting, sasl, e.reason);
  }
  return std::nullopt;
}

// A client, the topic list and the topic tests; the producer when all pass.
std::expected<std::unique_ptr<KafkaProducer>, DeliveryOutcome> connect_kafka(const KafkaSink& sink,
                                                                             const std::vector<std::string>& brokers,
                                                                             const std::string& topic, bool sasl,
                                                                             std::uint64_t timeout_ms,
                                                                             Clock::time_point deadline) {
  const auto fail = [&](const KafkaClientError& e) { return std::unexpected(classify_kafka_error(e)); };
  // Checked before a client exists; one malformed address fails the attempt even if the others are
  // well formed.
  for (const auto& broker : brokers) {
    if (!is_kafka_broker_address(broker)) return fail({KafkaClientError::Kind::Unreachable, 0});
  }
  auto producer = std::make_unique<KafkaProducer>();
  if (auto opened = producer->open(sink.client_properties()); !opened) {
    logf(LogLevel::Debug, kLogTarget, "kafka client could not be built: {}", opened.error());
    return fail({KafkaClientError::Kind::Unreachable, 0});
  }
  rd_kafka_t* rk = producer->handle();

  // The metadata call waits for a usable broker; short slices let the client's reports (refused
  // credentials, every broker down) end the wait early.
  const rd_kafka_metadata_t* metadata = nullptr;
  for (;;) {
    const int left = remaining_ms(deadline);
    if (left <= 0) return std::unexpected(did_not_answer(timeout_ms));
    // Asks for all topics, so a missing one shows up as absent from the list. Each wait is at most
    // 200 ms, or less near the deadline: with 150 ms left it waits 150.
    const rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 1, nullptr, &metadata, std::min(left, 200));
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
    // The error callback runs only inside a poll; without this call take_events would stay empty
    // and refused credentials would go unnoticed until the deadline.
    rd_kafka_poll(rk, 0);
    if (auto failure = connect_failure(producer->take_events(), sasl)) return fail(*failure);
    // For a single slice these two codes only mean that no broker is usable yet, so the loop goes
    // on; any other code ends the attempt.
    if (err != RD_KAFKA_RESP_ERR__TRANSPORT && err != RD_KAFKA_RESP_ERR__TIMED_OUT) {
      return fail(kafka_client_error(err, KafkaStep::Connecting, sasl));
    }
  }
  std::vector<KafkaTopicListing> topics = topic_listings(*metadata);
  // The metadata is set only by a successful call, so the returns inside the loop have nothing to
  // free.
  rd_kafka_metadata_destroy(metadata);

  auto count = kafka_partition_count(topic, find_topic_metadata(topics, topic));
  if (!count) return std::unexpected(std::move(count).error());
  if (auto opened = producer->open_topic(topic, *count); !opened) {
    logf(LogLevel::Debug, kLogTarget, "kafka topic handle could not be made: {}", opened.error());
    return fail({KafkaClientError::Kind::Request, 0});
  }
  return producer;
}

// Produces one partition's records and waits for every delivery report: the first failure in
// record order decides.
std::optional<DeliveryOutcome> produce_group(KafkaProducer& producer, std::int32_t partition,
                                             const std::vector<KafkaRecord>& records, bool sasl,
                                             std::uint64_t timeout_ms, Clock::time_point deadline) {
  rd_kafka_t* rk = producer.handle();
  // Must come before the first record is produced, since it clears the slots that the reports
  // fill.
  const std::uint64_t first_id = producer.begin_group(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const KafkaRecord& r = records[i];
    const KafkaHeader& header = r.headers.front();
    // The partition is given explicitly, so librdkafka's own partitioner plays no part. The copy
    // flag lets `records` be freed while messages are still queued, as happens on an early return.
    // The opaque id comes back as the message's _private and finds its slot in on_delivery.
    const rd_kafka_resp_err_t err = rd_kafka_producev(
        rk, RD_KAFKA_V_RKT(producer.topic()), RD_KAFKA_V_PARTITION(partition), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_KEY(r.key.data(), r.key.size()), RD_KAFKA_V_VALUE(const_cast<char*>(r.value.data()), r.value.size()),
        RD_KAFKA_V_HEADER(header.name.c_str(), header.value.data(), static_cast<ssize_t>(header.value.size())),
        RD_KAFKA_V_TIMESTAMP(r.timestamp_ms),
        RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<std::uintptr_t>(first_id + i))), RD_KAFKA_V_END);
    // Refused locally, before any broker saw this record. Earlier records of the group may still
    // be in flight; the caller drops the producer, which purges them.
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return classify_kafka_error(kafka_client_error(err, KafkaStep::Producing, sasl));
    }
  }
  // Reports arrive only during the poll. When the deadline passes, some records may already be
  // stored by the broker although the outcome says it did not answer.
  while (producer.pending() > 0) {
    const int left = remaining_ms(deadline);
    if (left <= 0) return did_not_answer(timeout_ms);
    rd_kafka_poll(rk, std::min(left, 100));
  }
  (void)producer.take_events();
  // Nothing is pending any more, so each slot holds a value and can be dereferenced.
  for (const auto& report : producer.reports()) {
    if (*report == RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    rd_kafka_resp_err_t err = *report;
    // This code only says that the client instance has failed for good; the underlying cause has
    // to be fetched separately before it can be classified.
    if (err == RD_KAFKA_RESP_ERR__FATAL) {
      char reason[256] = {};
      err = rd_kafka_fatal_error(rk, reason, sizeof reason);
    }
    return classify_kafka_error(kafka_client_error(err, KafkaStep::Producing, sasl));
  }
  return std::nullopt;
}

}  // namespace

DeliveryOutcome run_kafka_sink(KafkaSink& sink, std::span<const SharedEvent> batch, Clock::time_point deadline) {
  // Moved out first, so each early return leaves the sink without a producer and the next delivery
  // connects and reads the partition count again.
  std::unique_ptr<KafkaProducer> producer = std::move(sink.producer_);
  const bool sasl = sink.sasl_.has_value();
  if (!producer) {
    auto connected = connect_kafka(sink, sink.brokers_, sink.topic_, sasl, sink.timeout_ms_, deadline);
    if (!connected) return std::move(connected).error();
    producer = std::move(*connected);
  }

  const std::uint32_t n = producer->partitions();
  // One group per partition, filled in batch order, so events of the same job keep their order.
  // kafka_partition_count refuses an empty topic, so there is at least one.
  std::vector<std::vector<KafkaRecord>> groups(n);
  for (const SharedEvent& event : batch) {
    groups[kafka_partition_for_key(event->job_id, n)].push_back(
        build_kafka_record(*event, sink.source_, sink.include_payload_));
  }
  // The groups share the one deadline. If partition 0 succeeds and partition 1 fails, the outcome
  // covers the whole batch, so sending it again repeats partition 0's events. An empty batch sends
  // nothing and ends as Delivered, once a producer is available.
  for (std::uint32_t p = 0; p < n; ++p) {
    if (groups[p].empty()) continue;
    if (auto failed =
            produce_group(*producer, static_cast<std::int32_t>(p), groups[p], sasl, sink.timeout_ms_, deadline)) {
      return *failed;  // the producer goes with this scope: purged and destroyed
    }
  }
  sink.producer_ = std::move(producer);
  return Delivered{};
}

// The budget starts here and covers connecting too: with 10000 ms and 4000 spent on the
// connection, 6000 remain for all groups together.
DeliveryOutcome KafkaSink::deliver(std::span<const SharedEvent> batch) {
  return run_kafka_sink(*this, batch, budget_deadline(timeout_ms_));
}

}  // namespace tarvok::events

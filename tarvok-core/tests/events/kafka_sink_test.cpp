/*
 * Checks the Kafka sink from its helper functions up to whole deliveries. Tables of input and
 * expected output cover partitioning, topic metadata, error mapping, broker addresses and record
 * building; the setup tests build a sink and read its client properties or its error text. The
 * delivery tests run the sink against librdkafka's in-process mock cluster and mostly read the
 * stored records back through a separate consumer. Injected produce errors, stopped brokers and a
 * small TLS listener supply the failures. The last test places the sink behind the event hub to
 * follow one retry from end to end.
 */
#include "events/sink/kafka.hpp"

#include <arpa/inet.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "events/build_sink.hpp"
#include "events/event.hpp"
#include "events/hub.hpp"
#include "support/test_ca.hpp"
#include "util/clock.hpp"

namespace tarvok::events {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- partitioner ----------------------------------------------------------------------------

TEST(KafkaPartitioner, Murmur2GivesKafkasPublishedValues) {
  // The values Kafka's own client documents for its murmur2 (as signed 32-bit results).
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"abc", 479470107},
      {"21", -973932308},
      {"foobar", -790332482},
      {"a-little-bit-long-string", -985981536},
      {"a-little-bit-longer-string", -1486304829},
      {"lkjh234lh9fiuh90y23oiuhsafujhadof229phr9h19h89h8", -58897971},
  };
  for (const auto& [key, expected] : cases) {
    // The hash is an unsigned 32-bit value, while the table holds signed ones, as Java prints
    // them. The cast reinterprets the same bits.
    EXPECT_EQ(static_cast<std::int32_t>(kafka_murmur2(key)), expected) << key;
  }
  EXPECT_EQ(kafka_murmur2("abc"), 0x1c94221bU);
  // 0x1c94221b is 479470107, whose top bit is clear. It is a multiple of 3, giving partition 0,
  // and leaves 3 when divided by 4.
  EXPECT_EQ(kafka_partition_for_key("abc", 3), 0U);
  EXPECT_EQ(kafka_partition_for_key("abc", 4), 3U);
  EXPECT_EQ(kafka_partition_for_key("abc", 1), 0U);
}

// librdkafka's Java-compatible murmur2 partitioner is an independent oracle: keys of every tail
// length (0 to 3 bytes after the blocks), bytes above 0x7f, and several partition counts.
TEST(KafkaPartitioner, AgreesWithTheClientsJavaCompatiblePartitioner) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // An empty log callback keeps librdkafka's own messages out of the test output.
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  // No broker is configured and none is needed. The handle exists because the partitioner below
  // takes a topic object, which has to belong to a client. On success the client also takes
  // ownership of conf.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, "oracle", nullptr);
  ASSERT_NE(rkt, nullptr);
  std::vector<std::string> keys = {
      "", "a", "ab", "abc", "abcd", "abcde", "\xff", "\x80\x81\xfe", "\xff\xff\xff\xff\xff"};
  // Lengths 6 to 13 run through each remainder modulo 4 twice. The byte formula passes 0x7f in
  // each of these keys, which would expose a hash that sign-extends its bytes.
  for (int len = 6; len <= 13; ++len) {
    std::string k;
    for (int i = 0; i < len; ++i) k += static_cast<char>(i * 37 + len * 11);
    keys.push_back(k);
  }
  keys.push_back("019b2c4e-7f3a-7d21-9c1e-5a6b7c8d9e0f");
  for (const auto& key : keys) {
    for (const std::int32_t n : {1, 2, 3, 4, 7, 12, 100}) {
      const char empty = 0;
      const void* data = key.empty() ? &empty : key.data();  // an empty key, not a missing one
      const std::int32_t oracle = rd_kafka_msg_partitioner_murmur2(rkt, data, key.size(), n, nullptr, nullptr);
      EXPECT_EQ(static_cast<std::int32_t>(kafka_partition_for_key(key, static_cast<std::uint32_t>(n))), oracle)
          << "key of " << key.size() << " bytes, " << n << " partitions";
    }
  }
  // The topic object belongs to the client, so it is released first.
  rd_kafka_topic_destroy(rkt);
  rd_kafka_destroy(rk);
}

// ---- topic tests ----------------------------------------------------------------------------

TEST(KafkaTopicTests, CountOnlyPartitionsNumberedFromZeroWithoutGaps) {
  struct Case {
    std::optional<std::vector<std::int32_t>> ids;  // nullopt: no listing
    std::string expected;                          // a count, or the message
  };
  // Order does not matter, so {2, 0, 1} counts as 3, but the ids must be exactly 0 to n-1: {0, 1,
  // 3} and {0, 0, 1} also have three entries and fail. The range in the message comes from the
  // number of entries, with the upper end left out, so "0..3" means 0, 1 and 2.
  const std::vector<Case> cases = {
      {std::nullopt, "kafka topic 'ev' is not in the cluster metadata"},
      {std::vector<std::int32_t>{}, "kafka topic 'ev' is not in the cluster metadata"},
      {std::vector<std::int32_t>{0}, "1"},
      {std::vector<std::int32_t>{2, 0, 1}, "3"},
      {std::vector<std::int32_t>{0, 1, 3}, "kafka topic 'ev' reported partitions that are not 0..3"},
      {std::vector<std::int32_t>{1, 2}, "kafka topic 'ev' reported partitions that are not 0..2"},
      {std::vector<std::int32_t>{-1, 0}, "kafka topic 'ev' reported partitions that are not 0..2"},
      {std::vector<std::int32_t>{0, 0, 1}, "kafka topic 'ev' reported partitions that are not 0..3"},
  };
  for (const auto& c : cases) {
    std::optional<KafkaTopicListing> listing;
    // No listing at all is passed on as a null pointer. It must give the same message as a listing
    // without partitions.
    if (c.ids) listing = KafkaTopicListing{"ev", *c.ids};
    const auto count = kafka_partition_count("ev", listing ? &*listing : nullptr);
    EXPECT_EQ(count ? std::to_string(*count) : count.error().message, c.expected);
  }
}

TEST(KafkaTopicTests, FindsTheFirstTopicOfExactlyThatName) {
  // The first entry differs in case and the last repeats the name with more partitions, so an
  // inexact match or a search from the end would return the wrong one.
  const std::vector<KafkaTopicListing> topics = {{"Events", {0}}, {"events", {0, 1}}, {"events", {0, 1, 2}}};
  const KafkaTopicListing* found = find_topic_metadata(topics, "events");
  ASSERT_NE(found, nullptr);
  // The result points into the vector passed in, so it is valid as long as that vector is neither
  // changed nor destroyed.
  EXPECT_EQ(found, &topics[1]);
  EXPECT_EQ(find_topic_metadata(topics, "events "), nullptr);
  EXPECT_EQ(find_topic_metadata(topics, "EVENTS"), nullptr);
}

// ---- error names and classification -------------------------------------------------------

TEST(KafkaErrors, ProtocolNamesInUpperCamelCase) {
  // Names exist for -1 and for codes up to 105 in this table; 0, -2 and 106 lie just outside and
  // fall back to the number. -195 is librdkafka's local transport error, not a protocol code, so
  // it has no protocol name either.
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {-1, "UnknownServerError"},
      {1, "OffsetOutOfRange"},
      {2, "CorruptMessage"},
      {3, "UnknownTopicOrPartition"},
      {6, "NotLeaderOrFollower"},
      {10, "MessageTooLarge"},
      {29, "TopicAuthorizationFailed"},
      {58, "SaslAuthenticationFailed"},
      {72, "ListenerNotFound"},
      {100, "UnknownTopicId"},
      {103, "InconsistentTopicId"},
      {105, "TransactionalIdNotFound"},
      {0, "Unknown(0)"},
      {-2, "Unknown(-2)"},
      {106, "Unknown(106)"},
      {-195, "Unknown(-195)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(kafka_error_name(code), name) << code;
}

// Folds the kind of outcome and its message into one string, so that a table row can check both
// with a single comparison. An outcome that is neither Retryable nor Rejected is shown as
// delivered.
std::string shown(const DeliveryOutcome& o) {
  if (const auto* r = std::get_if<Retryable>(&o)) return "retryable: " + r->message;
  if (const auto* r = std::get_if<Rejected>(&o)) return "rejected: " + r->message;
  return "delivered";
}

TEST(KafkaErrors, EveryClassificationRow) {
  using Kind = KafkaClientError::Kind;
  // The second member carries the protocol code for Kind::Broker and is 0 in the other rows. Code
  // 200 has no name, and it is rejected rather than retried.
  const std::vector<std::pair<KafkaClientError, std::string>> cases = {
      {{Kind::SaslConnectionBroke, 0}, "retryable: kafka connection broke during the SASL handshake"},
      {{Kind::SaslRefused, 0}, "rejected: kafka refused the SASL credentials"},
      {{Kind::Unreachable, 0}, "retryable: kafka brokers unreachable"},
      {{Kind::ConnectionBroke, 0}, "retryable: kafka connection broke"},
      {{Kind::Request, 0}, "rejected: kafka request could not be encoded or its reply read"},
      {{Kind::UnfitResponse, 0}, "retryable: kafka sent a response that did not fit the request"},
      {{Kind::Broker, 6}, "retryable: kafka error: NotLeaderOrFollower"},
      {{Kind::Broker, 29}, "rejected: kafka refused the batch: TopicAuthorizationFailed"},
      {{Kind::Broker, -1}, "rejected: kafka refused the batch: UnknownServerError"},
      {{Kind::Broker, 200}, "rejected: kafka refused the batch: Unknown(200)"},
      {{Kind::RetriesExhausted, 0}, "retryable: kafka stayed unavailable for the whole batch budget"},
      {{Kind::TimedOut, 0}, "retryable: kafka timed out"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(shown(classify_kafka_error(error)), expected);
}

TEST(KafkaErrors, ExactlyTheTwentyFiveRetriableBrokerCodes) {
  const std::set<std::int32_t> retriable = {2,  3,  5,  6,  7,  9,  13, 14, 15, 16, 19, 20, 41,
                                            51, 56, 70, 71, 74, 75, 78, 80, 83, 88, 89, 100};
  // The range runs past 105, the last named code, so unknown codes are also shown to be rejected.
  // A code moved into or out of the retriable set fails on its own line.
  for (std::int32_t code = -1; code <= 110; ++code) {
    // 0 is Kafka's code for success, so it has no place among the errors.
    if (code == 0) continue;
    const DeliveryOutcome o = classify_kafka_error({KafkaClientError::Kind::Broker, code});
    const std::string name = kafka_error_name(code);
    if (retriable.contains(code)) {
      EXPECT_EQ(shown(o), "retryable: kafka error: " + name) << code;
    } else {
      EXPECT_EQ(shown(o), "rejected: kafka refused the batch: " + name) << code;
    }
  }
}

TEST(KafkaErrors, ClientCodesByStep) {
  using Kind = KafkaClientError::Kind;
  const auto C = KafkaStep::Connecting;
  const auto P = KafkaStep::Producing;
  struct Case {
    int code;
    KafkaStep step;
    bool sasl;
    std::string reason;
    KafkaClientError expected;
  };
  // The same client code can map to different kinds. A transport error means Unreachable while
  // connecting and ConnectionBroke while producing, and an authentication error means SaslRefused
  // only with SASL on. The handshake text in the reason counts only with SASL on too. The local
  // unknown-partition error is reported as broker code 3.
  const std::vector<Case> cases = {
      {RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, P, false, "", {Kind::Broker, 29}},
      {RD_KAFKA_RESP_ERR_UNKNOWN, P, false, "", {Kind::Broker, -1}},
      {RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, P, false, "", {Kind::Broker, 10}},
      {RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION, P, false, "", {Kind::Broker, 3}},
      {RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED, C, true, "", {Kind::SaslRefused, 0}},
      {RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED, C, false, "", {Kind::Unreachable, 0}},
      {RD_KAFKA_RESP_ERR__AUTHENTICATION, C, true, "", {Kind::SaslRefused, 0}},
      {RD_KAFKA_RESP_ERR__AUTHENTICATION, C, false, "", {Kind::Unreachable, 0}},
      {RD_KAFKA_RESP_ERR__TRANSPORT, C, true, "Disconnected during SASL handshake", {Kind::SaslConnectionBroke, 0}},
      {RD_KAFKA_RESP_ERR__TRANSPORT, C, false, "Disconnected during SASL handshake", {Kind::Unreachable, 0}},
      {RD_KAFKA_RESP_ERR__TRANSPORT, C, true, "Connection refused", {Kind::Unreachable, 0}},
      {RD_KAFKA_RESP_ERR__TRANSPORT, P, false, "", {Kind::ConnectionBroke, 0}},
      {RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN, C, false, "", {Kind::Unreachable, 0}},
      {RD_KAFKA_RESP_ERR__SSL, C, false, "", {Kind::Unreachable, 0}},
      {RD_KAFKA_RESP_ERR__RESOLVE, P, false, "", {Kind::ConnectionBroke, 0}},
      {RD_KAFKA_RESP_ERR__MSG_TIMED_OUT, P, false, "", {Kind::RetriesExhausted, 0}},
      {RD_KAFKA_RESP_ERR__TIMED_OUT, C, false, "", {Kind::TimedOut, 0}},
      {RD_KAFKA_RESP_ERR__BAD_MSG, P, false, "", {Kind::Request, 0}},
      {RD_KAFKA_RESP_ERR__UNSUPPORTED_FEATURE, P, false, "", {Kind::Request, 0}},
      {RD_KAFKA_RESP_ERR__UNSUPPORTED_FEATURE, C, false, "", {Kind::Unreachable, 0}},
  };
  for (const auto& c : cases) {
    const KafkaClientError got = kafka_client_error(c.code, c.step, c.sasl, c.reason);
    EXPECT_EQ(got, c.expected) << rd_kafka_err2name(static_cast<rd_kafka_resp_err_t>(c.code));
  }
}

TEST(KafkaBrokers, AddressesTheClientTakesAsWritten) {
  // An accepted address is a host and a port from 1 to 65535, with IPv6 hosts in brackets. Lists
  // must be refused because the sink joins its brokers with commas: "a:1,b:2" as one entry would
  // silently become two.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost:9092", true}, {"10.0.0.7:1", true},  {"[::1]:9093", true},       {"kafka-1.internal:65535", true},
      {"localhost", false},     {"localhost:", false}, {":9092", false},           {"host:0", false},
      {"host:65536", false},    {"host:9x", false},    {"a:1,b:2", false},         {" host:9092", false},
      {"::1:9092", false},      {"[]:9092", false},    {"PLAINTEXT://h:1", false},
  };
  for (const auto& [broker, ok] : cases) EXPECT_EQ(is_kafka_broker_address(broker), ok) << broker;
}

// ---- records ----------------------------------------------------------------------------------

JobEvent event_for(std::string job_id, JobEventType type = JobEventType::Started, std::int64_t time_ms = 0) {
  JobEvent e = job_event(type, std::move(job_id), "q", "t", std::nullopt);
  // Zero keeps the time that job_event set, so this helper cannot make an event stamped with the
  // epoch itself.
  if (time_ms != 0) e.time_ms = time_ms;
  return e;
}

TEST(KafkaRecords, KeyValueHeaderAndTimestamp) {
  JobEvent e = event_for("job-1", JobEventType::Completed, 1760000000123);
  e.payload = Bytes{'h', 'i'};
  // Runs with the payload both left out and included. The value is compared with the encoder's own
  // output, so this checks which arguments are passed on, not the JSON format.
  for (const bool payload : {false, true}) {
    const KafkaRecord r = build_kafka_record(e, "/src", payload);
    EXPECT_EQ(r.key, "job-1");
    EXPECT_EQ(r.value, encode_cloud_event_json(e, "/src", payload));
    EXPECT_EQ(r.headers, (std::vector<KafkaHeader>{{"content-type", "application/cloudevents+json"}}));
    EXPECT_EQ(r.timestamp_ms, 1760000000123);
  }
  // Times a record cannot carry become the time of the delivery.
  for (const std::int64_t far : {std::int64_t{-5}, std::int64_t{253402300800000}, kMaxMillis}) {
    // The clock is read before and after the build, so the substituted time has to lie between the
    // two readings.
    const std::int64_t before = now_ms();
    const KafkaRecord r = build_kafka_record(event_for("j", JobEventType::Started, far), "/src", false);
    EXPECT_GE(r.timestamp_ms, before) << far;
    EXPECT_LE(r.timestamp_ms, now_ms()) << far;
  }
  // The last time carried unchanged is the final millisecond of the year 9999 in UTC. One
  // millisecond more, 253402300800000 in the loop above, is replaced.
  EXPECT_EQ(build_kafka_record(event_for("j", JobEventType::Started, 253402300799999), "/s", false).timestamp_ms,
            253402300799999);
}

// ---- construction -----------------------------------------------------------------------------

class ScopedEnv {
 public:
  // A null value removes the variable, which gives a test a reliably unset name. The change
  // applies to the whole process, not just to this thread.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Removes the variable; a value it had before the constructor ran is not put back.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // Kept as a bare pointer and used again in the destructor, so the name must outlive the object.
  // The callers here pass string literals.
  const char* name_;
};

// The caller sets TLS, the CA file and SASL on the returned value. What is filled in here is
// enough for a plaintext sink.
KafkaSinkConfig sink_config(std::vector<std::string> brokers, std::string topic, std::uint64_t timeout_ms = 5000) {
  KafkaSinkConfig c;
  c.name = "k";
  c.brokers = std::move(brokers);
  c.topic = std::move(topic);
  c.timeout_ms = timeout_ms;
  return c;
}

std::map<std::string, std::string> properties_of(const KafkaSink& sink) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : sink.client_properties()) {
    // A map would hide a property that is set twice, so the repetition is reported before the
    // later value replaces the earlier one.
    EXPECT_FALSE(out.contains(name)) << name << " set twice";
    out[name] = value;
  }
  return out;
}

TEST(KafkaSinkSetup, TlsFirstThenUsernameThenPassword) {
  ScopedEnv user("TARVOK_TEST_KAFKA_USER", "svc");
  ScopedEnv empty("TARVOK_TEST_KAFKA_EMPTY", "");
  ScopedEnv unset("TARVOK_TEST_KAFKA_UNSET", nullptr);
  struct Case {
    std::optional<std::string> ca_file;
    std::string username_env;
    std::string password_env;
    std::string expected;
  };
  // Each row is also wrong in what is checked later, so the message shows which check comes first.
  // The first row has a bad CA file, user and password, the second a bad user and password, the
  // third a bad password alone. Set but empty counts the same as unset.
  const std::vector<Case> cases = {
      {"/nonexistent/ca.pem", "TARVOK_TEST_KAFKA_UNSET", "TARVOK_TEST_KAFKA_UNSET",
       "ca_file '/nonexistent/ca.pem': No such file or directory"},
      {std::nullopt, "TARVOK_TEST_KAFKA_UNSET", "TARVOK_TEST_KAFKA_EMPTY",
       "sasl.username_env names 'TARVOK_TEST_KAFKA_UNSET', which is unset or empty"},
      {std::nullopt, "TARVOK_TEST_KAFKA_USER", "TARVOK_TEST_KAFKA_EMPTY",
       "sasl.password_env names 'TARVOK_TEST_KAFKA_EMPTY', which is unset or empty"},
  };
  for (const auto& c : cases) {
    KafkaSinkConfig config = sink_config({"127.0.0.1:9"}, "t");
    config.tls = true;
    config.ca_file = c.ca_file;
    config.sasl = KafkaSasl{KafkaSaslMechanism::ScramSha256, c.username_env, c.password_env};
    auto sink = KafkaSink::from_config(config, "/tarvok");
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), c.expected);
  }

  // Through build_event_sink the same text is a Setup error carrying the sink's name.
  SinkConfig wrapped{sink_config({"127.0.0.1:9"}, "t")};
  // The user name resolves here and the password does not, so the error concerns the password. The
  // sink's name "k" is added by build_event_sink, while from_config returns the bare text.
  std::get<KafkaSinkConfig>(wrapped.config).sasl =
      KafkaSasl{KafkaSaslMechanism::ScramSha512, "TARVOK_TEST_KAFKA_USER", "TARVOK_TEST_KAFKA_UNSET"};
  auto built = build_event_sink(wrapped, "/tarvok");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), EventsConfigError::setup("k",
                                                    "sasl.password_env names 'TARVOK_TEST_KAFKA_UNSET', which "
                                                    "is unset or empty"));
}

TEST(KafkaSinkSetup, ClientPropertiesForEachSecurityMode) {
  ScopedEnv user("TARVOK_TEST_KAFKA_USER", " svc ");
  ScopedEnv password("TARVOK_TEST_KAFKA_PASSWORD", "pw");
  testing::TestCa ca;
  ASSERT_TRUE(ca.ok());
  // Loads the test CA through the same helper to get the PEM text that the sink is expected to
  // hand to the client.
  const auto roots = tls_client_config(ca.ca_pem_path());
  ASSERT_TRUE(roots) << roots.error();

  struct Case {
    bool tls;
    std::optional<KafkaSaslMechanism> mechanism;
    std::string protocol;
    std::string sasl_mechanisms;  // "" when SASL is off
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, "plaintext", ""},
      {true, std::nullopt, "ssl", ""},
      {false, KafkaSaslMechanism::ScramSha256, "sasl_plaintext", "SCRAM-SHA-256"},
      {true, KafkaSaslMechanism::Plain, "sasl_ssl", "PLAIN"},
      {true, KafkaSaslMechanism::ScramSha512, "sasl_ssl", "SCRAM-SHA-512"},
  };
  for (const auto& c : cases) {
    KafkaSinkConfig config = sink_config({"b1:9092", "b2:9093"}, "t", 2500);
    config.tls = c.tls;
    if (c.tls) config.ca_file = ca.ca_pem_path();
    if (c.mechanism) config.sasl = KafkaSasl{*c.mechanism, "TARVOK_TEST_KAFKA_USER", "TARVOK_TEST_KAFKA_PASSWORD"};
    auto sink = KafkaSink::from_config(config, "/tarvok");
    ASSERT_TRUE(sink) << sink.error();
    // operator[] inserts an empty value for a missing name, so the properties expected to be
    // absent are tested with contains instead.
    auto p = properties_of(**sink);
    EXPECT_EQ(p["bootstrap.servers"], "b1:9092,b2:9093");
    EXPECT_EQ(p["client.id"], "tarvok-events");
    EXPECT_EQ(p["acks"], "all");
    EXPECT_EQ(p["request.timeout.ms"], "30000");
    EXPECT_EQ(p["compression.codec"], "none");
    EXPECT_EQ(p["linger.ms"], "0");
    EXPECT_EQ(p["retry.backoff.ms"], "100");
    // The sink's timeout_ms of 2500 becomes the client's limit on a message, retries included.
    // That is what bounds a delivery in the tests below.
    EXPECT_EQ(p["message.timeout.ms"], "2500");
    EXPECT_EQ(p["security.protocol"], c.protocol);
    // The roots travel as PEM text, so no path may be set as well.
    EXPECT_FALSE(p.contains("ssl.ca.location"));
    // The partition is computed by kafka_partition_for_key, so the client's partitioner setting
    // stays untouched.
    EXPECT_FALSE(p.contains("partitioner"));
    if (c.tls) {
      EXPECT_EQ(p["ssl.ca.pem"], roots->roots_pem);
    } else {
      EXPECT_FALSE(p.contains("ssl.ca.pem"));
    }
    if (c.mechanism) {
      EXPECT_EQ(p["sasl.mechanisms"], c.sasl_mechanisms);
      EXPECT_EQ(p["sasl.username"], " svc ");  // as read, untrimmed
      EXPECT_EQ(p["sasl.password"], "pw");
    } else {
      EXPECT_FALSE(p.contains("sasl.mechanisms"));
      EXPECT_FALSE(p.contains("sasl.username"));
    }
  }

  // Without a CA file the roots are the built-in set.
  KafkaSinkConfig config = sink_config({"b:1"}, "t");
  config.tls = true;
  auto sink = KafkaSink::from_config(config, "/tarvok");
  ASSERT_TRUE(sink) << sink.error();
  // Compares with what the helper returns when it is given no CA file, so the check does not
  // depend on which roots are built in.
  EXPECT_EQ(properties_of(**sink)["ssl.ca.pem"], tls_client_config(std::nullopt).value().roots_pem);
}

// ---- against the mock cluster ------------------------------------------------------------------

constexpr std::int16_t kProduceApi = 0;

// librdkafka's in-process mock cluster: brokers on loopback ports, topics made by the test.
class MockCluster {
 public:
  explicit MockCluster(int brokers = 1) {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    // The mock cluster runs inside a client handle, so this producer exists to host it. If either
    // step fails, cluster_ stays null and ok() is false, which tests must check before calling the
    // other methods.
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (rk_ == nullptr) {
      ADD_FAILURE() << errstr;
      return;
    }
    cluster_ = rd_kafka_mock_cluster_new(rk_, brokers);
    if (cluster_ == nullptr) ADD_FAILURE() << "no mock cluster";
  }
  ~MockCluster() {
    // The cluster was created from the client handle, so it is destroyed before it.
    if (cluster_) rd_kafka_mock_cluster_destroy(cluster_);
    if (rk_) rd_kafka_destroy(rk_);
  }
  bool ok() const { return cluster_ != nullptr; }
  rd_kafka_mock_cluster_t* get() const { return cluster_; }
  // With the default single broker this is one host:port, which fits a single entry of the sink's
  // broker list. With more brokers it is a comma-separated list, the form that
  // is_kafka_broker_address refuses.
  std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }
  void create_topic(const std::string& topic, int partitions) {
    // The last argument asks for one replica, which a single broker can provide. A failed ASSERT
    // leaves this helper, not the test that called it.
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  void push_produce_errors(const std::vector<rd_kafka_resp_err_t>& errors) {
    // Each produce request takes the next entry from this queue. RD_KAFKA_RESP_ERR_NO_ERROR lets
    // one request through, and once the queue is empty requests succeed again.
    rd_kafka_mock_push_request_errors_array(cluster_, kProduceApi, errors.size(), errors.data());
  }
  void clear_produce_errors() { rd_kafka_mock_clear_request_errors(cluster_, kProduceApi); }

  struct Stored {
    std::string key;
    std::string value;
    std::vector<KafkaHeader> headers;
    std::int64_t timestamp_ms = 0;
  };
  // Every record of the topic, by partition, in offset order.
  std::map<std::int32_t, std::vector<Stored>> records(const std::string& topic, int partitions) const;

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

// Reads with its own consumer, so it sees what the cluster stored, not what the sink claims. The
// watermarks first tell how many records there are, then the loop polls until it has that many or
// ten seconds have passed.
std::map<std::int32_t, std::vector<MockCluster::Stored>> MockCluster::records(const std::string& topic,
                                                                              int partitions) const {
  std::map<std::int32_t, std::vector<Stored>> out;
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps().c_str(), errstr, sizeof errstr);
  rd_kafka_conf_set(conf, "group.id", "tarvok-kafka-test", errstr, sizeof errstr);
  // Nothing is committed, and each read starts at the beginning, so repeated calls return the
  // whole topic.
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof errstr);
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (consumer == nullptr) {
    ADD_FAILURE() << errstr;
    return out;
  }
  std::int64_t expected = 0;
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) {
    std::int64_t low = 0, high = 0;
    EXPECT_EQ(rd_kafka_query_watermark_offsets(consumer, topic.c_str(), p, &low, &high, 5000),
              RD_KAFKA_RESP_ERR_NO_ERROR);
    // The high watermark is the offset after the last record, so the difference is the number of
    // records in a partition. Low 0 and high 3 means three records.
    expected += high - low;
    // Creates the entry even when the partition is empty, so a test can tell an empty partition
    // from one it did not ask for.
    out[p];
    rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(consumer, list);
  // The consumer keeps its own copy of the assignment, so the list can be freed at once.
  rd_kafka_topic_partition_list_destroy(list);
  std::int64_t got = 0;
  const auto until = Clock::now() + 10s;
  while (got < expected && Clock::now() < until) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer, 100);
    // A null result means that nothing arrived within 100 ms. The loop goes on, as the first fetch
    // may take longer than that.
    if (m == nullptr) continue;
    // The poll also returns errors in the form of messages. They are skipped without being
    // counted, and they still have to be destroyed below.
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      Stored s;
      // Key, value and headers point into memory that the message owns, so they are copied before
      // it is destroyed.
      s.key.assign(static_cast<const char*>(m->key), m->key_len);
      s.value.assign(static_cast<const char*>(m->payload), m->len);
      rd_kafka_timestamp_type_t type;
      s.timestamp_ms = rd_kafka_message_timestamp(m, &type);
      rd_kafka_headers_t* headers = nullptr;
      if (rd_kafka_message_headers(m, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        const char* name;
        const void* value;
        size_t size;
        // The number of headers is not asked for: the loop walks the index until the library
        // reports no header there.
        for (size_t i = 0; rd_kafka_header_get_all(headers, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR;
             ++i) {
          s.headers.push_back({name, std::string(static_cast<const char*>(value), size)});
        }
      }
      out[m->partition].push_back(std::move(s));
      ++got;
    }
    rd_kafka_message_destroy(m);
  }
  // Running out of time shows up here, and not as a puzzling short list in the test that called.
  EXPECT_EQ(got, expected) << "records read back";
  rd_kafka_consumer_close(consumer);
  rd_kafka_destroy(consumer);
  return out;
}

// A job id whose records land on `partition` of `count`.
std::string job_on(std::uint32_t partition, std::uint32_t count, std::string_view tag) {
  // Tries tag-0, tag-1 and so on until the hash lands on the wanted partition, which takes about
  // count tries on average. partition must be less than count, or the loop would not end.
  for (int i = 0;; ++i) {
    std::string id = fmt::format("{}-{}", tag, i);
    if (kafka_partition_for_key(id, count) == partition) return id;
  }
}

std::vector<SharedEvent> batch_of(const std::vector<JobEvent>& events) {
  std::vector<SharedEvent> out;
  // Copies each event, so a test can go on using its own list for the expected values.
  for (const auto& e : events) out.push_back(std::make_shared<const JobEvent>(e));
  return out;
}

std::unique_ptr<KafkaSink> mock_sink(const MockCluster& cluster, const std::string& topic,
                                     std::uint64_t timeout_ms = 5000) {
  auto sink = KafkaSink::from_config(sink_config({cluster.bootstraps()}, topic, timeout_ms), "/tarvok");
  // The text after << is evaluated only when the check fails, so error() is not asked of a result
  // that holds a sink.
  EXPECT_TRUE(sink) << sink.error();
  // A failure has been recorded by now; the null pointer lets the caller's ASSERT_TRUE stop the
  // test.
  return sink ? std::move(*sink) : nullptr;
}

std::vector<std::string> keys_of(const std::vector<MockCluster::Stored>& stored) {
  std::vector<std::string> out;
  for (const auto& s : stored) out.push_back(s.key);
  return out;
}

TEST(KafkaSinkDelivery, RecordsLandOnTheComputedPartitionsInBatchOrder) {
  MockCluster cluster;
  ASSERT_TRUE(cluster.ok());
  cluster.create_topic("events3", 3);
  cluster.create_topic("events4", 4);

  // abc is partition 0 of 3 and 3 of 4.
  const std::string a = job_on(2, 3, "a");
  const std::string c = job_on(2, 3, "c");
  std::vector<JobEvent> events = {
      event_for(a, JobEventType::Started, 1760000000001), event_for("abc", JobEventType::Started, 1760000000002),
      event_for(a, JobEventType::Completed, 1760000000003), event_for(c, JobEventType::Started, 1760000000004),
      event_for("abc", JobEventType::Completed, 1760000000005)};
  auto sink = mock_sink(cluster, "events3");
  ASSERT_TRUE(sink);
  EXPECT_EQ(shown(sink->deliver(batch_of(events))), "delivered");
  EXPECT_TRUE(sink->connected());

  auto stored = cluster.records("events3", 3);
  EXPECT_EQ(keys_of(stored[0]), (std::vector<std::string>{"abc", "abc"}));
  EXPECT_TRUE(stored[1].empty());
  // The batch is a, abc, a, c, abc. Splitting it by partition must keep this order within each
  // group: abc twice on 0, and a, a, c on 2.
  EXPECT_EQ(keys_of(stored[2]), (std::vector<std::string>{a, a, c}));
  ASSERT_EQ(stored[0].size(), 2U);
  // The first record of partition 0 is the batch's second event, so it is compared with events[1];
  // the next one there is events[4].
  const MockCluster::Stored& first = stored[0][0];
  EXPECT_EQ(first.value, encode_cloud_event_json(events[1], "/tarvok", false));
  EXPECT_EQ(first.headers, (std::vector<KafkaHeader>{{"content-type", "application/cloudevents+json"}}));
  EXPECT_EQ(first.timestamp_ms, 1760000000002);
  EXPECT_EQ(stored[0][1].value, encode_cloud_event_json(events[4], "/tarvok", false));

  // The kept producer serves the next batch; an empty one sends nothing and keeps it.
  EXPECT_EQ(shown(sink->deliver(batch_of({event_for("abc")}))), "delivered");
  EXPECT_EQ(shown(sink->deliver({})), "delivered");
  EXPECT_TRUE(sink->connected());
  // Two records from the first batch and one from the second; the empty batch added none.
  EXPECT_EQ(cluster.records("events3", 3)[0].size(), 3U);

  auto four = mock_sink(cluster, "events4");
  ASSERT_TRUE(four);
  EXPECT_EQ(shown(four->deliver(batch_of({event_for("abc")}))), "delivered");
  // The same key moves to partition 3 when the topic has four partitions, so the sink must use the
  // count that the cluster reports.
  EXPECT_EQ(keys_of(cluster.records("events4", 4)[3]), (std::vector<std::string>{"abc"}));
}

TEST(KafkaSinkDelivery, EmptyBatchConnectsAndKeepsTheProducer) {
  MockCluster cluster;
  ASSERT_TRUE(cluster.ok());
  cluster.create_topic("quiet", 2);
  auto sink = mock_sink(cluster, "quiet");
  ASSERT_TRUE(sink);
  // This is the first call on a new sink, so the connection has to come from the empty batch
  // itself.
  EXPECT_EQ(shown(sink->deliver({})), "delivered");
  EXPECT_TRUE(sink->connected());
  EXPECT_TRUE(cluster.records("quiet", 2)[0].empty());
}

TEST(KafkaSinkDelivery, TopicsTheClusterDoesNotList) {
  MockCluster cluster;
  ASSERT_TRUE(cluster.ok());
  // Differs from "present" below in case alone, so a lookup that ignores case would wrongly find
  // it.
  cluster.create_topic("Present", 1);
  for (const std::string topic : {"absent", "present", "__consumer_offsets"}) {
    auto sink = mock_sink(cluster, topic);
    ASSERT_TRUE(sink);
    // The second attempt must fail in the same way. If asking for the topic had created it, or a
    // failed connection had been kept, the answer would change.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(shown(sink->deliver(batch_of({event_for("j")}))),
                "retryable: kafka topic '" + topic + "' is not in the cluster metadata");
      EXPECT_FALSE(sink->connected());
    }
  }
}

TEST(KafkaSinkDelivery, ABrokerRefusalIsRejectedAndTheNextBatchConnectsAgain) {
  MockCluster cluster;
  ASSERT_TRUE(cluster.ok());
  cluster.create_topic("guarded", 1);
  auto sink = mock_sink(cluster, "guarded");
  ASSERT_TRUE(sink);
  // Connects the sink first, so the refusal below meets a working producer and connected() can be
  // seen to turn false.
  ASSERT_EQ(shown(sink->deliver(batch_of({event_for("j1")}))), "delivered");

  // One entry is enough, because a refusal of this kind is not tried again within the delivery. It
  // is used up by j2, so j3 succeeds without any cleaning up.
  cluster.push_produce_errors({RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED});
  EXPECT_EQ(shown(sink->deliver(batch_of({event_for("j2")}))),
            "rejected: kafka refused the batch: TopicAuthorizationFailed");
  EXPECT_FALSE(sink->connected());

  EXPECT_EQ(shown(sink->deliver(batch_of({event_for("j3")}))), "delivered");
  // j2 is missing because the refused request stored nothing.
  EXPECT_EQ(keys_of(cluster.records("guarded", 1)[0]), (std::vector<std::string>{"j1", "j3"}));
}

bool is_retryable(const DeliveryOutcome& o) {
  return std::holds_alternative<Retryable>(o);
}

TEST(KafkaSinkDelivery, ARetriableCodeOnEveryTryIsRetryableWithinTheBudget) {
  MockCluster cluster;
  ASSERT_TRUE(cluster.ok());
  cluster.create_topic("busy", 1);
  auto sink = mock_sink(cluster, "busy", 1000);
  ASSERT_TRUE(sink);
  // Far more refusals than a budget of 1000 ms can use up at the sink's retry back-off of 100 ms,
  // so no try gets through.
  cluster.push_produce_errors(std::vector<rd_kafka_resp_err_t>(500, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS));
  const auto start = Clock::now();
  const DeliveryOutcome o = sink->deliver(batch_of({event_for("j")}));
  const auto took = Clock::now() - start;
  EXPECT_TRUE(is_retryable(o)) << shown(o);
  // The three extra seconds leave room for giving up and for a slow machine; the check is that the
  // sink does not retry without end.
  EXPECT_LT(took, 1000ms + 3s);
  EXPECT_FALSE(sink->connected());

  // Many refusals are left in the queue. They would hit the next delivery too if they were not
  // removed.
  cluster.clear_produce_errors();
  EXPECT_EQ(shown(sink->deliver(batch_of({event_for("j")}))), "delivered");
}

TEST(KafkaSinkDelivery, BrokersDownAreRetryableWithinTheBudget) {
  MockCluster cluster;
  ASSERT_TRUE(cluster.ok());
  cluster.create_topic("down", 1);
  auto sink = mock_sink(cluster, "down", 1000);
  ASSERT_TRUE(sink);
  // A first success makes the sink hold a live producer, so the first pass of the loop below fails
  // while producing.
  ASSERT_EQ(shown(sink->deliver(batch_of({event_for("j1")}))), "delivered");

  // Down while connected, then down before connecting again.
  ASSERT_EQ(rd_kafka_mock_broker_set_down(cluster.get(), -1), RD_KAFKA_RESP_ERR_NO_ERROR);
  // After the first failure the producer is gone, so the second pass has to fail while connecting.
  // Both must keep to the budget.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = Clock::now();
    const DeliveryOutcome o = sink->deliver(batch_of({event_for("j2")}));
    EXPECT_TRUE(is_retryable(o)) << shown(o);
    EXPECT_LT(Clock::now() - start, 1000ms + 3s);
    EXPECT_FALSE(sink->connected());
  }

  ASSERT_EQ(rd_kafka_mock_broker_set_up(cluster.get(), -1), RD_KAFKA_RESP_ERR_NO_ERROR);
  EXPECT_EQ(shown(sink->deliver(batch_of({event_for("j3")}))), "delivered");
  // Looks at the last record alone, which shows that the sink connected again after the brokers
  // came back.
  EXPECT_EQ(cluster.records("down", 1)[0].back().key, "j3");
}

TEST(KafkaSinkDelivery, AFailedSecondGroupLeavesTheFirstAndTheRetrySendsBoth) {
  MockCluster cluster;
  ASSERT_TRUE(cluster.ok());
  cluster.create_topic("split", 3);
  const std::string on0 = job_on(0, 3, "zero");
  const std::string on2 = job_on(2, 3, "two");
  // Batch order puts partition 2 first; partition 0's group is still produced first.
  const auto batch = batch_of({event_for(on2), event_for(on0)});
  auto sink = mock_sink(cluster, "split", 1000);
  ASSERT_TRUE(sink);

  std::vector<rd_kafka_resp_err_t> errors = {RD_KAFKA_RESP_ERR_NO_ERROR};
  // resize keeps the first entry and fills up to 500 in total: one request passes and the next 499
  // are refused. This works because the groups are sent one after the other, so the single pass
  // goes to partition 0.
  errors.resize(500, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  cluster.push_produce_errors(errors);
  const DeliveryOutcome o = sink->deliver(batch);
  EXPECT_TRUE(is_retryable(o)) << shown(o);
  auto stored = cluster.records("split", 3);
  EXPECT_EQ(keys_of(stored[0]), (std::vector<std::string>{on0}));
  EXPECT_TRUE(stored[2].empty());

  cluster.clear_produce_errors();
  EXPECT_EQ(shown(sink->deliver(batch)), "delivered");
  stored = cluster.records("split", 3);
  // The sink does not remember that partition 0 was done, so the repeated batch stores that record
  // twice and partition 2's once.
  EXPECT_EQ(keys_of(stored[0]), (std::vector<std::string>{on0, on0}));
  EXPECT_EQ(keys_of(stored[2]), (std::vector<std::string>{on2}));
}

TEST(KafkaSinkDelivery, UnusableOrSilentBrokersAreRetryable) {
  struct Case {
    std::string broker;
    std::string expected;
  };
  // An address without a port does not stop from_config; it surfaces as a retryable outcome at
  // delivery. The second row counts on nothing listening on port 1 of the local host.
  const std::vector<Case> cases = {
      {"127.0.0.1", "retryable: kafka brokers unreachable"},  // no port
      {"127.0.0.1:1", "retryable: kafka brokers unreachable"},
  };
  for (const auto& c : cases) {
    auto sink = KafkaSink::from_config(sink_config({c.broker}, "t", 3000), "/tarvok");
    ASSERT_TRUE(sink) << sink.error();
    const auto start = Clock::now();
    EXPECT_EQ(shown((*sink)->deliver(batch_of({event_for("j")}))), c.expected) << c.broker;
    // A refused connection must also be reported within the sink's timeout of 3000 ms, with two
    // seconds to spare for the machine.
    EXPECT_LT(Clock::now() - start, 3000ms + 2s);
  }
}

TEST(KafkaSinkDelivery, TlsToAPlaintextBrokerIsRetryable) {
  MockCluster cluster;
  ASSERT_TRUE(cluster.ok());
  cluster.create_topic("tls", 1);
  testing::TestCa ca;
  ASSERT_TRUE(ca.ok());
  KafkaSinkConfig config = sink_config({cluster.bootstraps()}, "tls", 2000);
  config.tls = true;
  config.ca_file = ca.ca_pem_path();
  auto sink = KafkaSink::from_config(config, "/tarvok");
  ASSERT_TRUE(sink) << sink.error();
  // The broker does not answer the client's TLS greeting with TLS, so no connection forms. The
  // sink must call this retryable and must not fall back to plaintext, which the empty topic below
  // confirms.
  const DeliveryOutcome o = (*sink)->deliver(batch_of({event_for("j")}));
  EXPECT_TRUE(is_retryable(o)) << shown(o);
  EXPECT_TRUE(cluster.records("tls", 1)[0].empty());
}

// A loopback TLS listener that counts the handshakes clients complete with it: a client that does
// not trust its certificate aborts the handshake.
class TlsHandshakeCounter {
 public:
  // Each failed step records a failure and returns with port_ still 0, which the test checks. The
  // address leaves the port at 0, so the system picks a free one and getsockname reads it back.
  // Ignoring SIGPIPE affects the whole process and is not undone.
  TlsHandshakeCounter(const std::string& cert, const std::string& key) {
    // The server writes to clients that may already have hung up on it.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "TLS server context";
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "TLS server socket";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because serve reads ctx_ and fd_ without a lock and they must be complete by
    // then.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsHandshakeCounter() {
    // Stop, join, then free: serve uses the socket and the context until it returns, so neither
    // may go before the thread has ended.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  int completed() const { return completed_; }
  int attempted() const { return attempted_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout of 50 ms bounds how long an idle loop takes to notice stop_; a blocking accept
      // could hold up the destructor's join for good.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      // A client that connects and stays silent would otherwise block SSL_accept, and with it the
      // join. The limit is two seconds for each receive.
      timeval limit{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      // Counted before the handshake, so a client that connects and then refuses the certificate
      // is still seen.
      ++attempted_;
      // With TLS 1.3 the server's accept ends only after the client's Finished, which a client
      // that refused the certificate never sends.
      if (SSL_accept(ssl) == 1) ++completed_;
      // SSL_set_fd does not hand over the descriptor, so freeing the SSL object leaves the socket
      // open and it is closed separately.
      SSL_free(ssl);
      ::close(client);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // The flag and the two counters are shared between the test thread and serve without a lock, so
  // they are atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> completed_{0};
  std::atomic<int> attempted_{0};
  std::thread thread_;
};

TEST(KafkaSinkDelivery, TlsTrustsOnlyTheConfiguredRoots) {
  testing::TestCa ca;
  ASSERT_TRUE(ca.ok());
  TlsHandshakeCounter server(ca.server_cert_path(), ca.server_key_path());
  // Port 0 means that the constructor gave up, and the rest of the test would have nothing to
  // connect to.
  ASSERT_NE(server.port(), 0);
  // OpenSSL's default verify paths would trust the test CA through this variable.
  ScopedEnv cert_file("SSL_CERT_FILE", ca.ca_pem_path().c_str());

  struct Case {
    std::optional<std::string> ca_file;
    bool handshakes;
  };
  // Without a CA file the sink must refuse the listener's certificate, even though SSL_CERT_FILE
  // names the CA that signed it. With that CA configured, the handshake must complete.
  const std::vector<Case> cases = {{std::nullopt, false}, {ca.ca_pem_path(), true}};
  for (const auto& c : cases) {
    // The counter runs on across the cases, so each one compares with its own starting value.
    const int before = server.completed();
    KafkaSinkConfig config = sink_config({fmt::format("127.0.0.1:{}", server.port())}, "t", 1500);
    config.tls = true;
    config.ca_file = c.ca_file;
    auto sink = KafkaSink::from_config(config, "/tarvok");
    ASSERT_TRUE(sink) << sink.error();
    const DeliveryOutcome o = (*sink)->deliver(batch_of({event_for("j")}));
    EXPECT_TRUE(is_retryable(o)) << shown(o);  // the listener speaks no Kafka
    // Shows that the client did reach the listener, so in the first case no completed handshake
    // means a refusal and not a missing connection.
    EXPECT_GT(server.attempted(), 0);
    EXPECT_EQ(server.completed() > before, c.handshakes) << (c.ca_file ? "with the test CA" : "built-in roots");
  }
}

// Holds the hub's first batch (a plug event) until the test has queued the events that must
// travel together in the next one; later batches go to the real sink.
class PluggedSink final : public EventSink {
 public:
  // Owned by the test and reached through a plain pointer, so it must outlive the sink. entered
  // goes from the sink to the test, released the other way.
  struct Plug {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  PluggedSink(std::unique_ptr<EventSink> real, Plug* plug) : real_(std::move(real)), plug_(plug) {}
  DeliveryOutcome deliver(std::span<const SharedEvent> batch) override {
    if (!plugged_) return real_->deliver(batch);
    // Read and cleared without the lock, so deliver must not run on two threads at once. From the
    // second batch on, calls go straight to the real sink.
    plugged_ = false;
    std::unique_lock lock(plug_->mu);
    plug_->entered = true;
    plug_->cv.notify_all();
    plug_->cv.wait(lock, [&] { return plug_->released; });
    // The plug event counts as delivered in the hub's figures but does not reach the real sink, so
    // it is absent from the topic.
    return Delivered{};
  }

 private:
  std::unique_ptr<EventSink> real_;
  Plug* plug_;
  bool plugged_ = true;
};

TEST(KafkaSinkDelivery, TheHubRetriesABatchWhoseSecondGroupFailed) {
  MockCluster cluster;
  ASSERT_TRUE(cluster.ok());
  cluster.create_topic("hubbed", 3);
  const std::string on0 = job_on(0, 3, "zero");
  const std::string on2 = job_on(2, 3, "two");
  // fmt turns doubled braces into single ones; the one {} takes the broker address. max_batch 2
  // lets the two events travel together, and timeout_ms 800 limits how long the refused first
  // attempt lasts.
  auto config = parse_events_config(
      fmt::format(R"({{"sinks":[{{"kind":"kafka","name":"k","brokers":["{}"],"topic":"hubbed","timeout_ms":800,)"
                  R"("delivery":{{"max_batch":2,"max_attempts":3}}}}]}})",
                  cluster.bootstraps()));
  ASSERT_TRUE(config) << config.error().display();
  // The first attempt's second group stays refused until the budget ends; the retry goes through.
  std::vector<rd_kafka_resp_err_t> errors = {RD_KAFKA_RESP_ERR_NO_ERROR};
  // One request passes and the next 399 are refused, more than the first attempt can use up in its
  // 800 ms.
  errors.resize(400, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  cluster.push_produce_errors(errors);
  std::atomic<int> retries{0};
  // Declared before hub, as retries and cluster are, and so destroyed after it. The hooks and the
  // sink inside the hub refer to these objects.
  PluggedSink::Plug plug;
  HubHooks hooks;
  hooks.build_sink = [&](const SinkConfig& sink,
                         std::string_view source) -> std::expected<std::unique_ptr<EventSink>, EventsConfigError> {
    // Builds the sink that the configuration asks for and wraps it, so the hub's retry runs
    // against the real Kafka code. A build error is passed on unchanged.
    auto real = build_event_sink(sink, source);
    if (!real) return std::unexpected(real.error());
    return std::make_unique<PluggedSink>(std::move(*real), &plug);
  };
  // The hub calls this between two attempts. Clearing the refusals at that moment makes the first
  // attempt fail and the second succeed without relying on timing, and the zero lets the retry
  // follow at once.
  hooks.backoff = [&](std::uint64_t) -> std::uint64_t {
    cluster.clear_produce_errors();
    ++retries;
    return 0;
  };
  auto hub = EventHub::start(std::move(*config), std::move(hooks));
  ASSERT_TRUE(hub) << hub.error().display();
  (*hub)->publish(event_for("plug"));
  {
    std::unique_lock lock(plug.mu);
    // The plug must be in delivery before the next two events are published. Otherwise one of them
    // could share its batch and skip the real sink.
    plug.cv.wait(lock, [&] { return plug.entered; });
  }
  (*hub)->publish(event_for(on2));
  (*hub)->publish(event_for(on0));
  {
    std::lock_guard lock(plug.mu);
    plug.released = true;
  }
  plug.cv.notify_all();
  // Three deliveries are awaited, the plug and the two records, before shutdown, so its deadline
  // of 5 seconds has no retry to cut short.
  const auto until = Clock::now() + 20s;
  while ((*hub)->sink_stats().front().stats.delivered < 3 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  (*hub)->shutdown(5s);
  EXPECT_EQ((*hub)->sink_stats().front().stats.delivered, 3U);
  // One back-off means two attempts, although max_attempts 3 would allow a third.
  EXPECT_EQ(retries, 1);
  auto stored = cluster.records("hubbed", 3);
  // Partition 0's record went out on both attempts: delivery is at least once.
  EXPECT_EQ(keys_of(stored[0]), (std::vector<std::string>{on0, on0}));
  EXPECT_EQ(keys_of(stored[2]), (std::vector<std::string>{on2}));
}

}  // namespace
}  // namespace tarvok::events

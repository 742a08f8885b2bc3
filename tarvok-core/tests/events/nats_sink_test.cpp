#include "events/sink/nats.hpp"

#include <nats/nats.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/pg_test_schema.hpp"
#include "support/server_process.hpp"
#include "support/sink_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "util/random.hpp"

namespace tarvok::events {
namespace {

using testing::outcome_text;
using testing::ScopedEnv;
using namespace std::chrono_literals;

constexpr const char* kUrlVariable = "TARVOK_TEST_NATS_SINK_URL";
constexpr const char* kCredsVariable = "TARVOK_TEST_NATS_SINK_CREDS";

std::string nats_test_url() {
  const char* url = std::getenv("TARVOK_TEST_NATS_URL");
  return url != nullptr && *url != '\0' ? url : "nats://127.0.0.1:4222";
}

std::string unique_token() {
  return fmt::format("t{:016x}", os_random_u64());
}

NatsSinkConfig nats_config(std::string subject, NatsMode mode, std::uint64_t timeout_ms = 5000) {
  NatsSinkConfig c;
  c.name = "nats";
  c.url_env = kUrlVariable;
  c.subject = std::move(subject);
  c.mode = mode;
  c.timeout_ms = timeout_ms;
  return c;
}

std::expected<std::unique_ptr<NatsSink>, EventsConfigError> make_sink(const NatsSinkConfig& config,
                                                                      const std::string& url,
                                                                      NatsReconnectPolicy reconnect = {}) {
  ScopedEnv env(kUrlVariable, url);
  return NatsSink::from_config(config, "/tests", reconnect);
}

std::unique_ptr<NatsSink> build(const NatsSinkConfig& config, const std::string& url,
                                NatsReconnectPolicy reconnect = {}) {
  auto sink = make_sink(config, url, reconnect);
  EXPECT_TRUE(sink) << sink.error().display();
  return sink ? std::move(*sink) : nullptr;
}

SharedEvent event_on(std::string queue, std::string job = "job-1") {
  auto e = job_event(JobEventType::Completed, std::move(job), std::move(queue), "task", std::nullopt);
  e.attempt = 1;
  e.epoch = 42;
  return std::make_shared<const JobEvent>(std::move(e));
}

// A plain client of the test's own, to watch subjects and manage streams.
class Observer {
 public:
  explicit Observer(const std::string& url) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    const char* servers[] = {url.c_str()};
    natsOptions_SetServers(opts, servers, 1);
    natsOptions_SetTimeout(opts, 2000);
    status_ = natsConnection_Connect(&conn_, opts);
    natsOptions_Destroy(opts);
    if (status_ == NATS_OK) status_ = natsConnection_JetStream(&js_, conn_, nullptr);
  }
  ~Observer() {
    for (auto& s : streams_) js_DeleteStream(js_, s.c_str(), nullptr, nullptr);
    for (auto* sub : subs_) natsSubscription_Destroy(sub);
    if (js_) jsCtx_Destroy(js_);
    if (conn_) natsConnection_Destroy(conn_);
  }
  bool ok() const { return status_ == NATS_OK; }
  std::string error() const { return natsStatus_GetText(status_); }

  natsSubscription* subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    EXPECT_EQ(natsConnection_SubscribeSync(&sub, conn_, subject.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(conn_), NATS_OK);
    subs_.push_back(sub);
    return sub;
  }
  // A stream of its own taking `subject`, deleted with the observer.
  void add_stream(const std::string& name, const std::string& subject) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    const char* subjects[] = {subject.c_str()};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_MemoryStorage;
    jsStreamInfo* info = nullptr;
    ASSERT_EQ(js_AddStream(&info, js_, &cfg, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(info);
    streams_.push_back(name);
  }
  std::uint64_t stream_messages(const std::string& name) {
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, js_, name.c_str(), nullptr, nullptr) != NATS_OK) return 0;
    const std::uint64_t n = info->State.Msgs;
    jsStreamInfo_Destroy(info);
    return n;
  }

 private:
  natsStatus status_ = NATS_ERR;
  natsConnection* conn_ = nullptr;
  jsCtx* js_ = nullptr;
  std::vector<natsSubscription*> subs_;
  std::vector<std::string> streams_;
};

#define TARVOK_NATS_OBSERVER(var)                                                               \
  Observer var(nats_test_url());                                                                \
  if (!var.ok()) {                                                                              \
    const std::string why = "NATS is not reachable at " + nats_test_url() + ": " + var.error(); \
    if (::tarvok::testing::running_under_ci()) FAIL() << why;                                   \
    GTEST_SKIP() << why;                                                                        \
  }

struct Received {
  std::string subject, content_type, msg_id, payload;
};

// Every message that arrives on `sub` within `wait` of the previous one.
std::vector<Received> drain(natsSubscription* sub, std::chrono::milliseconds wait = 300ms) {
  std::vector<Received> out;
  natsMsg* msg = nullptr;
  while (natsSubscription_NextMsg(&msg, sub, wait.count()) == NATS_OK) {
    Received r;
    r.subject = natsMsg_GetSubject(msg);
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg, "content-type", &value) == NATS_OK) r.content_type = value;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &value) == NATS_OK) r.msg_id = value;
    r.payload.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    out.push_back(std::move(r));
    natsMsg_Destroy(msg);
  }
  return out;
}

// ---- construction ------------------------------------------------------------------------------

TEST(NatsSink, ConstructionChecksTheVariablesSubjectAndRootsInOrder) {
  struct Case {
    const char* url;    // nullptr: unset
    const char* creds;  // nullptr: no credentials_env
    std::string subject;
    std::optional<std::string> ca_file;
    std::string error;  // empty: built
  };
  const std::string unset_creds = "TARVOK_TEST_NATS_SINK_NO_CREDS";
  const std::vector<Case> cases = {
      {nullptr, nullptr, "s", {}, "url_env names 'TARVOK_TEST_NATS_SINK_URL', which is unset or empty"},
      {"  \t", nullptr, "s", {}, "url_env names 'TARVOK_TEST_NATS_SINK_URL', which is unset or empty"},
      {"nats://a:4222,", nullptr, "s", {}, "url is not a usable NATS server URL or comma-separated list"},
      {"http://a:4222", nullptr, "s", {}, "url is not a usable NATS server URL or comma-separated list"},
      {"nats://a:99999", nullptr, "s", {}, "url is not a usable NATS server URL or comma-separated list"},
      {"a b", nullptr, "s", {}, "url is not a usable NATS server URL or comma-separated list"},
      {"a:4222", "", "s", {}, "credentials_env names 'TARVOK_TEST_NATS_SINK_CREDS', which is unset or empty"},
      {"a:4222", "not a creds file", "s", {}, "credentials are not a valid .creds file"},
      {"a:4222",
       nullptr,
       "s.{Queue}",
       {},
       "subject names unknown field '{Queue}'; use {namespace}, {queue}, {task} or {type}"},
      {"a:4222", nullptr, "s", "/nonexistent/ca.pem", "ca_file '/nonexistent/ca.pem': "},
      {"a:4222", nullptr, "s.{queue}", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "(unset)");
    auto config = nats_config(c.subject, NatsMode::Core);
    config.ca_file = c.ca_file;
    std::optional<ScopedEnv> creds;
    if (c.creds) {
      config.credentials_env = kCredsVariable;
      creds.emplace(kCredsVariable, c.creds);
    }
    std::expected<std::unique_ptr<NatsSink>, EventsConfigError> sink =
        c.url ? make_sink(config, c.url) : NatsSink::from_config(config, "/tests");
    if (c.error.empty()) {
      EXPECT_TRUE(sink) << sink.error().display();
      continue;
    }
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error().kind, EventsConfigError::Kind::Setup);
    EXPECT_EQ(sink.error().sink, "nats");
    EXPECT_TRUE(sink.error().message.starts_with(c.error)) << sink.error().message;
  }
  auto config = nats_config("s", NatsMode::Core);
  config.credentials_env = unset_creds;
  auto sink = make_sink(config, "a:4222");
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().message, "credentials_env names 'TARVOK_TEST_NATS_SINK_NO_CREDS', which is unset or empty");
}

TEST(NatsSink, ServerListsSplitAtCommasAndTakeBareHosts) {
  const struct {
    std::string value;
    std::optional<std::vector<std::string>> servers;
  } cases[] = {
      {" nats://a:4222 ,  tls://b ", std::vector<std::string>{"nats://a:4222", "tls://b"}},
      {"ws://u:p@h:80/x,wss://h", std::vector<std::string>{"ws://u:p@h:80/x", "wss://h"}},
      {"127.0.0.1:4222", std::vector<std::string>{"127.0.0.1:4222"}},
      {"[::1]:4222,host", std::vector<std::string>{"[::1]:4222", "host"}},
      {"a,,b", std::nullopt},
      {",a", std::nullopt},
      {"nats://", std::nullopt},
      {"host:", std::nullopt},
      {"mqtt://h:1883", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nats_servers(c.value), c.servers) << c.value;
}

TEST(NatsSink, MessagesCarryTheContentTypeAndTheEventIdAsHeaders) {
  const auto event = event_on("mail");
  const NatsMessage message = build_nats_message(*event, "/src", false);
  EXPECT_EQ(message.headers,
            (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/cloudevents+json"},
                                                              {"Nats-Msg-Id", "job-1:1:42:job.completed"}}));
  EXPECT_EQ(message.payload, encode_cloud_event_json(*event, "/src", false));
}

TEST(NatsSink, EveryClientFailureMapsToItsKindAndOutcome) {
  const struct {
    NatsStage stage;
    int status;
    int code;
    std::string outcome;
  } cases[] = {
      {NatsStage::Connect, NATS_NO_SERVER, 0, "Retryable: nats unreachable: IO error"},
      {NatsStage::Connect, NATS_TIMEOUT, 0, "Retryable: nats unreachable: timed out"},
      {NatsStage::Connect, NATS_NOT_PERMITTED, 0, "Rejected: nats refused to connect: authorization violation"},
      {NatsStage::Connect, NATS_CONNECTION_AUTH_FAILED, 0,
       "Rejected: nats refused to connect: authorization violation"},
      {NatsStage::Connect, NATS_SSL_ERROR, 0, "Rejected: nats refused to connect: TLS error"},
      {NatsStage::Connect, NATS_SECURE_CONNECTION_REQUIRED, 0, "Rejected: nats refused to connect: TLS error"},
      {NatsStage::Connect, NATS_INVALID_ARG, 0,
       "Rejected: nats refused to connect: failed to parse server or server list"},
      {NatsStage::Publish, NATS_MAX_PAYLOAD, 0, "Rejected: nats refused the message: max payload size exceeded"},
      {NatsStage::Publish, NATS_INVALID_SUBJECT, 0, "Rejected: nats refused the message: invalid subject"},
      {NatsStage::Publish, NATS_CONNECTION_CLOSED, 0, "Retryable: nats publish failed: failed to send message"},
      {NatsStage::JetStreamAck, NATS_NO_RESPONDERS, 0,
       "Rejected: jetstream refused the message: no stream found for given subject"},
      {NatsStage::JetStreamAck, NATS_ERR, JSStreamNotFoundErr,
       "Rejected: jetstream refused the message: no stream found for given subject"},
      {NatsStage::JetStreamAck, NATS_ERR, JSStreamWrongLastMsgIDErr,
       "Rejected: jetstream refused the message: wrong last message id"},
      {NatsStage::JetStreamAck, NATS_ERR, JSStreamWrongLastSequenceErr,
       "Rejected: jetstream refused the message: wrong last sequence"},
      {NatsStage::JetStreamAck, NATS_TIMEOUT, 0,
       "Retryable: jetstream publish failed: timed out: didn't receive ack in time"},
      {NatsStage::JetStreamSend, NATS_TIMEOUT, 0, "Retryable: jetstream publish failed: max ack pending reached"},
      {NatsStage::JetStreamSend, NATS_CONNECTION_CLOSED, 0, "Retryable: jetstream publish failed: broken pipe"},
      {NatsStage::JetStreamSend, NATS_MAX_PAYLOAD, 0,
       "Rejected: jetstream refused the message: max payload size exceeded"},
      {NatsStage::JetStreamSend, NATS_INVALID_SUBJECT, 0, "Rejected: jetstream refused the message: publish failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(nats_failure_outcome(c.stage, c.status, c.code)), c.outcome) << c.status << "/" << c.code;
  }
}

// ---- credentials -------------------------------------------------------------------------------

constexpr unsigned kUserKey = 20 << 3, kAccountKey = 0;

// The test's own NKey seed encoding (base32 of the seed marker and key type, the seed and a
// CRC-16/XMODEM), independent of the sink's reader.
std::string encode_seed(const std::string& seed, unsigned key_type = kUserKey) {
  std::string raw;
  raw.push_back(static_cast<char>((18u << 3) | (key_type >> 5)));
  raw.push_back(static_cast<char>((key_type & 31u) << 3));
  raw += seed;
  std::uint16_t crc = 0;
  for (unsigned char byte : raw) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool top = ((crc >> 15) & 1) != (((byte >> bit) & 1) != 0);
      crc = static_cast<std::uint16_t>(crc << 1);
      if (top) crc ^= 0x1021;
    }
  }
  raw.push_back(static_cast<char>(crc & 0xff));
  raw.push_back(static_cast<char>(crc >> 8));
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::size_t bits = 0;
  std::uint32_t buffer = 0;
  for (unsigned char byte : raw) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string creds_text(const std::string& jwt, const std::string& seed) {
  return fmt::format(
      "-----BEGIN NATS USER JWT-----\n{}\n------END NATS USER JWT------\n\n"
      "************************* IMPORTANT *************************\n"
      "NKEY Seed printed below can be used to sign and prove identity.\n\n"
      "-----BEGIN USER NKEY SEED-----\n{}\n------END USER NKEY SEED------\n",
      jwt, seed);
}

TEST(NatsSink, CredentialsFromMemorySignTheNonceSoTheKeyVerifiesIt) {
  testing::TempDir dir;
  const std::string key = dir.file("key.pem"), pub = dir.file("pub.pem"), der = dir.file("key.der");
  ASSERT_EQ(std::system(fmt::format("openssl genpkey -algorithm ed25519 -out {} 2>/dev/null && "
                                    "openssl pkey -in {} -pubout -out {} && openssl pkey -in {} -outform DER -out {}",
                                    key, key, pub, key, der)
                            .c_str()),
            0);
  const std::string pkcs8 = testing::read_text_file(der);
  ASSERT_GE(pkcs8.size(), 32u);
  const std::string seed = pkcs8.substr(pkcs8.size() - 32);  // PKCS#8 ends with the 32-byte seed
  const std::string encoded = encode_seed(seed);

  auto creds = NatsCredentials::parse(creds_text("eyJ0eXAiOiJKV1QifQ.e30.sig", encoded));
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->jwt(), "eyJ0eXAiOiJKV1QifQ.e30.sig");
  const std::string nonce = "PXoWU7zWAMt75FY";
  auto signature = creds->sign(nonce);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 64u);
  testing::write_text_file(dir.file("nonce"), nonce);
  testing::write_text_file(dir.file("sig"), *signature);
  EXPECT_EQ(std::system(fmt::format("openssl pkeyutl -verify -pubin -inkey {} -rawin -in {} -sigfile {} >/dev/null",
                                    pub, dir.file("nonce"), dir.file("sig"))
                            .c_str()),
            0);

  std::string flipped = encoded;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      creds_text("jwt", flipped),                                             // checksum no longer matches
      creds_text("jwt", encoded.substr(0, encoded.size() - 1)),               // truncated
      creds_text("jwt", encode_seed(seed, kAccountKey)),                      // an account seed, not a user's
      "-----BEGIN NATS USER JWT-----\njwt\n------END NATS USER JWT------\n",  // no seed block
      "just some text",
  };
  for (const auto& text : cases) EXPECT_FALSE(NatsCredentials::parse(text)) << text;
}

// ---- the shared server -------------------------------------------------------------------------

TEST(NatsSink, CorePublishesEveryEventWithBothHeadersAndTheSameIdWhenSentAgain) {
  TARVOK_NATS_OBSERVER(observer);
  const std::string token = unique_token();
  natsSubscription* sub = observer.subscribe(token + ".>");
  auto sink = build(nats_config(token + ".{queue}.{type}", NatsMode::Core), nats_test_url());
  ASSERT_TRUE(sink);
  const std::vector<SharedEvent> batch = {event_on("mail", "a"), event_on("sms.v2", "b")};
  EXPECT_EQ(outcome_text(sink->deliver(batch)), "Delivered");
  EXPECT_EQ(outcome_text(sink->deliver(std::span(batch).first(1))), "Delivered");
  const auto got = drain(sub);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].subject, token + ".mail.job.completed");
  EXPECT_EQ(got[1].subject, token + ".sms_v2.job.completed");
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].content_type, "application/cloudevents+json");
    EXPECT_EQ(got[i].payload, encode_cloud_event_json(*batch[i % 2], "/tests", false));
  }
  EXPECT_EQ(got[0].msg_id, "a:1:42:job.completed");
  EXPECT_EQ(got[2].msg_id, got[0].msg_id);
}

TEST(NatsSink, AnOversizedCoreMessageIsRefusedAfterTheEarlierOnesWentOut) {
  TARVOK_NATS_OBSERVER(observer);
  const std::string token = unique_token();
  natsSubscription* sub = observer.subscribe(token + ".>");
  auto sink = build(nats_config(token + ".{queue}", NatsMode::Core), nats_test_url());
  ASSERT_TRUE(sink);
  JobEvent big = *event_on("big");
  big.error = std::string(8 * 1024 * 1024, 'x');  // beyond any default maximum payload
  const std::vector<SharedEvent> batch = {event_on("first"), std::make_shared<const JobEvent>(big), event_on("after")};
  EXPECT_EQ(outcome_text(sink->deliver(batch)), "Rejected: nats refused the message: max payload size exceeded");
  EXPECT_EQ(outcome_text(sink->deliver(std::span(batch).last(1))), "Delivered");
  const auto got = drain(sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subject, token + ".first");
  EXPECT_EQ(got[1].subject, token + ".after");
}

TEST(NatsSink, JetStreamStoresARepeatedEventOnceAndRefusesSubjectsNoStreamTakes) {
  TARVOK_NATS_OBSERVER(observer);
  const std::string token = unique_token();
  const std::string stream = "TARVOK_TEST_" + token;
  observer.add_stream(stream, token + ".stored.>");
  natsSubscription* sub = observer.subscribe(token + ".>");
  auto stored = build(nats_config(token + ".stored.{queue}", NatsMode::JetStream), nats_test_url());
  ASSERT_TRUE(stored);
  const std::vector<SharedEvent> batch = {event_on("a", "j1"), event_on("b", "j2"), event_on("a", "j1")};
  EXPECT_EQ(outcome_text(stored->deliver(batch)), "Delivered");
  EXPECT_EQ(outcome_text(stored->deliver(std::span(batch).first(1))), "Delivered");
  EXPECT_EQ(observer.stream_messages(stream), 2u);  // j1 once, j2 once
  const auto got = drain(sub);
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) EXPECT_EQ(r.content_type, "application/cloudevents+json");
  EXPECT_EQ(got[0].msg_id, "j1:1:42:job.completed");
  EXPECT_EQ(got[3].msg_id, got[0].msg_id);

  // A subject nobody listens on: the observer's subscription would count as a responder.
  auto unbound = build(nats_config(unique_token() + ".{queue}", NatsMode::JetStream), nats_test_url());
  ASSERT_TRUE(unbound);
  EXPECT_EQ(outcome_text(unbound->deliver(std::span(batch).first(2))),
            "Rejected: jetstream refused the message: no stream found for given subject");
  EXPECT_EQ(outcome_text(unbound->deliver({})), "Delivered");
}

TEST(NatsSink, ASubjectNoStreamTakesIsRefusedPromptlyAndLoggedOnceNamingTheSubject) {
  TARVOK_NATS_OBSERVER(observer);
  testing::CapturedLog* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  (void)log->take();
  const std::string token = unique_token();
  // (case, whether a plain subscriber takes the messages, which JetStream then never acknowledges)
  for (const bool subscribed : {false, true}) {
    SCOPED_TRACE(subscribed ? "a plain subscriber listens" : "nobody listens");
    const std::string subject = fmt::format("{}.{}", token, subscribed ? "heard" : "unheard");
    if (subscribed) observer.subscribe(subject);
    auto sink = build(nats_config(subject, NatsMode::JetStream, 20000), nats_test_url());
    ASSERT_TRUE(sink);
    for (int round = 0; round < 2; ++round) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(outcome_text(sink->deliver(std::vector<SharedEvent>{event_on("a")})),
                "Rejected: jetstream refused the message: no stream found for given subject");
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // well inside the 20 s ack time-out
    }
    std::vector<std::string> errors;
    for (const auto& [level, line] : log->take()) {
      if (level == LogLevel::Error && line.starts_with("tarvok_core::events::sink::nats: ")) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("events sink 'nats': no JetStream stream takes subject '" + subject + "'"),
              std::string::npos)
        << errors[0];
  }
}

TEST(NatsSink, NothingListeningIsAnUnreachableServer) {
  const std::uint16_t port = testing::free_loopback_port();
  for (NatsMode mode : {NatsMode::Core, NatsMode::JetStream}) {
    auto sink = build(nats_config("s", mode), fmt::format("nats://127.0.0.1:{}", port));
    ASSERT_TRUE(sink);
    EXPECT_EQ(outcome_text(sink->deliver(testing::started_events(1))), "Retryable: nats unreachable: IO error");
  }
}

// ---- servers of the test's own -----------------------------------------------------------------

constexpr const char* kNatsServer = "/usr/sbin/nats-server";

std::unique_ptr<testing::ServerProcess> start_nats(std::uint16_t port, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {kNatsServer, "-a", "127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<testing::ServerProcess>(std::move(argv), port);
}

#define TARVOK_OWN_NATS(var, port, ...)                   \
  auto var = start_nats(port __VA_OPT__(, ) __VA_ARGS__); \
  if (!var->ok()) GTEST_SKIP() << "nats-server did not start on " << port

// The body of GET `path` on 127.0.0.1:`port`.
std::string http_get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", path);
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

TEST(NatsSink, AWrongPasswordIsAnAuthorizationViolation) {
  const std::uint16_t port = testing::free_loopback_port();
  TARVOK_OWN_NATS(server, port, std::vector<std::string>{"--user", "events", "--pass", "right"});
  auto wrong = build(nats_config("s", NatsMode::Core), fmt::format("nats://events:wrong@127.0.0.1:{}", port));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(outcome_text(wrong->deliver(testing::started_events(1))),
            "Rejected: nats refused to connect: authorization violation");
  auto right = build(nats_config("s", NatsMode::Core), fmt::format("nats://events:right@127.0.0.1:{}", port));
  ASSERT_TRUE(right);
  EXPECT_EQ(outcome_text(right->deliver(testing::started_events(1))), "Delivered");
}

TEST(NatsSink, TlsTrustsTheConfiguredCaFileAndNothingElse) {
  testing::TestCa ca;
  ASSERT_TRUE(ca.ok());
  const std::uint16_t port = testing::free_loopback_port();
  TARVOK_OWN_NATS(
      server, port,
      std::vector<std::string>{"--tls", "--tlscert", ca.server_cert_path(), "--tlskey", ca.server_key_path()});
  const std::string url = fmt::format("tls://localhost:{}", port);
  auto config = nats_config("s", NatsMode::Core);
  config.ca_file = ca.ca_pem_path();
  auto trusted = build(config, url);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(outcome_text(trusted->deliver(testing::started_events(1))), "Delivered");
  auto builtin = build(nats_config("s", NatsMode::Core), url);
  ASSERT_TRUE(builtin);
  EXPECT_EQ(outcome_text(builtin->deliver(testing::started_events(1))), "Rejected: nats refused to connect: TLS error");
}

TEST(NatsSink, AFrozenServerIsRetryableAndOneConnectionServesEveryBatch) {
  const std::uint16_t port = testing::free_loopback_port(), monitor = testing::free_loopback_port();
  TARVOK_OWN_NATS(server, port, std::vector<std::string>{"-m", std::to_string(monitor)});
  auto sink = build(nats_config("s", NatsMode::Core, 500), fmt::format("nats://127.0.0.1:{}", port));
  ASSERT_TRUE(sink);
  EXPECT_EQ(outcome_text(sink->deliver(testing::started_events(1))), "Delivered");
  EXPECT_EQ(outcome_text(sink->deliver(testing::started_events(2))), "Delivered");
  const std::string connz = http_get(monitor, "/connz");
  EXPECT_NE(connz.find("\"num_connections\": 1,"), std::string::npos) << connz;
  EXPECT_NE(connz.find("\"name\": \"tarvok-events\""), std::string::npos) << connz;

  server->pause();
  const std::string frozen = outcome_text(sink->deliver(testing::started_events(1)));
  server->resume();
  EXPECT_TRUE(frozen.starts_with("Retryable: ")) << frozen;
  // The client may still be reconnecting after the resume; on a loaded machine that takes a while.
  std::string after;
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  while (after != "Delivered" && std::chrono::steady_clock::now() < give_up) {
    after = outcome_text(sink->deliver(testing::started_events(1)));
    if (after != "Delivered") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after, "Delivered");
}

TEST(NatsSink, AClientWhoseReconnectsRanOutIsReplacedByANewConnection) {
  const std::uint16_t port = testing::free_loopback_port();
  auto server = start_nats(port);
  if (!server->ok()) GTEST_SKIP() << "nats-server did not start on " << port;
  auto sink = build(nats_config("s", NatsMode::Core, 500), fmt::format("nats://127.0.0.1:{}", port),
                    NatsReconnectPolicy{1, 20ms});
  ASSERT_TRUE(sink);
  EXPECT_EQ(outcome_text(sink->deliver(testing::started_events(1))), "Delivered");
  server->stop();
  // Once the single reconnect failed, the library closed the client for good; the sink then
  // connects afresh and finds nobody.
  std::string down;
  for (int i = 0; i < 50 && down != "Retryable: nats unreachable: IO error"; ++i) {
    down = outcome_text(sink->deliver(testing::started_events(1)));
  }
  EXPECT_EQ(down, "Retryable: nats unreachable: IO error");
  server = start_nats(port);
  ASSERT_TRUE(server->ok());
  EXPECT_EQ(outcome_text(sink->deliver(testing::started_events(1))), "Delivered");
}

}  // namespace
}  // namespace tarvok::events

/*
 * Exercises the webhook sink against a small HTTP server in the same process. A test builds a sink
 * from a config, delivers a batch, then compares the outcome, rendered as text, with the requests
 * the server recorded. That request count also proves when nothing was sent. Building and
 * delivering refuse different things: a bad config fails in from_config, while the address a host
 * name resolves to is checked on connecting. Further tests cover signing, batching, proxies, TLS
 * roots and the rules for header values and loopback hosts.
 */
#include "events/sink/http.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "support/sink_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tarvok::events {
namespace {

using testing::HttpTestServer;
using testing::outcome_text;
using testing::ScopedEnv;

using testing::started_events;

HttpSinkConfig config_for(std::string url, std::vector<std::string> allow = {"127.0.0.1"}, bool loopback = true) {
  HttpSinkConfig c;
  c.name = "hook";
  c.url = std::move(url);
  c.allow = std::move(allow);
  c.allow_loopback = loopback;
  c.timeout_ms = 5000;
  return c;
}

std::string local_url(const HttpTestServer& server, std::string_view path = "/hook") {
  return fmt::format("http://127.0.0.1:{}{}", server.port(), path);
}

// A helper that returns a value cannot use ASSERT, so it records the failure and returns null.
// Callers must check the pointer before using it.
std::unique_ptr<HttpSink> build(const HttpSinkConfig& config) {
  auto sink = HttpSink::from_config(config, "/tests");
  EXPECT_TRUE(sink) << sink.error().display();
  return sink ? std::move(*sink) : nullptr;
}

// The HMAC-SHA256 of the openssl command-line tool, as an oracle independent of the sink's code.
std::string openssl_hmac(const std::string& key, const std::string& input) {
  testing::TempDir dir;
  // The input goes through a file, so a JSON body needs no shell quoting. The key does go on the
  // command line in single quotes, so it must not contain one.
  testing::write_text_file(dir.file("input"), input);
  const std::string out = dir.file("out");
  const int rc = std::system(
      fmt::format("openssl dgst -sha256 -hmac '{}' -r {} > {} 2>/dev/null", key, dir.file("input"), out).c_str());
  EXPECT_EQ(rc, 0);
  // With -r the digest comes first on the line, followed by the file name. SHA-256 gives 32 bytes,
  // hence 64 hex digits.
  return testing::read_text_file(out).substr(0, 64);
}

TEST(HttpSink, SendsOneEventAsStructuredCloudEventWithNothingElse) {
  HttpTestServer server;
  auto sink = build(config_for(local_url(server, "/hook?x=1")));
  ASSERT_TRUE(sink);
  auto batch = started_events(1);
  EXPECT_EQ(outcome_text(sink->deliver(batch)), "Delivered");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.request_line, "POST /hook?x=1 HTTP/1.1");
  // Comparing the full list, in order, means that a header added by the HTTP library would fail
  // the test too.
  EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Host", "Accept", "content-type", "Content-Length"}));
  EXPECT_EQ(r.header("Host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(r.header("Accept"), "*/*");
  EXPECT_EQ(r.header("content-type"), "application/cloudevents+json");
  // The body must be exactly the encoder's output, with the payload left out because the config
  // did not ask for it.
  EXPECT_EQ(r.body, encode_cloud_event_json(*batch[0], "/tests", false));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST(HttpSink, SignsAndAuthorisesWhenConfigured) {
  HttpTestServer server;
  // The variables must be set before the sink is built, since from_config is what reads and checks
  // them.
  ScopedEnv token("TARVOK_TEST_WEBHOOK_TOKEN", "tok-123");
  ScopedEnv secret("TARVOK_TEST_WEBHOOK_SECRET", "s3cret");
  auto config = config_for(local_url(server));
  config.bearer_token_env = "TARVOK_TEST_WEBHOOK_TOKEN";
  config.hmac_secret_env = "TARVOK_TEST_WEBHOOK_SECRET";
  config.include_payload = true;
  auto sink = build(config);
  ASSERT_TRUE(sink);
  auto batch = started_events(1);
  EXPECT_EQ(outcome_text(sink->deliver(batch)), "Delivered");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.header_names(),
            (std::vector<std::string>{"Host", "Accept", "content-type", "authorization", "x-tarvok-event-timestamp",
                                      "x-tarvok-event-signature", "Content-Length"}));
  EXPECT_EQ(r.header("authorization"), "Bearer tok-123");
  const std::string timestamp = r.header("x-tarvok-event-timestamp").value_or("");
  ASSERT_FALSE(timestamp.empty());
  // The signature covers the timestamp, a dot and the body as sent, so a receiver has to verify
  // the raw bytes and not re-encoded JSON.
  EXPECT_EQ(r.header("x-tarvok-event-signature"), "v1=" + openssl_hmac("s3cret", timestamp + "." + r.body));
  EXPECT_EQ(r.body, encode_cloud_event_json(*batch[0], "/tests", true));
}

TEST(HttpSink, BatchedModeSendsAnArrayEvenOfOne) {
  HttpTestServer server;
  auto config = config_for(local_url(server));
  // A max_batch above 1 selects the batch format for the sink as a whole, whatever the size of a
  // given delivery. That is why a single event still arrives inside an array.
  config.delivery.max_batch = 50;
  auto sink = build(config);
  ASSERT_TRUE(sink);
  auto one = started_events(1);
  auto three = started_events(3);
  EXPECT_EQ(outcome_text(sink->deliver(one)), "Delivered");
  EXPECT_EQ(outcome_text(sink->deliver(three)), "Delivered");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("content-type"), "application/cloudevents-batch+json");
  EXPECT_EQ(requests[0].body, "[" + encode_cloud_event_json(*one[0], "/tests", false) + "]");
  std::string expected = "[";
  // Rebuilds the array by hand: events in delivery order, separated by bare commas without spaces.
  for (std::size_t i = 0; i < three.size(); ++i) {
    expected += (i ? "," : "") + encode_cloud_event_json(*three[i], "/tests", false);
  }
  EXPECT_EQ(requests[1].body, expected + "]");

  // Structured mode refuses anything but one event, without a request.
  auto single = build(config_for(local_url(server)));
  EXPECT_EQ(outcome_text(single->deliver(started_events(2))),
            "Rejected: structured mode sends one event per request, got 2");
  // Still the two batched requests, so the refusal came before any network use.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpSink, StatusDecidesTheOutcomeAndRedirectsAreNotFollowed) {
  struct Case {
    int status;
    std::string outcome;
  };
  // Success runs to the end of the 2xx range. Server errors, 408 and 429 may pass with time and
  // are retryable; redirects, other client errors and the out-of-range 600 are final.
  const std::vector<Case> cases = {
      {200, "Delivered"},           {204, "Delivered"},           {299, "Delivered"},
      {503, "Retryable: HTTP 503"}, {500, "Retryable: HTTP 500"}, {408, "Retryable: HTTP 408"},
      {429, "Retryable: HTTP 429"}, {301, "Rejected: HTTP 301"},  {302, "Rejected: HTTP 302"},
      {404, "Rejected: HTTP 404"},  {400, "Rejected: HTTP 400"},  {600, "Rejected: HTTP 600"},
  };
  HttpTestServer server;
  // One sink serves all the rows, so a refused or failed delivery must not spoil the next one.
  auto sink = build(config_for(local_url(server)));
  ASSERT_TRUE(sink);
  for (const auto& c : cases) {
    server.answer_with(c.status);
    EXPECT_EQ(outcome_text(sink->deliver(started_events(1))), c.outcome) << c.status;
  }
  EXPECT_EQ(server.requests().size(), cases.size());  // one request each: no redirect, no retry
}

TEST(HttpSink, SilentServerIsRetryableAfterTheTimeoutAndTheTextOmitsTheUrl) {
  HttpTestServer server;
  server.answer_with(0);
  auto config = config_for(local_url(server, "/secret-path?token=abc"));
  // Shorter than the helper's 5000 ms, to keep the test quick.
  config.timeout_ms = 300;
  auto sink = build(config);
  ASSERT_TRUE(sink);
  const std::string text = outcome_text(sink->deliver(started_events(1)));
  EXPECT_TRUE(text.starts_with("Retryable: ")) << text;
  // Leaving out the first letter accepts both "Timeout" and "timeout".
  EXPECT_NE(text.find("imeout"), std::string::npos) << text;
  // The path and query of a webhook URL can hold secrets, and this text may end up in logs.
  EXPECT_EQ(text.find("secret-path"), std::string::npos) << text;
  EXPECT_EQ(text.find("token=abc"), std::string::npos) << text;
}

TEST(HttpSink, ProxyVariablesChangeNothing) {
  HttpTestServer server;
  // These settings point to port 9 and not to the server, so a sink that obeyed one of them would
  // not deliver here.
  ScopedEnv a("http_proxy", "http://127.0.0.1:9");
  ScopedEnv b("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv c("ALL_PROXY", "http://127.0.0.1:9");
  ScopedEnv d("all_proxy", "http://127.0.0.1:9");
  auto sink = build(config_for(local_url(server)));
  ASSERT_TRUE(sink);
  EXPECT_EQ(outcome_text(sink->deliver(started_events(1))), "Delivered");
  ASSERT_EQ(server.requests().size(), 1u);
  // A request sent through an HTTP proxy would carry the full URL on this line, not just the path.
  EXPECT_EQ(server.requests()[0].request_line, "POST /hook HTTP/1.1");
}

TEST(HttpSink, LocalhostNeedsTheOptInAndIsCheckedAtEveryConnection) {
  HttpTestServer server;
  const std::string http_url = fmt::format("http://localhost:{}/hook", server.port());
  auto with_opt_in = build(config_for(http_url, {"localhost"}, true));
  ASSERT_TRUE(with_opt_in);
  EXPECT_EQ(outcome_text(with_opt_in->deliver(started_events(1))), "Delivered");
  EXPECT_EQ(server.requests().size(), 1u);

  // Calls from_config directly because the build helper would record the expected refusal as a
  // failure.
  auto refused = HttpSink::from_config(config_for(http_url, {"localhost"}, false), "/tests");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "events sink 'hook': url host 'localhost' must be reached over https; cleartext http is allowed only to a "
            "loopback host with allow_loopback");

  // Over https the host name passes the build checks without the opt-in. The refusal comes on
  // connecting, once localhost has resolved to a loopback address, and it counts as retryable.
  auto https = build(config_for(fmt::format("https://localhost:{}/hook", server.port()), {"localhost"}, false));
  ASSERT_TRUE(https);
  const std::string text = outcome_text(https->deliver(started_events(1)));
  EXPECT_TRUE(text.starts_with("Retryable: ")) << text;
  EXPECT_NE(text.find("host 'localhost' resolves to "), std::string::npos) << text;
  EXPECT_NE(text.find(", which is never a valid destination"), std::string::npos) << text;
  EXPECT_EQ(server.requests().size(), 1u);  // nothing reached the server
}

TEST(HttpSink, HttpsTrustsOnlyTheRootsItWasGiven) {
  testing::TestCa ca;
  ASSERT_TRUE(ca.ok());
  HttpTestServer server(HttpTestServer::Tls{ca.server_cert_path(), ca.server_key_path()});
  const auto config = config_for(fmt::format("https://localhost:{}/hook", server.port()), {"localhost"}, true);

  // The test CA is passed in as PEM text, which is what lets this sink accept the server's
  // certificate.
  auto trusting = HttpSink::from_config_trusting(config, "/tests", ca.ca_pem());
  ASSERT_TRUE(trusting) << trusting.error().display();
  EXPECT_EQ(outcome_text((*trusting)->deliver(started_events(1))), "Delivered");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].request_line, "POST /hook HTTP/1.1");  // HTTP/1.1 over TLS too

  // The built-in roots do not hold the test CA, and the environment cannot add it.
  ScopedEnv file("SSL_CERT_FILE", ca.ca_pem_path());
  ScopedEnv dir("SSL_CERT_DIR", ca.file(""));
  // The config is the same as before, so only the set of trusted roots can explain the different
  // outcome.
  auto builtin = build(config);
  ASSERT_TRUE(builtin);
  const std::string text = outcome_text(builtin->deliver(started_events(1)));
  EXPECT_TRUE(text.starts_with("Retryable: ")) << text;
  // The count has not moved since the first sink's delivery: the failed handshake let no request
  // through.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpSink, BuildRefusalsInOrder) {
  struct Case {
    HttpSinkConfig config;
    std::string message;
  };
  // Starts from a config with the loopback opt-in off, then lets the case change one more thing.
  auto with = [](std::string url, std::vector<std::string> allow, auto&& change) {
    auto c = config_for(std::move(url), std::move(allow), false);
    change(c);
    return c;
  };
  auto same = [](HttpSinkConfig&) {};
  // A line feed inside a header value could start a new header, so such a token has to be refused.
  ScopedEnv bad_token("TARVOK_TEST_WEBHOOK_BAD_TOKEN", "a\nb");
  const std::vector<Case> cases = {
      {with("https://a.test/", {" "}, same), "allow: allowlist is empty"},
      {with("https://a.test/", {"10.0.0.0/33"}, same),
       "allow: malformed allowlist entry '10.0.0.0/33': prefix /33 exceeds /32 for this address family"},
      {with("  ", {"a.test"}, same), "url is empty"},
      {with("https://", {"a.test"}, same), "url must include a hostname"},
      {with("ftp://a.test/x", {"a.test"}, same), "url scheme must be http or https, got 'ftp'"},
      {with("https://user:pw@a.test/", {"a.test"}, same), "url must not carry userinfo"},
      {with("https://b.test/", {"a.test"}, same), "url host 'b.test' is not on the allowlist"},
      {with("https://A.Test./", {"a.test"}, same), ""},
      {with("https://169.254.169.254/", {"0.0.0.0/0"}, same), "url host '169.254.169.254' is not on the allowlist"},
      {with("https://[::1]/", {"::1"}, same), "url host '::1' is not on the allowlist"},
      {with("http://a.test/", {"a.test"}, same),
       "url host 'a.test' must be reached over https; cleartext http is allowed only to a loopback host with "
       "allow_loopback"},
      {with("https://a.test/", {"a.test"}, [](HttpSinkConfig& c) { c.bearer_token_env = "TARVOK_TEST_UNSET_VAR"; }),
       "bearer_token_env names 'TARVOK_TEST_UNSET_VAR', which is unset or empty"},
      {with("https://a.test/", {"a.test"},
            [](HttpSinkConfig& c) { c.bearer_token_env = "TARVOK_TEST_WEBHOOK_BAD_TOKEN"; }),
       "bearer token is not a valid header value"},
      {with("https://a.test/", {"a.test"}, [](HttpSinkConfig& c) { c.hmac_secret_env = "TARVOK_TEST_UNSET_VAR"; }),
       "hmac_secret_env names 'TARVOK_TEST_UNSET_VAR', which is unset or empty"},
  };
  for (const auto& c : cases) {
    auto sink = HttpSink::from_config(c.config, "/tests");
    if (c.message.empty()) {
      EXPECT_TRUE(sink) << c.config.url << ": " << sink.error().display();
      continue;
    }
    ASSERT_FALSE(sink) << c.config.url;
    // Compares the whole error, so the sink name and the error kind must match as well as the
    // message.
    EXPECT_EQ(sink.error(), EventsConfigError::setup("hook", c.message)) << c.config.url;
  }
}

TEST(HttpSink, HeaderValuesAndLoopbackHosts) {
  // Tabs and bytes above 0x7f are allowed; the carriage return, DEL and NUL below are not.
  EXPECT_TRUE(is_valid_header_value("Bearer abc\t\xc3\xa9 ~"));
  EXPECT_FALSE(is_valid_header_value("Bearer a\rb"));
  EXPECT_FALSE(is_valid_header_value("Bearer a\x7f"));
  // The length is given because a string built from the bare literal would end at the NUL and lose
  // the byte under test.
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},        {"127.9.9.9.", true},   {"::1", true},
      {"::ffff:127.0.0.1", true}, {"LocalHost", true},    {"localhost.", true},
      {"10.0.0.1", false},        {"::127.0.0.1", false}, {"a.localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host, true), c.loopback) << c.host;
    // With the opt-in off, even the true loopback hosts in the table are not treated as such.
    EXPECT_FALSE(is_loopback_host(c.host, false)) << c.host;
  }
}

}  // namespace
}  // namespace tarvok::events

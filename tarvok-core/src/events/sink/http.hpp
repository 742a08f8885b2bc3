#pragma once
// The HTTP webhook sink: posts job events as CloudEvents to one endpoint the operator listed. The
// URL's host must pass the address policy when the sink is built; at delivery every host, IP
// literals too, is looked up through the policy-checking resolver and the connection is pinned to
// the approved addresses. No proxy, no redirects, HTTP/1.1, signed with HMAC-SHA256 when a secret
// is configured.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/config.hpp"
#include "events/sink.hpp"
#include "net/allowlist.hpp"

namespace tarvok::events {

// A URL that passed every rule: the text the client requests, and its host as the URL parser
// normalises it (lower-case domain, dotted IPv4, IPv6 without brackets).
struct WebhookUrl {
  std::string url;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

// The first broken URL rule's message, or the URL.
std::expected<WebhookUrl, std::string> check_webhook_url(std::string_view url, const net::AddressPolicy& policy);

// With allow_loopback only: 127.x, ::1, ::ffff:127.x, or "localhost" in any case; one final dot
// is ignored.
bool is_loopback_host(std::string_view host, bool allow_loopback);

// Every byte visible, a space, a tab, or 128 and above.
bool is_valid_header_value(std::string_view value);

// The signature header's value: "v1=" and the lower-case hex HMAC-SHA256, keyed by the secret,
// of the decimal timestamp, a dot and the body. nullopt when the digest cannot be computed.
std::optional<std::string> webhook_signature(std::string_view secret, std::int64_t timestamp_ms, std::string_view body);

class WebhookClient;

// The client of one sink: resolves through a Resolver over `policy`, connects within
// `connect_timeout`, trusts `roots_pem`.
std::expected<std::unique_ptr<WebhookClient>, std::string> build_webhook_client(
    std::shared_ptr<const net::AddressPolicy> policy, std::chrono::milliseconds connect_timeout, std::string roots_pem);

class HttpSink final : public EventSink {
 public:
  static std::expected<std::unique_ptr<HttpSink>, EventsConfigError> from_config(const HttpSinkConfig& config,
                                                                                 std::string_view source);
  // from_config trusting `roots_pem` instead of the built-in roots. Reachable from C++ only (tests
  // use it to reach a loopback server with a CA of their own); no configuration selects it.
  static std::expected<std::unique_ptr<HttpSink>, EventsConfigError> from_config_trusting(const HttpSinkConfig& config,
                                                                                          std::string_view source,
                                                                                          std::string roots_pem);

  ~HttpSink() override;
  DeliveryOutcome deliver(std::span<const SharedEvent> batch) override;

 private:
  HttpSink() = default;

  std::string source_;
  WebhookUrl url_;
  std::unique_ptr<WebhookClient> client_;
  std::optional<std::string> bearer_token_;
  std::optional<std::string> hmac_secret_;
  std::chrono::milliseconds timeout_{10000};
  bool include_payload_ = false;
  bool batched_ = false;
};

}  // namespace tarvok::events

/*
 * Sends event batches to a webhook as CloudEvents over HTTP POST and turns the answer into a
 * DeliveryOutcome. HttpSink::from_config checks the address rules, the URL and the credentials
 * once; deliver then encodes, signs and hands each batch to WebhookClient::post. post resolves the
 * name, pins curl to the approved addresses and shares a Transfer with the curl callbacks, which
 * carries the status back. deliver judges a status by its code, while a transport failure becomes
 * Retryable. curl must be initialised before a client exists, which build_webhook_client sees to.
 */
#include "events/sink/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "http/resolver.hpp"
#include "net/builtin_roots.hpp"
#include "util/clock.hpp"

namespace tarvok::events {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Text from curl_url_get comes from curl's allocator and has to go back through curl_free, not
// delete.
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// One URL part, or nullopt when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::unique_ptr<char, CurlTextFree> owner(text);
  return std::string(text);
}

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool curl_ready() {
  // A function-local static runs the process-wide initialisation once, even when several threads
  // arrive together. A failure is remembered and not tried again.
  static const bool ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  return ready;
}

// Removes every copy of `secret` from `text`, so a client message never repeats the URL.
std::string without(std::string text, std::string_view secret) {
  // An empty secret would be found again at the same position and erase nothing, so the loop below
  // would never end.
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) text.erase(at, secret.size());
  return text;
}

// CURLOPT_RESOLVE separates host, port and addresses with colons, so an IPv6 address needs
// brackets.
std::string address_for_resolve(const net::IpAddress& a) {
  return a.v6 ? "[" + a.to_string() + "]" : a.to_string();
}

// Families other than IPv4 and IPv6 give nullopt, which open_approved_socket treats as a refusal.
std::optional<net::IpAddress> address_of(const sockaddr* sa) {
  net::IpAddress out;
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

// What one transfer's callbacks share with it.
struct Transfer {
  // Points at the local vector in post, which has to outlive the transfer.
  const std::vector<net::IpAddress>* approved = nullptr;
  // Keeps the reason for a refusal, because curl's own error would only say that the connection
  // failed; post appends it.
  std::optional<std::string> refused_socket;
  std::optional<long> status;  // set when the head of the final response is in
  CURL* easy = nullptr;
};

// Opens only sockets to addresses the resolver approved: curl never reaches anything else.
curl_socket_t open_approved_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto ip = address_of(&address->addr);
  // Looks at the very address curl is about to use, so one that did not come from the approved
  // list is stopped here, wherever curl got it.
  if (!ip || std::find(t->approved->begin(), t->approved->end(), *ip) == t->approved->end()) {
    t->refused_socket = ip ? fmt::format("connection to {} refused: not an approved address", ip->to_string())
                           : std::string("connection refused: not an IP address");
    return CURL_SOCKET_BAD;
  }
  // The callback only creates the socket; curl does the connecting.
  return ::socket(address->family, address->socktype, address->protocol);
}

// Ends the transfer once the final response's head is in: the body is never read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // curl hands over one header line per call, and a bare line end closes a head. Returning n
  // accepts the line and lets the transfer go on.
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  // With a 103 followed by a 200, the first head returns here and the second stores 200. 101
  // counts as final, because no further HTTP head follows it.
  if (code >= 100 && code < 200 && code != 101) return n;  // an interim answer; the final one follows
  t->status = code;
  // A count other than n makes curl abort, so curl_easy_perform reports an error although a status
  // is in.
  return 0;
}

// Limits beyond ten years are as good as none, and keep deadline arithmetic from overflowing.
std::chrono::milliseconds bounded_ms(std::uint64_t ms) {
  // Comes to 316,224,000,000 ms, well inside a signed 64-bit count. The cut happens before the
  // cast, so a huge setting cannot turn negative.
  constexpr std::uint64_t kTenYears = 10ULL * 366 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kTenYears)));
}

// Without a write callback curl would print body bytes to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

}  // namespace

// Holds only what requests have in common. Each post makes its own curl handle, so no option or
// connection carries over from one request to the next.
class WebhookClient {
 public:
  WebhookClient(std::shared_ptr<const net::AddressPolicy> policy, std::chrono::milliseconds connect_timeout,
                std::string roots_pem)
      : resolver_(std::move(policy)), connect_timeout_(connect_timeout), roots_pem_(std::move(roots_pem)) {}

  // The response status, or the transport failure's text (which never holds the URL).
  std::expected<long, std::string> post(const WebhookUrl& url, const std::vector<std::string>& headers,
                                        const std::string& body, std::chrono::milliseconds timeout) const;

 private:
  http::Resolver resolver_;
  std::chrono::milliseconds connect_timeout_;
  std::string roots_pem_;
};

std::expected<long, std::string> WebhookClient::post(const WebhookUrl& url, const std::vector<std::string>& headers,
                                                     const std::string& body, std::chrono::milliseconds timeout) const {
  // One start time serves both limits. With a timeout of 10 s and a connect timeout of 3 s, lookup
  // and connect together must fit into the first 3 s, and the whole request into 10 s.
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  const auto connect_deadline = std::min(deadline, start + connect_timeout_);

  // The name is looked up here, inside the request's limits, and never again by curl.
  auto resolved = resolver_.resolve(url.host, connect_deadline);
  // The result has two layers: an empty one means the lookup outlasted connect_deadline, an error
  // inside it means the lookup itself failed. Equal deadlines mean that the total limit was the
  // one that ran out, which picks the message.
  if (!resolved) {
    return std::unexpected(std::string(connect_deadline == deadline ? "request timed out during the name lookup"
                                                                    : "connect timed out during the name lookup"));
  }
  if (!*resolved) return std::unexpected(fmt::format("could not connect: {}", resolved->error().display()));
  const std::vector<net::IpAddress> approved = std::move(**resolved);

  auto left_ms = [](Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // At least 1, because curl reads 0 as its default: no total limit, and a long one of its own
    // for connecting. If the lookup took 1,200 ms of a 5,000 ms timeout, curl gets about 3,800 ms.
    return static_cast<long>(std::max<std::int64_t>(left, 1));
  };

  std::unique_ptr<CURL, CurlEasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("could not start a request"));
  CURL* c = easy.get();
  // curl and the callbacks reach `transfer` and `error_buffer` through raw pointers, so both must
  // stay in scope until curl_easy_perform returns.
  Transfer transfer{&approved, std::nullopt, std::nullopt, c};
  char error_buffer[CURL_ERROR_SIZE] = {};

  CurlList header_list;
  for (const auto& h : headers) {
    // On success curl returns the head of the same list, so the owner has to release it before
    // taking it back; a plain reset would free the list still in use. On failure the old list is
    // untouched and still owned.
    curl_slist* next = curl_slist_append(header_list.get(), h.c_str());
    if (!next) return std::unexpected(std::string("could not build the request"));
    (void)header_list.release();
    header_list.reset(next);
  }
  // An empty Expect keeps curl from waiting for 100-continue.
  if (curl_slist* next = curl_slist_append(header_list.get(), "Expect:")) {
    (void)header_list.release();
    header_list.reset(next);
  }

  CurlList pinned;
  // An IP literal involves no name lookup, so it needs no pinned entry; the socket callback still
  // checks it.
  if (!net::parse_ip_address(url.host)) {
    // Gives curl the approved addresses for this host and port in advance. The URL stays as it is,
    // so the Host header and the certificate check still use the name.
    std::string entry = fmt::format("{}:{}:", url.host, url.port);
    for (std::size_t i = 0; i < approved.size(); ++i) entry += (i ? "," : "") + address_for_resolve(approved[i]);
    pinned.reset(curl_slist_append(nullptr, entry.c_str()));
  }

  // NOCOPY makes curl read the PEM straight from roots_pem_, which lives as long as the client.
  curl_blob roots{const_cast<char*>(roots_pem_.data()), roots_pem_.size(), CURL_BLOB_NOCOPY};
  // The chain stops at the first option curl refuses, and no request is sent then. Going on
  // without, say, the socket callback would drop the address check unnoticed.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // Keeps curl from using signals for time-outs, which do not work well in a process with several
  // threads.
  ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  // An empty string also switches off proxies named in environment variables. Behind a proxy, the
  // socket callback would see the proxy's address and not the target's.
  ok = ok && curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK;
  // A redirect could lead to a URL that check_webhook_url never saw. The 3xx status is returned
  // instead, and deliver rejects it.
  ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK;
  // curl keeps this pointer without copying, so `body` must outlive the transfer. The explicit
  // size that follows spares curl from searching for a terminating zero.
  ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left_ms(deadline)) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, left_ms(connect_deadline)) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK;
  // Clears the certificate directory curl may have as a default, so that trust comes from
  // roots_pem_ and not from the system.
  ok = ok && curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  // One option carries both bounds: the plain value sets the minimum, TLS 1.2, and the MAX_ value
  // the maximum, TLS 1.3.
  ok = ok && curl_easy_setopt(c, CURLOPT_SSLVERSION,
                              static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                  static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_approved_socket) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
  if (pinned) ok = ok && curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get()) == CURLE_OK;
  if (!ok) return std::unexpected(std::string("could not configure the request"));

  const CURLcode rc = curl_easy_perform(c);
  // Must come before any look at rc: on_header aborts the transfer once it has a status, so rc is
  // an error even after a normal answer.
  if (transfer.status) return *transfer.status;
  std::string text = curl_easy_strerror(rc);
  if (transfer.refused_socket) text += ": " + *transfer.refused_socket;
  // The buffer is added only when it says something that the general text does not already
  // contain.
  if (error_buffer[0] != '\0' && text.find(error_buffer) == std::string::npos)
    text += fmt::format(": {}", error_buffer);
  if (rc == CURLE_OK) text = "the response ended before its head";
  // The hub logs these messages, and a webhook URL may carry a token in its path or query.
  return std::unexpected(without(std::move(text), url.url));
}

std::expected<WebhookUrl, std::string> check_webhook_url(std::string_view url, const net::AddressPolicy& policy) {
  const std::string_view trimmed = trim_space(url);
  if (trimmed.empty()) return std::unexpected(std::string("url is empty"));
  std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
  if (!parsed) return std::unexpected(std::string("url is not usable: out of memory"));
  const std::string text(trimmed);
  // Lets unknown schemes through the parser, so that the scheme test below can name the scheme in
  // its message.
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return std::unexpected(std::string("url must include a hostname"));
  if (rc != CURLUE_OK) return std::unexpected(fmt::format("url is not usable: {}", curl_url_strerror(rc)));

  WebhookUrl out;
  out.scheme = net::ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
  if (out.scheme != "http" && out.scheme != "https") {
    return std::unexpected(fmt::format("url scheme must be http or https, got '{}'", out.scheme));
  }
  std::string host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
  // curl returns an IPv6 host in brackets, while the address parser and the policy work on the
  // bare text.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::unexpected(std::string("url must include a hostname"));
  if (!url_part(parsed.get(), CURLUPART_USER).value_or("").empty() ||
      !url_part(parsed.get(), CURLUPART_PASSWORD).value_or("").empty()) {
    return std::unexpected(std::string("url must not carry userinfo"));
  }
  out.host = net::ascii_lower(host);
  if (!net::url_host_allowed(policy, out.host)) {
    return std::unexpected(fmt::format("url host '{}' is not on the allowlist", out.host));
  }
  // http to "localhost" passes with allow_loopback on and fails with it off; https skips this test
  // altogether.
  if (out.scheme != "https" && !is_loopback_host(out.host, policy.allow_loopback)) {
    return std::unexpected(
        fmt::format("url host '{}' must be reached over https; cleartext http is allowed only "
                    "to a loopback host with allow_loopback",
                    out.host));
  }
  // Fills in the scheme's own port when the URL names none, so https gives 443. post needs the
  // number because a pinned entry applies to one exact host and port.
  const std::string port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0");
  out.port = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  // Uses the URL as the parser writes it back, so what is requested is the form that was checked
  // here.
  out.url = url_part(parsed.get(), CURLUPART_URL).value_or(text);
  return out;
}

bool is_loopback_host(std::string_view host, bool allow_loopback) {
  if (!allow_loopback) return false;
  // Drops the final dot of a fully qualified name, so "localhost." is treated like "localhost".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // IP literals are judged by address and everything else by text. No lookup is made, so another
  // name that happens to resolve to loopback does not count.
  if (const auto address = net::parse_ip_address(host)) return net::is_loopback_address(*address);
  return net::ascii_lower(host) == "localhost";
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // char may be signed; without the cast, a byte such as 0xC3 would be negative and fail the
    // test. Line breaks and NUL are refused because they would split or end the header, while tab
    // and bytes from 0x80 up pass.
    const auto b = static_cast<unsigned char>(ch);
    return (b >= 0x20 && b != 0x7f) || b == '\t';
  });
}

std::optional<std::string> webhook_signature(std::string_view secret, std::int64_t timestamp_ms,
                                             std::string_view body) {
  // Signing the timestamp together with the body ties the two. For timestamp 5000 and body {} the
  // signed text is 5000.{} and the result is "v1=" followed by 64 hex digits, two for each of the
  // 32 digest bytes.
  std::string input = fmt::format("{}.", timestamp_ms);
  input.append(body);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length) ||
      length != 32) {
    return std::nullopt;
  }
  std::string out = "v1=";
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::expected<std::unique_ptr<WebhookClient>, std::string> build_webhook_client(
    std::shared_ptr<const net::AddressPolicy> policy, std::chrono::milliseconds connect_timeout,
    std::string roots_pem) {
  if (!curl_ready()) return std::unexpected(std::string("the HTTP library could not be initialised"));
  return std::make_unique<WebhookClient>(std::move(policy), connect_timeout, std::move(roots_pem));
}

// Defined here, where WebhookClient is a complete type and can be destroyed through its owning
// pointer.
HttpSink::~HttpSink() = default;

std::expected<std::unique_ptr<HttpSink>, EventsConfigError> HttpSink::from_config(const HttpSinkConfig& config,
                                                                                  std::string_view source) {
  return from_config_trusting(config, source, std::string(builtin_root_certificates_pem()));
}

std::expected<std::unique_ptr<HttpSink>, EventsConfigError> HttpSink::from_config_trusting(const HttpSinkConfig& config,
                                                                                           std::string_view source,
                                                                                           std::string roots_pem) {
  auto fail = [&](std::string message) { return std::unexpected(EventsConfigError::setup(config.name, message)); };
  std::string joined;
  for (std::size_t i = 0; i < config.allow.size(); ++i) joined += (i ? "," : "") + config.allow[i];
  auto entries = net::parse_allowlist(joined);
  if (!entries) return fail(fmt::format("allow: {}", entries.error().display()));
  // The client and the URL check below use this same policy object, so the rules applied at start
  // and at each send cannot drift apart.
  auto policy =
      std::make_shared<const net::AddressPolicy>(net::AddressPolicy{std::move(*entries), config.allow_loopback});

  auto client = build_webhook_client(policy, bounded_ms(config.connect_timeout_ms), std::move(roots_pem));
  if (!client) return fail(fmt::format("HTTP client could not be built: {}", client.error()));
  auto url = check_webhook_url(config.url, *policy);
  if (!url) return fail(url.error());
  // An error means the credential could not be read; an empty optional means none is used, and
  // deliver then leaves the header out.
  auto token = read_env_credential("bearer_token_env", config.bearer_token_env);
  if (!token) return fail(token.error());
  if (*token && !is_valid_header_value("Bearer " + **token)) return fail("bearer token is not a valid header value");
  auto secret = read_env_credential("hmac_secret_env", config.hmac_secret_env);
  if (!secret) return fail(secret.error());

  std::unique_ptr<HttpSink> sink(new HttpSink());
  sink->source_ = std::string(source);
  sink->url_ = std::move(*url);
  sink->client_ = std::move(*client);
  sink->bearer_token_ = std::move(*token);
  sink->hmac_secret_ = std::move(*secret);
  sink->timeout_ = bounded_ms(config.timeout_ms);
  sink->include_payload_ = config.include_payload;
  // Decided by the configuration and not by each batch, so the receiver sees one content type:
  // with max_batch 10, a lone event still goes out as an array of one.
  sink->batched_ = config.delivery.max_batch > 1;
  return sink;
}

DeliveryOutcome HttpSink::deliver(std::span<const SharedEvent> batch) {
  std::string body;
  std::string_view content_type;
  if (batched_) {
    body = "[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i) body += ",";
      body += encode_cloud_event_json(*batch[i], source_, include_payload_);
    }
    body += "]";
    content_type = "application/cloudevents-batch+json";
  } else {
    // The hub's loop sends single events when max_batch is 0 or 1, so this concerns other callers.
    // Sending the same batch again would fail the same way, hence Rejected.
    if (batch.size() != 1)
      return Rejected{fmt::format("structured mode sends one event per request, got {}", batch.size())};
    body = encode_cloud_event_json(*batch[0], source_, include_payload_);
    content_type = "application/cloudevents+json";
  }

  std::vector<std::string> headers;
  headers.push_back(fmt::format("content-type: {}", content_type));
  if (bearer_token_) {
    const std::string value = "Bearer " + *bearer_token_;
    if (!is_valid_header_value(value)) return Rejected{"bearer token is not a valid header"};
    headers.push_back("authorization: " + value);
  }
  if (hmac_secret_) {
    // Taken anew on each call, so a retry carries a new timestamp and signature. `body` must not
    // change after this point, because the signature covers its exact bytes.
    const std::int64_t timestamp = now_ms();
    const auto signature = webhook_signature(*hmac_secret_, timestamp, body);
    if (!signature) return Rejected{"could not sign the request"};
    headers.push_back(fmt::format("x-tarvok-event-timestamp: {}", timestamp));
    headers.push_back("x-tarvok-event-signature: " + *signature);
  }

  auto status = client_->post(url_, headers, body, timeout_);
  // No status arrived, for instance after a time-out or a refused connection, so the hub may try
  // the batch again.
  if (!status) return Retryable{std::move(status).error()};
  const long code = *status;
  if (code >= 200 && code <= 299) return Delivered{};
  // These answers may change with time, so a 503 is retried. A 302 or 404 falls through to
  // Rejected, and the hub drops that batch without another attempt.
  if (code == 408 || code == 429 || (code >= 500 && code <= 599)) return Retryable{fmt::format("HTTP {}", code)};
  return Rejected{fmt::format("HTTP {}", code)};
}

}  // namespace tarvok::events

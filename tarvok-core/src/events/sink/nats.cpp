/*
 * Delivers batches of events to a NATS server, either as plain core messages confirmed by one
 * flush or as JetStream messages each acknowledged by a stream. Building a sink reads the
 * environment and checks the settings without connecting; the first delivery connects, and later
 * ones reuse that connection until it is found closed. Every status of the client library that
 * gets mapped passes through failure_of and a table of texts, which decides whether the caller
 * gets Retryable or Rejected. JetStream answers arrive on a library thread and meet the waiting
 * call on a mutex-guarded board, so the client must be destroyed before the board and the
 * credentials its callbacks point to.
 */
#include "events/sink/nats.hpp"

#include <nats/nats.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace tarvok::events {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNatsLogTarget = "tarvok_core::events::sink::nats";

// How long the acknowledgements of a batch may take before the sink asks the server whether a
// stream takes the subject: a stored message is acknowledged within milliseconds, and one that a
// plain subscriber receives but no stream takes is never acknowledged at all.
constexpr std::chrono::milliseconds kStreamCheckAfter{1000};

// Every way a delivery can fail, with the text operators see and what the hub does with it.
enum class NatsFailure : std::uint8_t {
  BadServerList,
  Dns,
  SigningNonce,
  Authorization,
  ConnectTimedOut,
  Tls,
  Io,
  ReconnectsExhausted,
  MaxPayload,
  InvalidSubject,
  SendFailed,
  NoStream,
  WrongLastMsgId,
  WrongLastSequence,
  AckTimedOut,
  BrokenPipe,
  MaxAckPending,
  JetStreamMaxPayload,
  PublishFailed,
};

// The views point at string literals, so a row can be returned by value and outlive the call that
// built it.
struct FailureRow {
  std::string_view text;
  // True makes outcome_of return Retryable, false makes it return Rejected.
  bool retryable;
  std::string_view format;  // the outcome message around the text
};

FailureRow failure_row(NatsFailure failure) {
  constexpr std::string_view refused_connect = "nats refused to connect: {}";
  constexpr std::string_view unreachable = "nats unreachable: {}";
  constexpr std::string_view refused_message = "nats refused the message: {}";
  constexpr std::string_view js_refused = "jetstream refused the message: {}";
  constexpr std::string_view js_failed = "jetstream publish failed: {}";
  // The same text can sit in different rows: an oversized payload reads "nats refused the message"
  // in core mode and "jetstream refused the message" in JetStream mode. The switch has no default,
  // and the return after it serves a value that is no enumerator.
  switch (failure) {
    case NatsFailure::BadServerList:
      return {"failed to parse server or server list", false, refused_connect};
    case NatsFailure::Dns:
      return {"DNS error", true, unreachable};
    case NatsFailure::SigningNonce:
      return {"failed signing nonce", false, refused_connect};
    case NatsFailure::Authorization:
      return {"authorization violation", false, refused_connect};
    case NatsFailure::ConnectTimedOut:
      return {"timed out", true, unreachable};
    case NatsFailure::Tls:
      return {"TLS error", false, refused_connect};
    case NatsFailure::Io:
      return {"IO error", true, unreachable};
    case NatsFailure::ReconnectsExhausted:
      return {"reached maximum number of reconnects", true, unreachable};
    case NatsFailure::MaxPayload:
      return {"max payload size exceeded", false, refused_message};
    case NatsFailure::InvalidSubject:
      return {"invalid subject", false, refused_message};
    case NatsFailure::SendFailed:
      return {"failed to send message", true, "nats publish failed: {}"};
    case NatsFailure::NoStream:
      return {"no stream found for given subject", false, js_refused};
    case NatsFailure::WrongLastMsgId:
      return {"wrong last message id", false, js_refused};
    case NatsFailure::WrongLastSequence:
      return {"wrong last sequence", false, js_refused};
    case NatsFailure::AckTimedOut:
      return {"timed out: didn't receive ack in time", true, js_failed};
    case NatsFailure::BrokenPipe:
      return {"broken pipe", true, js_failed};
    case NatsFailure::MaxAckPending:
      return {"max ack pending reached", true, js_failed};
    case NatsFailure::JetStreamMaxPayload:
      return {"max payload size exceeded", false, js_refused};
    case NatsFailure::PublishFailed:
      return {"publish failed", false, js_refused};
  }
  return {"publish failed", false, js_refused};
}

// Puts the row's text into the row's format. NoStream becomes Rejected "jetstream refused the
// message: no stream found for given subject", while AckTimedOut becomes Retryable "jetstream
// publish failed: timed out: didn't receive ack in time". The format is chosen at run time, hence
// fmt::runtime.
DeliveryOutcome outcome_of(NatsFailure failure) {
  const FailureRow row = failure_row(failure);
  std::string message = fmt::format(fmt::runtime(row.format), row.text);
  if (row.retryable) return Retryable{std::move(message)};
  return Rejected{std::move(message)};
}

// Statuses that mean the link to the server is gone or was not there. In the JetStream stages they
// make a failure retryable instead of final.
bool is_lost_connection(int status) {
  return status == NATS_CONNECTION_CLOSED || status == NATS_IO_ERROR || status == NATS_CONNECTION_DISCONNECTED ||
         status == NATS_STALE_CONNECTION || status == NATS_NO_SERVER;
}

// The one mapping from what the client library reports to a failure kind.
NatsFailure failure_of(NatsStage stage, int status, int jetstream_code) {
  // The stage matters because one status means different things: NATS_TIMEOUT is ConnectTimedOut
  // while connecting, MaxAckPending while sending to JetStream and AckTimedOut while waiting for
  // an answer. The stages also differ on a status they don't list: Connect and Publish fall back
  // to a retryable failure, the JetStream stages to a rejected one.
  switch (stage) {
    case NatsStage::Connect:
      if (status == NATS_INVALID_ARG || status == NATS_ADDRESS_MISSING) return NatsFailure::BadServerList;
      if (status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED) return NatsFailure::Authorization;
      if (status == NATS_TIMEOUT) return NatsFailure::ConnectTimedOut;
      if (status == NATS_SSL_ERROR || status == NATS_SECURE_CONNECTION_WANTED ||
          status == NATS_SECURE_CONNECTION_REQUIRED) {
        return NatsFailure::Tls;
      }
      // A status not matched above counts as a passing network fault, so the batch may be tried
      // again.
      return NatsFailure::Io;
    case NatsStage::Publish:
      if (status == NATS_MAX_PAYLOAD) return NatsFailure::MaxPayload;
      if (status == NATS_INVALID_SUBJECT) return NatsFailure::InvalidSubject;
      return NatsFailure::SendFailed;
    case NatsStage::JetStreamSend:
    case NatsStage::JetStreamAck:
      // The JetStream error codes are tested before the general statuses, because an error answer
      // carries both and the code is the more exact. No responders means that nothing listens on
      // the subject, so no stream takes it either.
      if (status == NATS_NO_RESPONDERS || jetstream_code == JSStreamNotFoundErr) return NatsFailure::NoStream;
      if (jetstream_code == JSStreamWrongLastMsgIDErr) return NatsFailure::WrongLastMsgId;
      if (jetstream_code == JSStreamWrongLastSequenceErr) return NatsFailure::WrongLastSequence;
      if (status == NATS_MAX_PAYLOAD) return NatsFailure::JetStreamMaxPayload;
      if (status == NATS_TIMEOUT) {
        // Sending stalls only when too many acknowledgements are outstanding.
        return stage == NatsStage::JetStreamSend ? NatsFailure::MaxAckPending : NatsFailure::AckTimedOut;
      }
      if (is_lost_connection(status)) return NatsFailure::BrokenPipe;
      // Unlisted JetStream failures end as Rejected. A new code that a later attempt could get
      // past needs its own line above this one.
      return NatsFailure::PublishFailed;
  }
  return NatsFailure::PublishFailed;
}

// Opens the library once per process, at the first connect; the static initialiser is thread-safe.
// The result is remembered, so a failed open makes each later connect answer with the retryable IO
// error.
bool nats_ready() {
  static const bool ready = nats_Open(-1) == NATS_OK;
  return ready;
}

// Strings the library frees with free().
char* malloc_copy(std::string_view text) {
  // Copies by length, so zero bytes inside the text survive, as a binary signature needs. The
  // extra byte holds a terminator for callers that read it as a C string. Returns nullptr when
  // memory runs out.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::string_view trim_white(std::string_view s) {
  return trim_unicode_whitespace(s);
}

// Accepts "host", "host:port", "[v6]" and "[v6]:port". It checks characters and shape and resolves
// nothing. A missing port is fine, but a colon with nothing after it is refused.
bool is_host_port(std::string_view s) {
  if (s.empty()) return false;
  std::string_view host = s;
  std::string_view port;
  if (s.front() == '[') {
    // For "[::1]:4222" the bracket closes at index 4, the host is "::1" and the rest is ":4222". A
    // close at index 1 is the empty "[]". Anything after the bracket other than a colon and a port
    // is refused.
    const auto close = s.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = s.substr(1, close - 1);
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    for (char c : host) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
  } else {
    // Splits at the last colon. In "a:b:4222" the host becomes "a:b", and the character test below
    // refuses its colon, so an IPv6 address must be written in brackets.
    const auto colon = s.rfind(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
    }
  }
  // At most five digits keeps the sum at 99999 or below, so it can't overflow. The range test at
  // the end then refuses 65536 and above.
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return port.empty() || value <= 65535;
}

// "scheme://[user[:password]@]host[:port][/...]" with a NATS scheme.
bool is_server_url(std::string_view s) {
  const auto sep = s.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = s.substr(0, sep);
  if (scheme != "nats" && scheme != "tls" && scheme != "ws" && scheme != "wss") return false;
  std::string_view rest = s.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return is_host_port(rest);
}

// Rounds toward zero, so 0.9 ms left counts as 0. Callers treat 0 or less as out of time, which
// ends a wait slightly early instead of passing the library a zero timeout.
std::int64_t whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct MsgFree {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using OwnedMsg = std::unique_ptr<natsMsg, MsgFree>;

// The message of one event, or the client's status when it cannot be made.
std::expected<OwnedMsg, natsStatus> make_msg(const std::string& subject, const NatsMessage& message) {
  // The library copies subject, payload and headers, so the NatsMessage may be a temporary.
  // Ownership is taken right after creation, so a header that fails to set frees the half-built
  // message. The nullptr is the reply subject: none is set.
  natsMsg* raw = nullptr;
  natsStatus s =
      natsMsg_Create(&raw, subject.c_str(), nullptr, message.payload.data(), static_cast<int>(message.payload.size()));
  if (s != NATS_OK) return std::unexpected(s);
  OwnedMsg msg(raw);
  for (const auto& [name, value] : message.headers) {
    s = natsMsgHeader_Set(msg.get(), name.c_str(), value.c_str());
    if (s != NATS_OK) return std::unexpected(s);
  }
  return msg;
}

}  // namespace

// Not file-local: NatsSink::Client holds it.
struct CredentialCallbacks {
  // Borrowed from the sink's own credentials, which must outlive the connection using these
  // callbacks.
  const NatsCredentials* credentials = nullptr;
  // Set by sign_nonce and read by connect once the attempt has failed. Atomic because the library
  // also signs on its own thread when it reconnects.
  std::atomic<bool> signing_failed{false};
};

namespace {

// Called by the library while it authenticates, on reconnects too. It takes ownership of the
// strings and frees them with free(), hence malloc_copy.
natsStatus give_jwt(char** jwt, char** error_text, void* closure) {
  const auto* cb = static_cast<CredentialCallbacks*>(closure);
  *jwt = malloc_copy(cb->credentials->jwt());
  if (*jwt == nullptr) {
    *error_text = malloc_copy("out of memory");
    return NATS_NO_MEMORY;
  }
  return NATS_OK;
}

natsStatus sign_nonce(char** error_text, unsigned char** signature, int* length, const char* nonce, void* closure) {
  auto* cb = static_cast<CredentialCallbacks*>(closure);
  // The server's nonce is signed with the user's key. The signature is raw bytes, so its length is
  // reported separately and excludes the terminator that malloc_copy adds.
  auto signed_nonce = cb->credentials->sign(nonce);
  if (signed_nonce) {
    *signature = reinterpret_cast<unsigned char*>(malloc_copy(*signed_nonce));
    if (*signature != nullptr) {
      *length = static_cast<int>(signed_nonce->size());
      return NATS_OK;
    }
  }
  // Reached when signing or the copy of the signature failed. The flag lets connect tell this
  // apart from a network fault, since the NATS_ERR returned here would by itself map to a
  // retryable IO error.
  cb->signing_failed.store(true);
  *error_text = malloc_copy("failed signing nonce");
  return NATS_ERR;
}

// True only when the server's JetStream API answers that no stream takes `subject`; false when it
// names one, cannot be asked (no JetStream, an account that may not ask) or does not answer by
// `deadline`.
bool no_stream_takes(natsConnection* conn, const std::string& subject, Clock::time_point deadline) {
  const std::int64_t left = whole_ms(deadline - Clock::now());
  // Without time left the question isn't asked, and the answer is the cautious false: the caller
  // then reports a time-out, which is retryable, instead of dropping the events.
  if (left <= 0) return false;
  std::string body = "{\"subject\":";
  // The subject is rendered from an event, so it is quoted and escaped as JSON instead of being
  // pasted in.
  json::append_quoted(body, subject);
  body += "}";
  natsMsg* raw = nullptr;
  if (natsConnection_Request(&raw, conn, "$JS.API.STREAM.NAMES", body.data(), static_cast<int>(body.size()), left) !=
      NATS_OK) {
    return false;
  }
  const OwnedMsg reply(raw);
  auto answer = json::parse_value(
      std::string_view(natsMsg_GetData(reply.get()), static_cast<std::size_t>(natsMsg_GetDataLength(reply.get()))));
  // An error reply, such as one for an account without JetStream, proves nothing about the subject
  // and so counts as false.
  if (!answer || !answer->is_object() || answer->find("error") != nullptr) return false;
  const json::Value* streams = answer->find("streams");
  if (streams == nullptr) return false;
  // The server can write an empty list as null. {"streams":null} and {"streams":[]} give true,
  // {"streams":["A"]} gives false, and a value of another type also gives false.
  if (streams->is_null()) return true;
  const json::Array* names = streams->as_array();
  return names != nullptr && names->empty();
}

}  // namespace

std::optional<std::vector<std::string>> parse_nats_servers(std::string_view value) {
  std::vector<std::string> servers;
  while (true) {
    const auto comma = value.find(',');
    const std::string_view piece = trim_white(value.substr(0, comma));
    // A piece containing "://" must pass as a URL. It gets no second chance as a bare host, so an
    // unknown scheme is refused.
    if (!(is_server_url(piece) || (piece.find("://") == std::string_view::npos && is_host_port(piece)))) {
      return std::nullopt;
    }
    servers.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return servers;
}

NatsMessage build_nats_message(const JobEvent& event, std::string_view source, bool include_payload) {
  NatsMessage message;
  // JetStream uses Nats-Msg-Id to drop duplicates within the stream's duplicate window. This
  // matters because a batch that fails halfway may be sent again whole, including messages already
  // stored, and an event that keeps its id is then not stored twice.
  message.headers = {{"content-type", "application/cloudevents+json"}, {"Nats-Msg-Id", cloud_event_id(event)}};
  message.payload = encode_cloud_event_json(event, source, include_payload);
  return message;
}

// The jetstream_code counts only for the two JetStream stages; callers pass 0 where there is none.
DeliveryOutcome nats_failure_outcome(NatsStage stage, int status, int jetstream_code) {
  return outcome_of(failure_of(stage, status, jetstream_code));
}

// ---- the client and the acknowledgement board ------------------------------------------------

struct NatsSink::Client {
  natsConnection* connection = nullptr;
  // Held by pointer so that the address given to the library stays the same when the Client is
  // moved into the sink. Members are destroyed after the destructor body, so the callbacks outlive
  // the connection.
  std::unique_ptr<CredentialCallbacks> callbacks;
  ~Client() {
    // Destroying closes the connection and stops its threads; nothing is flushed.
    if (connection != nullptr) natsConnection_Destroy(connection);
  }
};

// Acknowledgements of the batch in flight, filled by the library's thread. Messages of an earlier
// call that answer late are not on the board and are only freed.
struct NatsSink::AckBoard {
  struct Result {
    int status = NATS_OK;
    int jetstream_code = 0;
  };
  // Guards in_flight and results, which both the library's thread and the delivering thread touch.
  std::mutex mu;
  std::condition_variable changed;
  // Maps a message's address to its position in the batch. An entry exists from before the message
  // is sent until it is answered or the call ends.
  std::unordered_map<const natsMsg*, std::size_t> in_flight;
  // One slot per event of the batch, in batch order; an empty slot means no answer yet.
  std::vector<std::optional<Result>> results;

  // Runs on a library thread, once per answered message, and owns msg, which it must free whether
  // or not the board knows it. The address serves only as a lookup key, so a late answer finds no
  // entry and changes no result.
  static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    auto* board = static_cast<AckBoard*>(closure);
    {
      std::lock_guard lock(board->mu);
      if (auto it = board->in_flight.find(msg); it != board->in_flight.end()) {
        Result r;
        // No ack means failure. The default Result already says NATS_OK, so success needs no
        // assignment.
        if (ack == nullptr) {
          r.status = error != nullptr ? error->Err : NATS_ERR;
          r.jetstream_code = error != nullptr ? static_cast<int>(error->ErrCode) : 0;
          // A null ack must never read as stored, even if the error record carries an OK status.
          if (r.status == NATS_OK) r.status = NATS_ERR;
        }
        board->results[it->second] = r;
        board->in_flight.erase(it);
      }
    }
    // Notifies after the lock is released, so the woken thread can take it at once. The waiter
    // tests its own slot again, so an answer for another message does no harm.
    board->changed.notify_all();
    natsMsg_Destroy(msg);
  }
};

// ---- the sink ----------------------------------------------------------------------------------

std::expected<std::unique_ptr<NatsSink>, EventsConfigError> NatsSink::from_config(const NatsSinkConfig& config,
                                                                                  std::string_view source) {
  // An empty policy leaves the library's own reconnect settings in force.
  return from_config(config, source, NatsReconnectPolicy{});
}

std::expected<std::unique_ptr<NatsSink>, EventsConfigError> NatsSink::from_config(const NatsSinkConfig& config,
                                                                                  std::string_view source,
                                                                                  NatsReconnectPolicy reconnect) {
  // Checks run in the order URL, credentials, subject, TLS, and the first failure is returned. The
  // URL messages don't repeat the value, which may contain a password.
  auto fail = [&](std::string message) {
    return std::unexpected(EventsConfigError::setup(config.name, std::move(message)));
  };
  std::unique_ptr<NatsSink> sink(new NatsSink());
  sink->name_ = config.name;

  const char* url = std::getenv(config.url_env.c_str());
  if (url == nullptr || !is_valid_utf8(url) || is_blank(url)) {
    return fail(fmt::format("url_env names '{}', which is unset or empty", config.url_env));
  }
  auto servers = parse_nats_servers(url);
  if (!servers) return fail("url is not a usable NATS server URL or comma-separated list");
  sink->servers_ = std::move(*servers);

  if (config.credentials_env) {
    const char* text = std::getenv(config.credentials_env->c_str());
    if (text == nullptr || !is_valid_utf8(text) || is_blank(text)) {
      return fail(fmt::format("credentials_env names '{}', which is unset or empty", *config.credentials_env));
    }
    sink->credentials_ = NatsCredentials::parse(text);
    if (!sink->credentials_) return fail("credentials are not a valid .creds file");
  }

  auto subject = parse_subject_template(config.subject);
  if (!subject) return fail(std::move(subject).error());
  sink->subject_ = std::move(*subject);

  auto tls = tls_client_config(config.ca_file);
  if (!tls) return fail(std::move(tls).error());
  sink->tls_ = std::move(*tls);

  sink->source_ = std::string(source);
  // Caps the timeout at 9223372036854 ms, about 292 years, the largest whole number of
  // milliseconds that still fits in 64 bits when counted in nanoseconds. Without the cap, a huge
  // setting would overflow once converted to the clock's unit.
  sink->timeout_ = std::chrono::milliseconds(config.timeout_ms > static_cast<std::uint64_t>(INT64_MAX / 1000000)
                                                 ? INT64_MAX / 1000000
                                                 : static_cast<std::int64_t>(config.timeout_ms));
  sink->mode_ = config.mode;
  sink->include_payload_ = config.include_payload;
  sink->reconnect_ = reconnect;
  // One board serves the sink for its whole life; each JetStream batch resets it.
  sink->acks_ = std::make_shared<AckBoard>();
  return sink;
}

NatsSink::~NatsSink() {
  client_.reset();  // before the board and the credentials its callbacks use
}

DeliveryOutcome NatsSink::out_of_time() const {
  return Retryable{fmt::format("nats did not answer within {} ms", timeout_.count())};
}

DeliveryOutcome NatsSink::deliver(std::span<const SharedEvent> batch) {
  const auto start = Clock::now();
  // Compares by subtraction, because start + timeout_ could overflow for a timeout near the cap.
  // In that case the deadline becomes the clock's maximum.
  const auto deadline = Clock::time_point::max() - start > timeout_ ? start + timeout_ : Clock::time_point::max();

  // A connection the library closed for good (its reconnects ran out) never comes back.
  if (client_ && natsConnection_IsClosed(client_->connection)) client_.reset();
  if (!client_) {
    DeliveryOutcome connected = connect(deadline);
    // From connect, Delivered only means that a connection now exists; any other outcome is passed
    // on as the batch's result.
    if (!std::holds_alternative<Delivered>(connected)) return connected;
  }
  switch (mode_) {
    case NatsMode::Core:
      return publish_core(batch, deadline);
    case NatsMode::JetStream:
      return publish_jetstream(batch, deadline);
  }
  return publish_jetstream(batch, deadline);
}

// Builds the options, connects and stores the client as the last step, so a failure on the way
// leaves client_ empty and the next delivery starts over.
DeliveryOutcome NatsSink::connect(Clock::time_point deadline) {
  if (!nats_ready()) return outcome_of(NatsFailure::Io);
  natsOptions* raw = nullptr;
  if (natsOptions_Create(&raw) != NATS_OK) return outcome_of(NatsFailure::Io);
  // Frees the options on each return. The connection works from its own copy, so they needn't
  // outlive this call.
  std::unique_ptr<natsOptions, void (*)(natsOptions*)> opts(raw, natsOptions_Destroy);

  std::vector<const char*> urls;
  urls.reserve(servers_.size());
  for (const auto& s : servers_) urls.push_back(s.c_str());
  natsStatus s = natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size()));
  if (s != NATS_OK) return outcome_of(NatsFailure::BadServerList);
  s = natsOptions_SetName(opts.get(), "tarvok-events");
  // Each setter runs only if those before it succeeded, so s holds the first failure, which is
  // reported as a connect failure below.
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), timeout_.count());
  if (s == NATS_OK) s = natsOptions_SetCATrustedCertificates(opts.get(), tls_.roots_pem.c_str());
  if (s == NATS_OK && reconnect_.max_reconnects)
    s = natsOptions_SetMaxReconnect(opts.get(), *reconnect_.max_reconnects);
  if (s == NATS_OK && reconnect_.reconnect_wait) {
    s = natsOptions_SetReconnectWait(opts.get(), reconnect_.reconnect_wait->count());
  }
  if (s != NATS_OK) return nats_failure_outcome(NatsStage::Connect, s, 0);

  auto client = std::make_unique<Client>();
  if (credentials_) {
    client->callbacks = std::make_unique<CredentialCallbacks>();
    // Points into the sink's optional, which must not be replaced while this client lives.
    client->callbacks->credentials = &*credentials_;
    if (natsOptions_SetUserCredentialsCallbacks(opts.get(), give_jwt, client->callbacks.get(), sign_nonce,
                                                client->callbacks.get()) != NATS_OK) {
      return Rejected{"credentials are not valid"};
    }
  }
  s = natsConnection_Connect(&client->connection, opts.get());
  if (s != NATS_OK) {
    client->connection = nullptr;
    // Tested before the status, since a failed signature is Rejected: the same key would fail
    // again, while the bare status could look like a network fault.
    if (client->callbacks && client->callbacks->signing_failed.load()) return outcome_of(NatsFailure::SigningNonce);
    // Both time-outs are retryable. This one names the whole budget once it is spent; an earlier
    // one is reported as "nats unreachable: timed out".
    if (s == NATS_TIMEOUT && Clock::now() >= deadline) return out_of_time();
    return nats_failure_outcome(NatsStage::Connect, s, 0);
  }
  client_ = std::move(client);
  return Delivered{};
}

// Publishing only hands messages to the client; the flush at the end waits until the server has
// answered a ping sent after them. That proves the server took them, not that anyone received
// them. If one message fails, those before it may already be out.
DeliveryOutcome NatsSink::publish_core(std::span<const SharedEvent> batch, Clock::time_point deadline) {
  natsConnection* conn = client_->connection;
  for (const auto& event : batch) {
    auto msg = make_msg(render_subject(subject_, *event), build_nats_message(*event, source_, include_payload_));
    natsStatus s = msg ? natsConnection_PublishMsg(conn, msg->get()) : msg.error();
    if (s != NATS_OK) {
      // A closed connection explains the failure better than the publish status does. Dropping the
      // client makes the next delivery connect afresh.
      if (natsConnection_IsClosed(conn)) {
        client_.reset();
        return outcome_of(NatsFailure::ReconnectsExhausted);
      }
      return nats_failure_outcome(NatsStage::Publish, s, 0);
    }
  }
  const auto left = whole_ms(deadline - Clock::now());
  // The flush needs a positive timeout, so a spent budget is reported here. The messages may still
  // reach the server.
  if (left <= 0) return out_of_time();
  const natsStatus s = natsConnection_FlushTimeout(conn, left);
  if (s == NATS_OK) return Delivered{};
  if (s == NATS_TIMEOUT && Clock::now() >= deadline) return out_of_time();
  return Retryable{"nats flush failed"};
}

DeliveryOutcome NatsSink::missing_stream(const std::string& subject) {
  // Said once at error level: every later batch to such a subject is only counted as dropped.
  if (!missing_stream_logged_) {
    missing_stream_logged_ = true;
    logf(LogLevel::Error, kNatsLogTarget,
         "events sink '{}': no JetStream stream takes subject '{}', so its events are dropped; add a stream whose "
         "subjects include it, or set the sink's \"mode\" to \"core\"",
         name_, subject);
  }
  return outcome_of(NatsFailure::NoStream);
}

// Builds all messages, enters them on the board, sends them, then waits for the answers in batch
// order. A context is made for each call, so its list of pending messages holds this batch alone.
DeliveryOutcome NatsSink::publish_jetstream(std::span<const SharedEvent> batch, Clock::time_point deadline) {
  if (batch.empty()) return Delivered{};
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = timeout_.count();
  options.PublishAsync.AckHandler = &AckBoard::on_ack;
  options.PublishAsync.AckHandlerClosure = acks_.get();
  jsCtx* raw_js = nullptr;
  natsStatus s = natsConnection_JetStream(&raw_js, client_->connection, &options);
  if (s != NATS_OK) return nats_failure_outcome(NatsStage::JetStreamSend, s, 0);

  // Building everything before sending means that a message that can't be made fails the batch
  // with nothing sent. The subjects are kept for the stream check and the log line.
  std::vector<OwnedMsg> messages;
  std::vector<std::string> subjects;
  messages.reserve(batch.size());
  subjects.reserve(batch.size());
  for (const auto& event : batch) {
    subjects.push_back(render_subject(subject_, *event));
    auto msg = make_msg(subjects.back(), build_nats_message(*event, source_, include_payload_));
    if (!msg) {
      // Settle doesn't exist yet at this point, so the context has to be destroyed by hand.
      jsCtx_Destroy(raw_js);
      return nats_failure_outcome(NatsStage::JetStreamSend, msg.error(), 0);
    }
    messages.push_back(std::move(*msg));
  }
  {
    // The entries must be in place before the first send: an answer can arrive while later
    // messages are still being sent, and without an entry it would be ignored and waited for until
    // the deadline.
    std::lock_guard lock(acks_->mu);
    acks_->in_flight.clear();
    acks_->results.assign(batch.size(), std::nullopt);
    for (std::size_t i = 0; i < messages.size(); ++i) acks_->in_flight.emplace(messages[i].get(), i);
  }
  // Whatever ends the call, late answers are ignored and unanswered messages taken back and freed.
  struct Settle {
    NatsSink::AckBoard& board;
    jsCtx* js;
    ~Settle() {
      {
        std::lock_guard lock(board.mu);
        // Emptied before the messages are freed, so that no stale address can match a message of a
        // later batch that happens to get the same one.
        board.in_flight.clear();
      }
      natsMsgList pending{};
      if (js_PublishAsyncGetPendingList(&pending, js) == NATS_OK) natsMsgList_Destroy(&pending);
      jsCtx_Destroy(js);
    }
  } settle{*acks_, raw_js};

  jsPubOptions publish;
  jsPubOptions_Init(&publish);
  publish.MaxWait = timeout_.count();
  for (auto& message : messages) {
    // The call clears the pointer it is given when it takes the message. Passing a copy keeps the
    // unique_ptr intact, so after a failure the message is still owned here and gets freed.
    natsMsg* handed = message.get();
    s = js_PublishMsgAsync(raw_js, &handed, &publish);
    if (s != NATS_OK) {
      {
        std::lock_guard lock(acks_->mu);
        // The library didn't take this message, so its address must leave the board before the
        // memory is released.
        acks_->in_flight.erase(message.get());
      }
      // The closed client is left in place; the next deliver finds it closed and replaces it.
      if (natsConnection_IsClosed(client_->connection)) return outcome_of(NatsFailure::BrokenPipe);
      return nats_failure_outcome(NatsStage::JetStreamSend, s, 0);
    }
    (void)message.release();  // the library owns it now and hands it back to on_ack
  }
  // One moment for the whole batch, not one per message. With a 10000 ms budget the check comes
  // about 1 s after sending; with 300 ms it falls on the deadline, where no_stream_takes has no
  // time left and the call ends as out of time.
  const auto check_at = std::min(deadline, Clock::now() + kStreamCheckAfter);
  bool checked = false;
  // Declared after settle and so destroyed before it: the mutex is free again when Settle's
  // destructor locks it. Swapping the two would deadlock on an early return.
  std::unique_lock lock(acks_->mu);
  // The first failure in batch order decides the outcome, even if a later message has failed
  // already. Messages stored by then stay stored.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto acked = [&] { return acks_->results[i].has_value(); };
    // The first message still unanswered at check_at triggers the one check. If messages 0 to 3
    // are answered and 4 is not, the server is asked about subject 4.
    if (!checked && !acks_->changed.wait_until(lock, check_at, acked)) {
      checked = true;
      // The request can take a while, and on_ack needs the mutex to record answers in the
      // meantime.
      lock.unlock();
      if (no_stream_takes(client_->connection, subjects[i], deadline)) return missing_stream(subjects[i]);
      lock.lock();
    }
    // Returns at once if the answer came during the check; otherwise waits for what is left of the
    // budget.
    if (!acks_->changed.wait_until(lock, deadline, acked)) return out_of_time();
    const AckBoard::Result r = *acks_->results[i];
    if (r.status == NATS_OK) continue;
    // A stream refusal that arrives as an answer takes the same path as the check above, so it is
    // logged as well. The lock is released first, so that logging doesn't hold up on_ack.
    if (failure_of(NatsStage::JetStreamAck, r.status, r.jetstream_code) == NatsFailure::NoStream) {
      lock.unlock();
      return missing_stream(subjects[i]);
    }
    return nats_failure_outcome(NatsStage::JetStreamAck, r.status, r.jetstream_code);
  }
  return Delivered{};
}

}  // namespace tarvok::events

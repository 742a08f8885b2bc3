#pragma once
// RedisClientError: a failure in the Redis client layer (talking to the server, or turning stored
// documents into records), shown as "description - Kind: detail", or as the description alone when
// there is no detail. An error reply shows the server's text unchanged.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvok {

enum class RedisErrorKind : std::uint8_t {
  Client,       // the client could not build a request (for example a document failed to encode)
  Parse,        // a reply or a stored document could not be read
  ErrorReply,   // the server answered with an error; `description` is its text
  Io,           // the socket failed: refused, reset, closed by the server, timed out
  Protocol,     // the server's byte stream was no valid reply
  Aborted,      // a transaction was not applied because a WATCHed key changed
  InvalidUrl,   // a connection URL that cannot be read
  Unsupported,  // a URL asking for something this client does not do (TLS)
};

std::string_view redis_error_kind_name(RedisErrorKind kind);

struct RedisClientError {
  RedisErrorKind kind = RedisErrorKind::Client;
  std::string description;
  std::string detail;

  std::string display() const;
  // True when the connection that produced the error can no longer be trusted (I/O or protocol
  // failure); an error reply leaves the connection usable.
  bool breaks_connection() const;

  friend bool operator==(const RedisClientError&, const RedisClientError&) = default;
};

}  // namespace tarvok

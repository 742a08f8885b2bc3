#pragma once
// RedisClientError: a failure in the Redis client layer (talking to the server, or turning stored
// documents into records), shown as "description - Kind: detail".
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvok {

enum class RedisErrorKind : std::uint8_t {
  Client,  // the client could not build a request (for example a document failed to encode)
  Parse,   // a reply or a stored document could not be read
};

std::string_view redis_error_kind_name(RedisErrorKind kind);

struct RedisClientError {
  RedisErrorKind kind = RedisErrorKind::Client;
  std::string description;
  std::string detail;

  std::string display() const;

  friend bool operator==(const RedisClientError&, const RedisClientError&) = default;
};

}  // namespace tarvok

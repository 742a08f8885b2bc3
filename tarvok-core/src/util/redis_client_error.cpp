/*
 * Turns a client error into its display text and decides from its kind alone whether the
 * connection must be given up.
 */
#include "util/redis_client_error.hpp"

#include <fmt/format.h>

namespace tarvok {

std::string_view redis_error_kind_name(RedisErrorKind kind) {
  switch (kind) {
    case RedisErrorKind::Client:
      return "Client";
    case RedisErrorKind::Parse:
      return "Parse";
    case RedisErrorKind::ErrorReply:
      return "ErrorReply";
    case RedisErrorKind::Io:
      return "Io";
    case RedisErrorKind::Protocol:
      return "Protocol";
    case RedisErrorKind::Aborted:
      return "Aborted";
    case RedisErrorKind::InvalidUrl:
      return "InvalidUrl";
    case RedisErrorKind::Unsupported:
      return "Unsupported";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new kind is left out.
  return "Client";
}

std::string RedisClientError::display() const {
  if (detail.empty()) return description;
  // An Io error with description "read failed" and detail "reset" reads "read failed - Io: reset".
  return fmt::format("{} - {}: {}", description, redis_error_kind_name(kind), detail);
}

bool RedisClientError::breaks_connection() const {
  switch (kind) {
    case RedisErrorKind::Io:
    case RedisErrorKind::Protocol:
      return true;
    case RedisErrorKind::Client:
    case RedisErrorKind::Parse:
    case RedisErrorKind::ErrorReply:
    case RedisErrorKind::Aborted:
    case RedisErrorKind::InvalidUrl:
    case RedisErrorKind::Unsupported:
      return false;
  }
  // A value outside the enumerators counts as breaking the connection, the cautious answer.
  return true;
}

}  // namespace tarvok

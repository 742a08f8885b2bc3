#include "util/redis_client_error.hpp"

#include <fmt/format.h>

namespace tarvok {

std::string_view redis_error_kind_name(RedisErrorKind kind) {
  switch (kind) {
    case RedisErrorKind::Client:
      return "Client";
    case RedisErrorKind::Parse:
      return "Parse";
  }
  return "Client";
}

std::string RedisClientError::display() const {
  return fmt::format("{} - {}: {}", description, redis_error_kind_name(kind), detail);
}

}  // namespace tarvok

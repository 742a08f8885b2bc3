/*
 * Turns a Redis sink's configuration into connection settings by reading the URL from the named
 * environment variable, with failures reported as text that leaves the value out.
 */
#include "events/sink/redis_sink_url.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "util/unicode.hpp"

namespace tarvok {

std::expected<RedisSinkSettings, std::string> resolve_redis_sink_url(const events::RedisSinkConfig& sink,
                                                                     const std::string& source) {
  const char* value = std::getenv(sink.url_env.c_str());
  // The null test comes first, so neither text check is handed a null pointer.
  if (value == nullptr || !is_valid_utf8(value) || is_blank(value)) {
    return std::unexpected(fmt::format("url_env names '{}', which is unset or empty", sink.url_env));
  }
  auto info = parse_redis_url(value);
  if (!info) {
    // Only the name of the error kind goes into the text, since the URL may carry a password.
    return std::unexpected(
        fmt::format("url is not a usable redis:// URL ({})", redis_error_kind_name(info.error().kind)));
  }
  return RedisSinkSettings{std::move(*info), sink.stream, source, sink.max_len, sink.include_payload};
}

}  // namespace tarvok

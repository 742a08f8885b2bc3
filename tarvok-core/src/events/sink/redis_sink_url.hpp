#pragma once
// The connection check of a Redis-stream event sink: the URL is read from the environment variable
// the configuration names, when the hub starts. Opens nothing.
#include <cstdint>
#include <expected>
#include <string>

#include "events/config.hpp"
#include "redis_client/url.hpp"

namespace tarvok {

struct RedisSinkSettings {
  RedisConnectionInfo connection;
  std::string stream;
  std::string source;
  std::uint64_t max_len = 0;
  bool include_payload = false;
};

// The settings, or an error text that never holds the URL: "url_env names '{}', which is unset or
// empty" (unset, not UTF-8, or blank) or "url is not a usable redis:// URL ({})" with the kind of
// the URL's failure.
std::expected<RedisSinkSettings, std::string> resolve_redis_sink_url(const events::RedisSinkConfig& sink,
                                                                     const std::string& source);

}  // namespace tarvok

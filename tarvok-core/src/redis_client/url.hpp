#pragma once
// Redis connection URLs: where the server is, and the login and database the URL asks for.
//
//   redis://[user[:password]@]host[:port][/db]        (also valkey://; port 6379 by default)
//   redis+unix://[user[:password]@]/path/to/socket[?db=N]   (also valkey+unix://, unix://)
//
// User, password and socket path may be percent-encoded. The query parameters connect_timeout_ms
// and command_timeout_ms bound connecting and each command's reply (whole milliseconds, at least
// 1); other query parameters are ignored. The TLS schemes rediss:// and valkeys:// are refused:
// this client speaks to Redis without TLS.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/redis_client_error.hpp"

namespace tarvok {

enum class RedisTransport : std::uint8_t { Tcp, Unix };

struct RedisConnectionInfo {
  RedisTransport transport = RedisTransport::Tcp;
  std::string host;           // Tcp: a name or an address (IPv6 without brackets)
  std::uint16_t port = 6379;  // Tcp
  std::string socket_path;    // Unix
  std::int64_t database = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;  // AUTH is sent only when one is given
  // The bounds the URL asks for; the opener's own when absent.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> command_timeout;

  friend bool operator==(const RedisConnectionInfo&, const RedisConnectionInfo&) = default;
};

inline constexpr std::string_view kRedisUrlDidNotParse = "Redis URL did not parse";
inline constexpr std::string_view kRedisTlsNotEnabled = "can't connect with TLS, the feature is not enabled";

// The connection information of `url`; reads text only, opens nothing. Failures are InvalidUrl
// ("Redis URL did not parse", with a detail naming the bad component when the scheme was read) or
// Unsupported (the TLS schemes); neither repeats the URL.
std::expected<RedisConnectionInfo, RedisClientError> parse_redis_url(std::string_view url);

// Where the server is, for messages: "host:port" ("[v6]:port") or "unix:path"; never credentials.
std::string redis_address_text(const RedisConnectionInfo& info);

// True for a Unix socket and for TCP to localhost or a loopback address: traffic that stays on
// this machine.
bool redis_stays_on_this_host(const RedisConnectionInfo& info);

}  // namespace tarvok

#include <gtest/gtest.h>

#include "job/core_error.hpp"
#include "redis_client/pool.hpp"
#include "redis_client/url.hpp"

namespace tarvok {
namespace {

RedisConnectionInfo tcp(std::string host, std::uint16_t port, std::int64_t db = 0,
                        std::optional<std::string> user = std::nullopt,
                        std::optional<std::string> password = std::nullopt) {
  RedisConnectionInfo info;
  info.host = std::move(host);
  info.port = port;
  info.database = db;
  info.username = std::move(user);
  info.password = std::move(password);
  return info;
}

RedisConnectionInfo unix_socket(std::string path, std::int64_t db = 0,
                                std::optional<std::string> password = std::nullopt) {
  RedisConnectionInfo info;
  info.transport = RedisTransport::Unix;
  info.socket_path = std::move(path);
  info.database = db;
  info.password = std::move(password);
  return info;
}

RedisConnectionInfo bounded(RedisConnectionInfo info, std::optional<std::chrono::milliseconds> connect,
                            std::optional<std::chrono::milliseconds> command) {
  info.connect_timeout = connect;
  info.command_timeout = command;
  return info;
}

TEST(RedisUrl, ReadsTheSchemesOfTcpAndUnixSockets) {
  struct Case {
    std::string url;
    RedisConnectionInfo info;
  };
  const Case cases[] = {
      {"redis://localhost", tcp("localhost", 6379)},
      {"REDIS://h:7000/3", tcp("h", 7000, 3)},
      {"valkey://h/", tcp("h", 6379)},
      {"redis://:s%40cret@h", tcp("h", 6379, 0, std::nullopt, "s@cret")},
      {"redis://bob:p:w@rd@h:1/2?protocol=3", tcp("h", 1, 2, "bob", "p:w@rd")},
      {"redis://bob@h", tcp("h", 6379, 0, "bob")},
      {"redis://[::1]:6380/1", tcp("::1", 6380, 1)},
      {"unix:///tmp/r.sock", unix_socket("/tmp/r.sock")},
      {"redis+unix:///tmp/my%20r.sock?db=4", unix_socket("/tmp/my r.sock", 4)},
      {"valkey+unix://:pw@/run/r.sock", unix_socket("/run/r.sock", 0, "pw")},
      {"redis://h/1?connect_timeout_ms=250&command_timeout_ms=5000",
       bounded(tcp("h", 6379, 1), std::chrono::milliseconds(250), std::chrono::milliseconds(5000))},
      {"unix:///tmp/r.sock?command_timeout_ms=86400000&db=2",
       bounded(unix_socket("/tmp/r.sock", 2), std::nullopt, std::chrono::milliseconds(86400000))},
  };
  for (const auto& c : cases) {
    auto info = parse_redis_url(c.url);
    ASSERT_TRUE(info) << c.url << ": " << info.error().display();
    EXPECT_EQ(*info, c.info) << c.url;
  }
}

TEST(RedisUrl, RefusesWhatItCannotUseWithoutRepeatingTheUrl) {
  struct Case {
    std::string url;
    RedisErrorKind kind;
    std::string display;
  };
  const Case cases[] = {
      {"rediss://u:hunter2@h", RedisErrorKind::Unsupported, "can't connect with TLS, the feature is not enabled"},
      {"valkeys://h", RedisErrorKind::Unsupported, "can't connect with TLS, the feature is not enabled"},
      {"https://h", RedisErrorKind::InvalidUrl, "Redis URL did not parse"},
      {"not a url", RedisErrorKind::InvalidUrl, "Redis URL did not parse"},
      {"redis://", RedisErrorKind::InvalidUrl, "Redis URL did not parse - InvalidUrl: the URL names no host"},
      {"redis://h:0", RedisErrorKind::InvalidUrl,
       "Redis URL did not parse - InvalidUrl: the port is not a number from 1 to 65535"},
      {"redis://h:65536", RedisErrorKind::InvalidUrl,
       "Redis URL did not parse - InvalidUrl: the port is not a number from 1 to 65535"},
      {"redis://h/x", RedisErrorKind::InvalidUrl,
       "Redis URL did not parse - InvalidUrl: the database is not a non-negative decimal number"},
      {"redis://:hunter2%zz@h", RedisErrorKind::InvalidUrl,
       "Redis URL did not parse - InvalidUrl: the password is badly percent-encoded"},
      {"unix://", RedisErrorKind::InvalidUrl, "Redis URL did not parse - InvalidUrl: the URL names no socket path"},
      {"unix://host/tmp/s", RedisErrorKind::InvalidUrl,
       "Redis URL did not parse - InvalidUrl: a socket URL names no host"},
      {"redis://h?command_timeout_ms=0", RedisErrorKind::InvalidUrl,
       "Redis URL did not parse - InvalidUrl: command_timeout_ms is not a whole number of milliseconds from 1 to "
       "86400000"},
      {"redis://h?connect_timeout_ms=soon", RedisErrorKind::InvalidUrl,
       "Redis URL did not parse - InvalidUrl: connect_timeout_ms is not a whole number of milliseconds from 1 to "
       "86400000"},
  };
  for (const auto& c : cases) {
    auto info = parse_redis_url(c.url);
    ASSERT_FALSE(info) << c.url;
    EXPECT_EQ(info.error().kind, c.kind) << c.url;
    EXPECT_EQ(info.error().display(), c.display) << c.url;
    EXPECT_EQ(info.error().display().find("hunter2"), std::string::npos);
  }
}

TEST(RedisUrl, OpeningABadUrlIsAConfigError) {
  auto tls = open_redis_pool("rediss://127.0.0.1:6379");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().display(),
            "config error: Redis connection error: can't connect with TLS, the feature is not enabled");
  auto web = open_redis_pool("http://127.0.0.1");
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().display(), "config error: Redis connection error: Redis URL did not parse");
}

TEST(RedisUrl, AddressTextAndLocality) {
  EXPECT_EQ(redis_address_text(tcp("::1", 6380)), "[::1]:6380");
  EXPECT_EQ(redis_address_text(unix_socket("/s")), "unix:/s");
  for (const char* host : {"localhost", "127.0.0.1", "127.9.9.9", "::1"}) {
    EXPECT_TRUE(redis_stays_on_this_host(tcp(host, 1))) << host;
  }
  for (const char* host : {"10.0.0.1", "redis.example", "::2"}) {
    EXPECT_FALSE(redis_stays_on_this_host(tcp(host, 1))) << host;
  }
  EXPECT_TRUE(redis_stays_on_this_host(unix_socket("/s")));
}

TEST(RedisClientErrors, BecomeRedisCoreErrorsWithTheirDisplay) {
  const CoreError reply = RedisClientError{RedisErrorKind::ErrorReply, "WRONGTYPE Operation against a key", {}};
  EXPECT_EQ(reply.display(), "redis error: WRONGTYPE Operation against a key");
  const CoreError io = RedisClientError{RedisErrorKind::Io, "I/O error", "timed out"};
  ASSERT_TRUE(io.is<core_error::Redis>());
  EXPECT_EQ(io.display(), "redis error: I/O error - Io: timed out");
}

}  // namespace
}  // namespace tarvok

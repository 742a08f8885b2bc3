#pragma once
// The fork-aware pool of Redis connections that one opened backend shares among its threads.
//
// Idle connections are reused most recently returned first; at most 16 stay idle, and one idle for
// a minute or more is closed instead of reused. There is no limit on connections in use. A broken
// connection coming back empties the pool, on the assumption that the server or the path to it
// went away. After fork() the child never talks on a socket it inherited: its first checkout drops
// the inherited idle list (closing the sockets in the child only) and opens its own connection.
// The process id that tells a child from its parent is read without a system call
// (util/process.hpp), so a checkout and return cost one poll(2) between them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "redis_client/connection.hpp"
#include "redis_client/url.hpp"
#include "util/mutex.hpp"

namespace tarvok {

struct RedisPoolOptions {
  RedisTimeouts timeouts;  // of every pooled connection
  // The monotonic clock that ages idle connections; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
};

class RedisPool {
 public:
  static constexpr std::size_t kMaxIdle = 16;

  explicit RedisPool(RedisConnectionInfo info, RedisPoolOptions options = {});
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  const RedisConnectionInfo& info() const { return info_; }
  const RedisTimeouts& timeouts() const { return options_.timeouts; }
  std::size_t idle_count() const;
  // A new connection with the pool's address and time-outs, belonging to no guard yet.
  std::expected<RedisClient, RedisClientError> open_client() const;

 private:
  friend Result<RedisConnection> checkout_redis_connection(const std::shared_ptr<RedisPool>& pool);
  friend void return_redis_connection(RedisPool& pool, RedisClient client, bool broken);

  struct Idle {
    RedisClient client;
    std::chrono::steady_clock::time_point returned_at;
  };

  std::chrono::steady_clock::time_point now() const;
  bool too_old(const Idle& idle, std::chrono::steady_clock::time_point now) const;

  RedisConnectionInfo info_;
  RedisPoolOptions options_;
  mutable Mutex mu_;
  std::vector<Idle> idle_ TARVOK_GUARDED_BY(mu_);
  std::atomic<std::int32_t> pid_;  // the process the idle list belongs to
};

// A guard over the most recently returned idle connection that is still open (one poll(2) of its
// socket) and younger than a minute, else over a new connection. Failure to connect is StepUnavailable "Redis
// connection error: {}". In a forked child whose pool lock is held (by a thread that may not exist here) the pool is
// not waited for: the guard gets a new connection that is closed, not pooled, at release.
Result<RedisConnection> checkout_redis_connection(const std::shared_ptr<RedisPool>& pool);

// Keeps `client` idle when it is not broken, still open by its own state (no system call: a socket
// the server closed meanwhile is found at its next checkout) and fewer than 16 are idle (closing
// entries a minute old first); otherwise closes it, and when it is broken or closed, every idle
// connection with it.
void return_redis_connection(RedisPool& pool, RedisClient client, bool broken);

// Reads the URL, opens one connection and PINGs it; the pool starts with that connection idle.
// Failures are Config errors: "Redis connection error: {}" (URL, connect, login) or "Redis ping
// failed: {}" (the PING; nothing stays open). A password sent to a server off this host logs one
// warning, since it travels in clear text.
Result<std::shared_ptr<RedisPool>> open_redis_pool(std::string_view url, RedisPoolOptions options = {});

}  // namespace tarvok

/*
 * Lends out Redis connections and takes them back through an idle list guarded by one mutex.
 * open_redis_pool reads the URL, builds the pool and puts its first connection in after a PING;
 * checkout pops a usable idle entry or connects; return files the connection again or closes it.
 * Connecting is done without the lock, and discarded clients gather in local vectors that are
 * emptied after it is released.
 */
#include "redis_client/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "util/log.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kLogTarget = "tarvok_core::redis_client";

CoreError connection_unavailable(const RedisClientError& error) {
  return core_error::StepUnavailable{fmt::format("Redis connection error: {}", error.display())};
}

}  // namespace

RedisPool::RedisPool(RedisConnectionInfo info, RedisPoolOptions options)
    : info_(std::move(info)), options_(std::move(options)), pid_(current_process_id()) {
  // The list never grows past kMaxIdle, so reserving here spares later returns a reallocation
  // under the lock.
  MutexLock lock(mu_);
  idle_.reserve(kMaxIdle);
}

std::size_t RedisPool::idle_count() const {
  MutexLock lock(mu_);
  return idle_.size();
}

std::expected<RedisClient, RedisClientError> RedisPool::open_client() const {
  return RedisClient::open(info_, options_.timeouts);
}

std::chrono::steady_clock::time_point RedisPool::now() const {
  return options_.monotonic_now ? options_.monotonic_now() : std::chrono::steady_clock::now();
}

// The cast drops fractions of a second: 59.9 s counts as 59 and is kept, 60 s is too old.
bool RedisPool::too_old(const Idle& idle, std::chrono::steady_clock::time_point now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now - idle.returned_at).count() > 59;
}

Result<RedisConnection> checkout_redis_connection(const std::shared_ptr<RedisPool>& pool) {
  const std::int32_t pid = current_process_id();
  // Tried, not waited for: in a forked child the lock may have been copied while held by a thread
  // that does not exist there, and waiting would hang.
  std::unique_lock<Mutex> lock(pool->mu_, std::try_to_lock);
  std::vector<RedisPool::Idle> inherited;
  if (pool->pid_.load() != pid) {
    if (!lock.owns_lock()) {
      auto client = pool->open_client();
      if (!client) return std::unexpected(connection_unavailable(client.error()));
      return RedisConnection(std::move(*client));
    }
    if (pool->pid_.load() != pid) {
      inherited.swap(pool->idle_);  // closed below; their sockets are the parent's to use
      pool->idle_.reserve(RedisPool::kMaxIdle);
      // Stored once the inherited list is out, so child threads that see the new id can wait for
      // the lock normally.
      pool->pid_.store(pid);
    }
  } else if (!lock.owns_lock()) {
    lock.lock();
  }
  std::vector<RedisPool::Idle> stale;
  const auto now = pool->now();
  // Returns push at the back, so popping there finds the newest entry first; unusable ones are set
  // aside until one passes or the list is empty.
  while (!pool->idle_.empty()) {
    RedisPool::Idle idle = std::move(pool->idle_.back());
    pool->idle_.pop_back();
    if (!idle.client.looks_open() || pool->too_old(idle, now)) {
      stale.push_back(std::move(idle));
      continue;
    }
    lock.unlock();
    return RedisConnection(std::move(idle.client), pool, pid);
  }
  // Other threads can use the pool while this one closes sockets and connects.
  lock.unlock();
  stale.clear();
  inherited.clear();
  auto client = pool->open_client();
  if (!client) return std::unexpected(connection_unavailable(client.error()));
  return RedisConnection(std::move(*client), pool, pid);
}

void return_redis_connection(RedisPool& pool, RedisClient client, bool broken) {
  // Only the client's own state: a connection that just finished an exchange is checked by poll(2)
  // at its next checkout, so one system call an exchange is enough.
  const bool reusable = !broken && client.is_open();
  std::vector<RedisPool::Idle> closing;
  {
    MutexLock lock(pool.mu_);
    if (reusable) {
      const auto now = pool.now();
      // Stable, so the young entries keep their order and the back stays the most recently
      // returned.
      auto old = std::stable_partition(pool.idle_.begin(), pool.idle_.end(),
                                       [&](const RedisPool::Idle& idle) { return !pool.too_old(idle, now); });
      std::move(old, pool.idle_.end(), std::back_inserter(closing));
      pool.idle_.erase(old, pool.idle_.end());
      if (pool.idle_.size() < RedisPool::kMaxIdle) {
        pool.idle_.push_back({std::move(client), now});
        return;
      }
    } else {
      closing.swap(pool.idle_);
      // The swap took the reserved storage away along with the entries.
      pool.idle_.reserve(RedisPool::kMaxIdle);
    }
  }
  // `closing` and `client` close here, outside the lock.
}

Result<std::shared_ptr<RedisPool>> open_redis_pool(std::string_view url, RedisPoolOptions options) {
  auto info = parse_redis_url(url);
  if (!info) return std::unexpected(config_error(fmt::format("Redis connection error: {}", info.error().display())));
  if (info->password && !redis_stays_on_this_host(*info)) {
    logf(LogLevel::Warn, kLogTarget,
         "the Redis URL for {} carries a password, which travels in clear text: this client speaks to Redis "
         "without TLS",
         redis_address_text(*info));
  }
  // Bounds in the URL win over the caller's, and must be set before options moves into the pool.
  if (info->connect_timeout) options.timeouts.connect = *info->connect_timeout;
  if (info->command_timeout) options.timeouts.read_write = *info->command_timeout;
  const RedisTimeouts timeouts = options.timeouts;
  auto pool = std::make_shared<RedisPool>(std::move(*info), std::move(options));
  auto client = pool->open_client();
  if (!client) {
    return std::unexpected(config_error(fmt::format("Redis connection error: {}", client.error().display())));
  }
  // The first PING still belongs to connecting: a server that accepts and never answers fails
  // within the connect bound, not the longer command bound.
  const RedisCommand ping{"PING"};
  if (auto bounded = client->bound_replies(timeouts.connect, "connect_timeout_ms"); !bounded) {
    return std::unexpected(config_error(fmt::format("Redis ping failed: {}", bounded.error().display())));
  }
  auto pong = client->exchange(std::span<const RedisCommand>(&ping, 1));
  if (!pong) return std::unexpected(config_error(fmt::format("Redis ping failed: {}", pong.error().display())));
  // An exchange can succeed and still carry an error reply from the server, so that is tested
  // separately.
  if (pong->front().is_error()) {
    return std::unexpected(config_error(fmt::format("Redis ping failed: {}", pong->front().text)));
  }
  // Later users need the command bound, so it replaces the connect bound before the connection is
  // pooled.
  if (auto bounded = client->bound_replies(timeouts.read_write, "command_timeout_ms"); !bounded) {
    return std::unexpected(config_error(fmt::format("Redis connection error: {}", bounded.error().display())));
  }
  return_redis_connection(*pool, std::move(*client), false);
  return pool;
}

}  // namespace tarvok

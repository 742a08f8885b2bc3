#pragma once
// A bounded pool of one SQL backend's connections, written once over the backend's pool traits.
//
// Building it opens the traits' number of connections, retrying a failure the traits retry with a
// growing pause until the checkout time-out; any other failure ends the build at once with the
// traits' refusal (or the time-out error where they give none). A checkout takes the most recently
// returned idle connection when it is neither older than `max_lifetime` nor idle past
// `idle_timeout` and is still usable (the traits' trivial query is asked only after it sat idle
// for the traits' test interval: one handed back moments ago was just seen working); it replaces
// one that is not, opens a new one while the pool is below its maximum, and otherwise waits for
// one handed back up to the checkout time-out. A failed open the traits retry at checkout is
// retried until then; one they do not ends the checkout with the same errors as a build. The
// time-out error is "timed out waiting for connection", followed by ": <last open error>" when
// one was recorded. A connection handed back is kept only when the traits find it reusable.
//
// A `Traits` type T gives:
//   T::Connection, T::Config            the connection, and the settings the pool is built with
//                                       (Config has max_size, checkout_timeout, max_lifetime,
//                                       idle_timeout and a Clock `clock`, steady_clock when empty)
//   T::Failure                          a failed open; its `error` is the CoreError of it
//   T::Wait                             a scope held while a checkout or a build may wait
//   T::kBuildRetry                      a PoolBuildRetry: how the build pauses between tries
//   T::kOpensDetached                   whether the pool opens connections it does not hand out
//   T::opened_at_build(config)          how many connections the build opens (may settle config)
//   T::open(config, deadline)           a new, set-up connection, or its Failure
//   T::failure_text(config, failure)    the failure as the last error records it
//   T::retried_at_build(failure), T::retried_at_checkout(failure)
//                                       whether waiting may mend the failure there
//   T::refusal(config, failure, last_error)
//                                       the Pool error of a failure not retried; none: the time-out
//   T::test_after_idle(config)          how long a connection idles before it is asked the query
//   T::usable(conn), T::answers(conn)   its state allows a checkout; it runs the trivial query
//   T::reusable_after_return(conn)      it may be kept idle once handed back (may end its
//                                       transaction first)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "storage/pool_messages.hpp"

namespace tarvok {

// How a pool's build pauses between tries of a failure it retries.
struct PoolBuildRetry {
  std::chrono::milliseconds first;    // the first pause, doubled after each try
  std::chrono::milliseconds longest;  // the longest pause
  // true: the last pause ends at the deadline and one more try is made; false: the build stops
  // when the next pause would pass the deadline.
  bool tries_at_deadline;
};

template <class Traits>
class ConnectionPool;

// A checked-out connection; goes back to its pool when dropped.
template <class Traits>
class PooledConnection {
 public:
  using Connection = typename Traits::Connection;

  PooledConnection(PooledConnection&& other) noexcept
      : pool_(std::move(other.pool_)), entry_(std::move(other.entry_)) {}
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection() {
    if (pool_ && entry_) pool_->give_back(std::move(entry_));
  }

  Connection& operator*() { return *entry_->conn; }
  Connection* operator->() { return &*entry_->conn; }

 private:
  friend class ConnectionPool<Traits>;
  struct Entry {
    std::optional<Connection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
  };
  PooledConnection(std::shared_ptr<ConnectionPool<Traits>> pool, std::unique_ptr<Entry> entry)
      : pool_(std::move(pool)), entry_(std::move(entry)) {}

  std::shared_ptr<ConnectionPool<Traits>> pool_;
  std::unique_ptr<Entry> entry_;
};

template <class Traits>
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool<Traits>> {
 public:
  using Connection = typename Traits::Connection;
  using Config = typename Traits::Config;
  using Failure = typename Traits::Failure;
  using Pooled = PooledConnection<Traits>;

  // The pool with its build-time connections open, or the build's Pool error.
  static Result<std::shared_ptr<ConnectionPool>> build(Config config);

  // A usable connection, or the Pool error.
  Result<Pooled> get();

  // A connection opened and set up as the pool's are, which the pool does not count or hand out:
  // the caller owns it.
  Result<Connection> open_detached() requires Traits::kOpensDetached;

  // Connections open now, idle or checked out.
  std::size_t size() const;
  // The most connections the pool opens at once.
  std::size_t max_size() const { return config_.max_size; }
  std::size_t idle() const;

  explicit ConnectionPool(Config config) : config_(std::move(config)) {}  // use build()

 private:
  friend class PooledConnection<Traits>;
  using Entry = typename Pooled::Entry;
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint now() const { return config_.clock ? config_.clock() : std::chrono::steady_clock::now(); }
  // Opens one connection, giving up at `deadline`; records a failure as the last error.
  std::expected<std::unique_ptr<Entry>, Failure> open_entry(TimePoint deadline);
  // The Pool error that ends a build or checkout on `failure`.
  CoreError open_error(const Failure& failure) const;
  bool expired(const Entry& entry, TimePoint at) const {
    return at - entry.created >= config_.max_lifetime || at - entry.last_used >= config_.idle_timeout;
  }
  bool healthy(Entry& entry, TimePoint at) const;
  void give_back(std::unique_ptr<Entry> entry);
  // Called with mu_ held.
  CoreError timeout_error() const;

  Config config_;
  mutable std::mutex mu_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Entry>> idle_;
  std::size_t open_ = 0;    // idle + checked out + being opened
  std::string last_error_;  // empty when none was recorded
};

template <class Traits>
auto ConnectionPool<Traits>::open_entry(TimePoint deadline) -> std::expected<std::unique_ptr<Entry>, Failure> {
  auto conn = Traits::open(config_, deadline);
  if (!conn) {
    std::lock_guard lock(mu_);
    last_error_ = Traits::failure_text(config_, conn.error());
    return std::unexpected(std::move(conn).error());
  }
  auto entry = std::make_unique<Entry>();
  entry->conn.emplace(std::move(*conn));
  entry->created = entry->last_used = now();
  return entry;
}

template <class Traits>
auto ConnectionPool<Traits>::open_detached() -> Result<Connection>
requires Traits::kOpensDetached {
  auto entry = open_entry(TimePoint::max());
  if (!entry) return std::unexpected(std::move(entry).error().error);
  return std::move(*(*entry)->conn);
}

template <class Traits>
bool ConnectionPool<Traits>::healthy(Entry& entry, TimePoint at) const {
  if (!Traits::usable(*entry.conn)) return false;
  // On the hot path each operation checks a connection out; a trivial query every time would be
  // a good share of its work.
  if (at - entry.last_used < Traits::test_after_idle(config_)) return true;
  return Traits::answers(*entry.conn);
}

template <class Traits>
CoreError ConnectionPool<Traits>::timeout_error() const {
  std::string message(kPoolTimeoutMessage);
  if (!last_error_.empty()) message += ": " + last_error_;
  return core_error::Pool{std::move(message)};
}

template <class Traits>
CoreError ConnectionPool<Traits>::open_error(const Failure& failure) const {
  std::lock_guard lock(mu_);
  if (auto refused = Traits::refusal(config_, failure, last_error_)) return std::move(*refused);
  return timeout_error();
}

template <class Traits>
auto ConnectionPool<Traits>::build(Config config) -> Result<std::shared_ptr<ConnectionPool>> {
  auto pool = std::make_shared<ConnectionPool>(std::move(config));
  const std::size_t wanted = Traits::opened_at_build(pool->config_);
  const auto deadline = std::chrono::steady_clock::now() + pool->config_.checkout_timeout;
  std::chrono::milliseconds backoff = Traits::kBuildRetry.first;
  while (pool->open_ < wanted) {
    auto entry = pool->open_entry(deadline);
    if (entry) {
      std::lock_guard lock(pool->mu_);
      pool->idle_.push_back(std::move(*entry));
      ++pool->open_;
      continue;
    }
    if (!Traits::retried_at_build(entry.error())) return std::unexpected(pool->open_error(entry.error()));
    const auto left = deadline - std::chrono::steady_clock::now();
    if (Traits::kBuildRetry.tries_at_deadline ? left <= std::chrono::milliseconds(0) : left <= backoff) {
      std::lock_guard lock(pool->mu_);
      return std::unexpected(pool->timeout_error());
    }
    [[maybe_unused]] typename Traits::Wait waiting;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(backoff, left));
    backoff = std::min(backoff * 2, Traits::kBuildRetry.longest);
  }
  return pool;
}

template <class Traits>
auto ConnectionPool<Traits>::get() -> Result<Pooled> {
  // Everything below may wait on the server or on another thread. The wait scope is entered before
  // the pool's mutex is taken and left after it is released, never the other way round: a host
  // thread returning a connection holds what the scope gives up while it takes that mutex.
  [[maybe_unused]] typename Traits::Wait waiting;
  const auto deadline = std::chrono::steady_clock::now() + config_.checkout_timeout;
  std::unique_lock lock(mu_);
  while (true) {
    if (!idle_.empty()) {
      std::unique_ptr<Entry> entry = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      const TimePoint at = now();
      if (!expired(*entry, at) && healthy(*entry, at)) {
        entry->last_used = now();
        return Pooled(this->shared_from_this(), std::move(entry));
      }
      // Replace the old or broken connection; its slot stays counted while the new one opens.
      entry.reset();
      auto fresh = open_entry(deadline);
      if (fresh) return Pooled(this->shared_from_this(), std::move(*fresh));
      lock.lock();
      --open_;
      available_.notify_one();
      if (!Traits::retried_at_checkout(fresh.error())) {
        lock.unlock();
        return std::unexpected(open_error(fresh.error()));
      }
    } else if (open_ < config_.max_size) {
      ++open_;
      lock.unlock();
      auto fresh = open_entry(deadline);
      if (fresh) return Pooled(this->shared_from_this(), std::move(*fresh));
      lock.lock();
      --open_;
      if (!Traits::retried_at_checkout(fresh.error())) {
        lock.unlock();
        return std::unexpected(open_error(fresh.error()));
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(timeout_error());
      // Do not hammer a busy server or spin on a file that cannot be opened: wait a little for a
      // returned connection.
      available_.wait_for(lock, std::chrono::milliseconds(20));
    } else if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
               open_ >= config_.max_size) {
      return std::unexpected(timeout_error());
    }
  }
}

template <class Traits>
void ConnectionPool<Traits>::give_back(std::unique_ptr<Entry> entry) {
  const bool keep = Traits::reusable_after_return(*entry->conn);
  if (keep) entry->last_used = now();
  std::lock_guard lock(mu_);
  if (keep) {
    idle_.push_back(std::move(entry));
  } else {
    --open_;
  }
  available_.notify_one();
}

template <class Traits>
std::size_t ConnectionPool<Traits>::size() const {
  std::lock_guard lock(mu_);
  return open_;
}

template <class Traits>
std::size_t ConnectionPool<Traits>::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace tarvok

#include "storage/postgres/pool.hpp"

#include <algorithm>
#include <thread>

#include "storage/pool_messages.hpp"
#include "util/network_wait.hpp"
#include "util/url_redact.hpp"

namespace tarvok {

PooledPgConnection::PooledPgConnection(PooledPgConnection&& other) noexcept
    : pool_(std::move(other.pool_)), entry_(std::move(other.entry_)) {}

PooledPgConnection::~PooledPgConnection() {
  if (pool_ && entry_) pool_->give_back(std::move(entry_));
}

PgPool::PgPool(PgPoolConfig config) : config_(std::move(config)) {}

PgPool::TimePoint PgPool::now() const {
  return config_.clock ? config_.clock() : std::chrono::steady_clock::now();
}

std::expected<std::unique_ptr<PgPool::Entry>, PgConnectFailure::Kind> PgPool::open_entry(TimePoint deadline) {
  auto conn = PgConnection::connect(config_.settings, deadline);
  if (!conn) {
    std::lock_guard lock(mu_);
    last_error_ = scrub_url(conn.error().error.display(), config_.conninfo);
    return std::unexpected(conn.error().kind);
  }
  auto entry = std::make_unique<Entry>();
  entry->conn.emplace(std::move(*conn));
  entry->created = entry->last_used = now();
  return entry;
}

bool PgPool::expired(const Entry& entry, TimePoint at) const {
  return at - entry.created >= config_.max_lifetime || at - entry.last_used >= config_.idle_timeout;
}

bool PgPool::healthy(Entry& entry, TimePoint at) const {
  if (!entry.conn->is_ok() || entry.conn->transaction_state() != PgTransactionState::Idle) return false;
  if (at - entry.last_used < config_.test_after_idle) return true;
  return entry.conn->execute("SELECT 1").has_value();
}

CoreError PgPool::timeout_error() const {
  std::string message(kPoolTimeoutMessage);
  if (!last_error_.empty()) message += ": " + last_error_;
  return core_error::Pool{std::move(message)};
}

CoreError PgPool::open_error(PgConnectFailure::Kind kind) const {
  std::lock_guard lock(mu_);
  switch (kind) {
    case PgConnectFailure::Kind::Lasting:
      return core_error::Pool{last_error_};
    case PgConnectFailure::Kind::TimedOut:
    case PgConnectFailure::Kind::Busy:
      break;
  }
  return timeout_error();
}

Result<std::shared_ptr<PgPool>> PgPool::build(PgPoolConfig config) {
  auto pool = std::make_shared<PgPool>(std::move(config));
  pool->config_.max_size = std::max<std::size_t>(pool->config_.max_size, 1);
  const std::size_t wanted = std::min(pool->config_.min_idle, pool->config_.max_size);
  const auto deadline = std::chrono::steady_clock::now() + pool->config_.checkout_timeout;
  // A server that is starting up may take sessions within the time-out.
  std::chrono::milliseconds backoff{10};
  while (pool->open_ < wanted) {
    auto entry = pool->open_entry(deadline);
    if (entry) {
      std::lock_guard lock(pool->mu_);
      pool->idle_.push_back(std::move(*entry));
      ++pool->open_;
      continue;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (entry.error() != PgConnectFailure::Kind::Busy || left <= std::chrono::milliseconds(0)) {
      return std::unexpected(pool->open_error(entry.error()));
    }
    NetworkWait waiting;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(backoff, left));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(500));
  }
  return pool;
}

Result<PooledPgConnection> PgPool::get() {
  // Everything below may wait on the server or on another thread. Python is handed on before the
  // pool's mutex is taken and taken back after it is released, never the other way round: a
  // Python thread returning a connection holds Python while it takes that mutex.
  NetworkWait waiting;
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
        return PooledPgConnection(shared_from_this(), std::move(entry));
      }
      // Replace the old or broken connection; its slot stays counted while the new one opens.
      entry.reset();
      auto fresh = open_entry(deadline);
      if (fresh) return PooledPgConnection(shared_from_this(), std::move(*fresh));
      lock.lock();
      --open_;
      available_.notify_one();
      if (fresh.error() != PgConnectFailure::Kind::Busy) {
        lock.unlock();
        return std::unexpected(open_error(fresh.error()));
      }
    } else if (open_ < config_.max_size) {
      ++open_;
      lock.unlock();
      auto fresh = open_entry(deadline);
      if (fresh) return PooledPgConnection(shared_from_this(), std::move(*fresh));
      lock.lock();
      --open_;
      if (fresh.error() != PgConnectFailure::Kind::Busy || std::chrono::steady_clock::now() >= deadline) {
        lock.unlock();
        return std::unexpected(open_error(fresh.error()));
      }
      // Do not hammer a busy server: wait a little for a returned connection.
      available_.wait_for(lock, std::chrono::milliseconds(20));
    } else if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
               open_ >= config_.max_size) {
      return std::unexpected(timeout_error());
    }
  }
}

void PgPool::give_back(std::unique_ptr<Entry> entry) {
  // A caller that left a transaction open (an early return between BEGIN and COMMIT) must not hand
  // its locks and half-done writes to the next user.
  bool keep = entry->conn->is_ok();
  if (keep && entry->conn->transaction_state() != PgTransactionState::Idle) {
    keep =
        entry->conn->end_transaction(false).has_value() && entry->conn->transaction_state() == PgTransactionState::Idle;
  }
  std::lock_guard lock(mu_);
  if (keep) {
    entry->last_used = now();
    idle_.push_back(std::move(entry));
  } else {
    --open_;
  }
  available_.notify_one();
}

std::size_t PgPool::size() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t PgPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace tarvok

#include "storage/sqlite/pool.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace tarvok {

namespace {

// SQLite's reason names no file, and a process may open several; a missing folder is the commonest
// cause, as the queue creates its database file but never the folder.
std::string open_failure_text(const std::string& path, const std::string& reason) {
  std::string text = fmt::format("{}: {}", reason, path);
  if (path.starts_with("file:")) return text;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec) && !ec) {
    text += fmt::format(" (its folder {} does not exist)", folder.string());
  }
  return text;
}

}  // namespace

PooledSqliteConnection::PooledSqliteConnection(PooledSqliteConnection&& other) noexcept
    : pool_(std::move(other.pool_)), entry_(std::move(other.entry_)) {}

PooledSqliteConnection::~PooledSqliteConnection() {
  if (pool_ && entry_) pool_->give_back(std::move(entry_));
}

SqlitePool::SqlitePool(SqlitePoolConfig config) : config_(std::move(config)) {}

SqlitePool::TimePoint SqlitePool::now() const {
  return config_.clock ? config_.clock() : std::chrono::steady_clock::now();
}

Result<std::unique_ptr<SqlitePool::Entry>> SqlitePool::open_entry(bool* busy) {
  auto fail = [this](const CoreError& e) {
    std::lock_guard lock(mu_);
    last_error_ = e.display();
  };
  if (busy != nullptr) *busy = false;
  auto conn = SqliteConnection::open(config_.path);
  if (!conn) {
    fail(conn.error());
    return std::unexpected(conn.error());
  }
  if (config_.set_up) {
    if (auto set = config_.set_up(*conn); !set) {
      if (busy != nullptr) *busy = conn->last_failure_was_busy();
      fail(set.error());
      return std::unexpected(set.error());
    }
  }
  auto entry = std::make_unique<Entry>();
  entry->conn.emplace(std::move(*conn));
  entry->created = entry->last_used = now();
  return entry;
}

Result<SqliteConnection> SqlitePool::open_detached() {
  auto entry = TRY(open_entry());
  return std::move(*entry->conn);
}

bool SqlitePool::expired(const Entry& entry, TimePoint at) const {
  return at - entry.created >= config_.max_lifetime || at - entry.last_used >= config_.idle_timeout;
}

bool SqlitePool::healthy(Entry& entry) {
  // A connection left inside a transaction by a failed rollback would hand its lock to the next
  // user; one that cannot run a trivial read is broken.
  if (entry.conn->in_transaction()) return false;
  // A connection handed back moments ago has just run its statements: on the hot path each
  // operation checks one out, and a trivial read every time would be a good share of its work.
  if (now() - entry.last_used < std::chrono::seconds(1)) return true;
  auto stmt = entry.conn->prepare("SELECT 1");
  return stmt && stmt->step().has_value();
}

CoreError SqlitePool::timeout_error() const {
  std::string message(kPoolTimeoutMessage);
  if (!last_error_.empty()) message += ": " + last_error_;
  return core_error::Pool{std::move(message)};
}

Result<std::shared_ptr<SqlitePool>> SqlitePool::build(SqlitePoolConfig config) {
  auto pool = std::make_shared<SqlitePool>(std::move(config));
  const auto deadline = std::chrono::steady_clock::now() + pool->config_.checkout_timeout;
  // A set-up that hit a busy database is retried until the checkout time-out; only then does the
  // build give up with the last error. Anything else (a missing folder, no permission, a file that
  // is no database or a damaged one, a read-only file system) will not open by waiting.
  std::chrono::milliseconds backoff{5};
  while (pool->open_ < pool->config_.max_size) {
    bool busy = false;
    auto entry = pool->open_entry(&busy);
    if (entry) {
      std::lock_guard lock(pool->mu_);
      pool->idle_.push_back(std::move(*entry));
      ++pool->open_;
      continue;
    }
    if (!busy) {
      const auto* storage = entry.error().get<core_error::Storage>();
      return std::unexpected(core_error::Pool{
          open_failure_text(pool->config_.path, storage != nullptr ? storage->message : entry.error().display())});
    }
    if (std::chrono::steady_clock::now() + backoff >= deadline) {
      std::lock_guard lock(pool->mu_);
      return std::unexpected(pool->timeout_error());
    }
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(200));
  }
  return pool;
}

Result<PooledSqliteConnection> SqlitePool::get() {
  const auto deadline = std::chrono::steady_clock::now() + config_.checkout_timeout;
  std::unique_lock lock(mu_);
  while (true) {
    if (!idle_.empty()) {
      std::unique_ptr<Entry> entry = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (!expired(*entry, now()) && healthy(*entry)) {
        entry->last_used = now();
        return PooledSqliteConnection(shared_from_this(), std::move(entry));
      }
      // Replace the old or broken connection; its slot stays counted while the new one opens.
      entry.reset();
      auto fresh = open_entry();
      if (fresh) return PooledSqliteConnection(shared_from_this(), std::move(*fresh));
      lock.lock();
      --open_;
      available_.notify_one();
    } else if (open_ < config_.max_size) {
      ++open_;
      lock.unlock();
      auto fresh = open_entry();
      if (fresh) return PooledSqliteConnection(shared_from_this(), std::move(*fresh));
      lock.lock();
      --open_;
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(timeout_error());
      // Do not spin on a file that cannot be opened: wait a little for a returned connection.
      available_.wait_for(lock, std::chrono::milliseconds(20));
    } else if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
               open_ >= config_.max_size) {
      return std::unexpected(timeout_error());
    }
  }
}

void SqlitePool::give_back(std::unique_ptr<Entry> entry) {
  entry->last_used = now();
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(entry));
  available_.notify_one();
}

std::size_t SqlitePool::size() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t SqlitePool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace tarvok

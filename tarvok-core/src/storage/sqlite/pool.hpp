#pragma once
// A bounded pool of SQLite connections to one database file. Every connection is opened when the
// pool is built and runs the set-up hook before it is first handed out; a checkout waits for a
// free connection up to the checkout time-out, checks it is still usable, and replaces it when it
// has lived or idled too long. Shared by every thread of the process.
#include "storage/sqlite/backend_only.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "storage/pool_messages.hpp"
#include "storage/sqlite/connection.hpp"

namespace tarvok {

struct SqlitePoolConfig {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Runs on every new connection before it is handed out; an error discards the connection.
  using SetUp = std::function<Result<void>(SqliteConnection&)>;

  std::string path;
  std::size_t max_size = 8;
  std::chrono::milliseconds checkout_timeout{30000};
  std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
  std::chrono::milliseconds idle_timeout{10 * 60 * 1000};
  SetUp set_up;
  Clock clock;  // steady_clock::now when empty; tests move time on to age connections
};

class SqlitePool;

// A checked-out connection; goes back to its pool when dropped.
class PooledSqliteConnection {
 public:
  PooledSqliteConnection(PooledSqliteConnection&& other) noexcept;
  PooledSqliteConnection& operator=(PooledSqliteConnection&&) = delete;
  PooledSqliteConnection(const PooledSqliteConnection&) = delete;
  ~PooledSqliteConnection();

  SqliteConnection& operator*() { return *entry_->conn; }
  SqliteConnection* operator->() { return &*entry_->conn; }

 private:
  friend class SqlitePool;
  struct Entry {
    std::optional<SqliteConnection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
  };
  PooledSqliteConnection(std::shared_ptr<SqlitePool> pool, std::unique_ptr<Entry> entry)
      : pool_(std::move(pool)), entry_(std::move(entry)) {}

  std::shared_ptr<SqlitePool> pool_;
  std::unique_ptr<Entry> entry_;
};

class SqlitePool : public std::enable_shared_from_this<SqlitePool> {
 public:
  // Opens all `max_size` connections. A set-up that meets a busy or locked database is retried
  // until the checkout time-out, then fails with the Pool time-out error; any other failure (the
  // file cannot be opened, is not a database, is damaged or read-only) fails at once with the Pool
  // error carrying SQLite's message, since waiting cannot cure it.
  static Result<std::shared_ptr<SqlitePool>> build(SqlitePoolConfig config);

  // A usable connection, or the Pool error after waiting the checkout time-out.
  Result<PooledSqliteConnection> get();

  // A connection to the same file with the same set-up that the pool does not count or hand out:
  // the caller owns it.
  Result<SqliteConnection> open_detached();

  // Connections open now, idle or checked out.
  std::size_t size() const;
  std::size_t idle() const;

  explicit SqlitePool(SqlitePoolConfig config);  // use build()

 private:
  friend class PooledSqliteConnection;
  using Entry = PooledSqliteConnection::Entry;
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint now() const;
  // Opens and sets up one connection; records the failure as the last error. Sets *busy when the
  // failure was a lock held by another connection.
  Result<std::unique_ptr<Entry>> open_entry(bool* busy = nullptr);
  bool expired(const Entry& entry, TimePoint at) const;
  bool healthy(Entry& entry);
  void give_back(std::unique_ptr<Entry> entry);
  CoreError timeout_error() const;

  SqlitePoolConfig config_;
  mutable std::mutex mu_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Entry>> idle_;
  std::size_t open_ = 0;    // idle + checked out + being opened
  std::string last_error_;  // empty when none was recorded
};

}  // namespace tarvok

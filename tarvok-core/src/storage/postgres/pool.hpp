#pragma once
// A bounded pool of PostgreSQL connections to one server. Building it opens the minimum of idle
// connections, retrying until the checkout time-out only while the server answers that it cannot
// take a session yet (starting up, too many clients); a refusal that retrying cannot mend (refused
// port, unknown role or database, failed login) and a server that did not answer within the
// connect bound fail at once. A checkout takes an idle connection that is
// young enough and answers a trivial query (asked only after it sat idle for `test_after_idle`: one
// handed back moments ago was just seen working), or opens a new one while the pool is below its
// maximum, and otherwise waits up to the checkout time-out. A connection handed back inside a transaction
// is rolled back first; one that is broken, or whose rollback fails, is closed instead of kept.
#include "storage/postgres/backend_only.hpp"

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
#include "storage/postgres/connection.hpp"

namespace tarvok {

struct PgPoolConfig {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::string conninfo;        // the text the settings were read from; its credentials are scrubbed from errors
  PgConnectSettings settings;  // how every connection connects
  std::size_t max_size = 10;
  std::size_t min_idle = 1;
  std::chrono::milliseconds checkout_timeout{10000};
  std::chrono::milliseconds max_lifetime{1800 * 1000};
  std::chrono::milliseconds idle_timeout{300 * 1000};
  std::chrono::milliseconds test_after_idle{1000};
  Clock clock;  // steady_clock::now when empty; tests move time on to age connections
};

class PgPool;

// A checked-out connection; goes back to its pool when dropped.
class PooledPgConnection {
 public:
  PooledPgConnection(PooledPgConnection&& other) noexcept;
  PooledPgConnection& operator=(PooledPgConnection&&) = delete;
  PooledPgConnection(const PooledPgConnection&) = delete;
  ~PooledPgConnection();

  PgConnection& operator*() { return *entry_->conn; }
  PgConnection* operator->() { return &*entry_->conn; }

 private:
  friend class PgPool;
  struct Entry {
    std::optional<PgConnection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
  };
  PooledPgConnection(std::shared_ptr<PgPool> pool, std::unique_ptr<Entry> entry)
      : pool_(std::move(pool)), entry_(std::move(entry)) {}

  std::shared_ptr<PgPool> pool_;
  std::unique_ptr<Entry> entry_;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  // Opens `min_idle` connections. A connection that timed out, or a server still busy when the
  // checkout time-out passes, is the Pool error "timed out waiting for connection: <last connection
  // error>"; a lasting refusal is the Pool error of that refusal alone, at once (credentials of the
  // URL scrubbed from both).
  static Result<std::shared_ptr<PgPool>> build(PgPoolConfig config);

  // A usable connection, or the same Pool errors; waits for a connection handed back at most the
  // checkout time-out, letting other Python threads run meanwhile.
  Result<PooledPgConnection> get();

  // Connections open now, idle or checked out.
  std::size_t size() const;
  // The most connections the pool opens at once (at least 1).
  std::size_t max_size() const { return config_.max_size; }
  std::size_t idle() const;

  explicit PgPool(PgPoolConfig config);  // use build()

 private:
  friend class PooledPgConnection;
  using Entry = PooledPgConnection::Entry;
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint now() const;
  // Opens one connection, giving up at `deadline`; records a failure as the last error.
  std::expected<std::unique_ptr<Entry>, PgConnectFailure::Kind> open_entry(TimePoint deadline);
  // The Pool error of a failed open of that kind.
  CoreError open_error(PgConnectFailure::Kind kind) const;
  bool expired(const Entry& entry, TimePoint at) const;
  bool healthy(Entry& entry, TimePoint at) const;
  void give_back(std::unique_ptr<Entry> entry);
  CoreError timeout_error() const;

  PgPoolConfig config_;
  mutable std::mutex mu_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Entry>> idle_;
  std::size_t open_ = 0;    // idle + checked out + being opened
  std::string last_error_;  // empty when none was recorded
};

}  // namespace tarvok

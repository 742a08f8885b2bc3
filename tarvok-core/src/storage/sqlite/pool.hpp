#pragma once
// A bounded pool of SQLite connections to one database file (sql_common/pool.hpp). Every connection
// is opened when the pool is built and runs the set-up hook before it is first handed out; a
// checkout waits for a free connection up to the checkout time-out, checks it is still usable, and
// replaces it when it has lived or idled too long. Shared by every thread of the process.
#include "storage/sqlite/backend_only.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "job/core_error.hpp"
#include "storage/sql_common/pool.hpp"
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

// A failed open or set-up; `busy` when it met a lock held by another connection.
struct SqliteOpenFailure {
  CoreError error;
  bool busy = false;
};

// What the pool template asks of SQLite: a checkout retries any failed open until its time-out,
// the build only a busy or locked database; nothing waits on a network.
struct SqlitePoolTraits {
  struct NoWait {};

  using Connection = SqliteConnection;
  using Config = SqlitePoolConfig;
  using Failure = SqliteOpenFailure;
  using Wait = NoWait;
  static constexpr PoolBuildRetry kBuildRetry{std::chrono::milliseconds(5), std::chrono::milliseconds(200), false};
  static constexpr bool kOpensDetached = true;

  // All of max_size.
  static std::size_t opened_at_build(SqlitePoolConfig& config) { return config.max_size; }
  // Opens the file and runs the set-up hook on it.
  static std::expected<SqliteConnection, SqliteOpenFailure> open(const SqlitePoolConfig& config,
                                                                 std::chrono::steady_clock::time_point deadline);
  static std::string failure_text(const SqlitePoolConfig&, const SqliteOpenFailure& failure) {
    return failure.error.display();
  }
  static bool retried_at_build(const SqliteOpenFailure& failure) { return failure.busy; }
  static bool retried_at_checkout(const SqliteOpenFailure&) { return true; }
  // SQLite's message with the file's path, and the missing folder when that is why: the file
  // cannot be opened, is not a database, is damaged or read-only, and waiting cannot cure it.
  static std::optional<CoreError> refusal(const SqlitePoolConfig& config, const SqliteOpenFailure& failure,
                                          const std::string& last_error);
  static std::chrono::milliseconds test_after_idle(const SqlitePoolConfig&) { return std::chrono::seconds(1); }
  // A connection left inside a transaction by a failed rollback would hand its lock to the next
  // user.
  static bool usable(SqliteConnection& conn) { return !conn.in_transaction(); }
  static bool answers(SqliteConnection& conn);
  static bool reusable_after_return(SqliteConnection&) { return true; }
};

extern template class ConnectionPool<SqlitePoolTraits>;

// The build opens all `max_size` connections. A set-up that meets a busy or locked database is
// retried until the checkout time-out, then fails with the Pool time-out error; any other failure
// fails at once with the Pool error carrying SQLite's message. A checkout is a usable connection,
// or the Pool error after waiting the checkout time-out.
using SqlitePool = ConnectionPool<SqlitePoolTraits>;
using PooledSqliteConnection = PooledConnection<SqlitePoolTraits>;

}  // namespace tarvok

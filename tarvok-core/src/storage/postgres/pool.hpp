#pragma once
// A bounded pool of PostgreSQL connections to one server (sql_common/pool.hpp). Building it opens the
// minimum of idle connections, retrying until the checkout time-out only while the server answers
// that it cannot take a session yet (starting up, too many clients); a refusal that retrying cannot
// mend (refused port, unknown role or database, failed login) and a server that did not answer
// within the connect bound fail at once. A checkout takes an idle connection that is young enough
// and answers a trivial query (asked only after it sat idle for `test_after_idle`: one handed back
// moments ago was just seen working), or opens a new one while the pool is below its maximum, and
// otherwise waits up to the checkout time-out. A connection handed back inside a transaction is
// rolled back first; one that is broken, or whose rollback fails, is closed instead of kept.
#include "storage/postgres/backend_only.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "job/core_error.hpp"
#include "storage/postgres/connection.hpp"
#include "storage/sql_common/pool.hpp"
#include "util/network_wait.hpp"

namespace tarvok {

struct PgPoolConfig {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::string conninfo;        // the text the settings were read from; its credentials are scrubbed from errors
  PgConnectSettings settings;  // how every connection connects
  std::size_t max_size = 10;   // at least 1 once built
  std::size_t min_idle = 1;
  std::chrono::milliseconds checkout_timeout{10000};
  std::chrono::milliseconds max_lifetime{1800 * 1000};
  std::chrono::milliseconds idle_timeout{300 * 1000};
  std::chrono::milliseconds test_after_idle{1000};
  Clock clock;  // steady_clock::now when empty; tests move time on to age connections
};

// What the pool template asks of PostgreSQL: only a busy server is waited for; a checkout and the
// build's pauses let other Python threads run.
struct PgPoolTraits {
  using Connection = PgConnection;
  using Config = PgPoolConfig;
  using Failure = PgConnectFailure;
  using Wait = NetworkWait;
  static constexpr PoolBuildRetry kBuildRetry{std::chrono::milliseconds(10), std::chrono::milliseconds(500), true};
  static constexpr bool kOpensDetached = false;

  // Settles max_size at 1 at least; the minimum of idle connections, at most max_size.
  static std::size_t opened_at_build(PgPoolConfig& config);
  static std::expected<PgConnection, PgConnectFailure> open(const PgPoolConfig& config,
                                                            std::chrono::steady_clock::time_point deadline);
  // The failure's message with the conninfo's credentials scrubbed.
  static std::string failure_text(const PgPoolConfig& config, const PgConnectFailure& failure);
  static bool retried_at_build(const PgConnectFailure& failure) { return failure.kind == PgConnectFailure::Kind::Busy; }
  static bool retried_at_checkout(const PgConnectFailure& failure) { return retried_at_build(failure); }
  // A lasting refusal is its own (scrubbed) error alone; a time-out or a busy server is the time-out.
  static std::optional<CoreError> refusal(const PgPoolConfig& config, const PgConnectFailure& failure,
                                          const std::string& last_error);
  static std::chrono::milliseconds test_after_idle(const PgPoolConfig& config) { return config.test_after_idle; }
  // Open and outside any transaction.
  static bool usable(PgConnection& conn);
  static bool answers(PgConnection& conn);
  // A caller that left a transaction open (an early return between BEGIN and COMMIT) must not hand
  // its locks and half-done writes to the next user: it is rolled back, and the connection is kept
  // only when that leaves it open and idle.
  static bool reusable_after_return(PgConnection& conn);
};

extern template class ConnectionPool<PgPoolTraits>;

// The pool's build errors: a connection that timed out, or a server still busy when the checkout
// time-out passes, is the Pool error "timed out waiting for connection: <last connection error>"; a
// lasting refusal is the Pool error of that refusal alone, at once (credentials of the URL scrubbed
// from both). A checkout gives the same errors, waiting for a connection handed back at most the
// checkout time-out while other Python threads run.
using PgPool = ConnectionPool<PgPoolTraits>;
using PooledPgConnection = PooledConnection<PgPoolTraits>;

}  // namespace tarvok

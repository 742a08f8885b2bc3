/*
 * Gives ConnectionPool its PostgreSQL behaviour: how many connections to open first, how to
 * connect, which failures to refuse at once and when a connection can be used again. The usability
 * checks differ in cost: usable reads state already held, while answers needs a reply from the
 * server.
 */
#include "storage/postgres/pool.hpp"

#include <algorithm>

#include "util/url_redact.hpp"

namespace tarvok {

std::size_t PgPoolTraits::opened_at_build(PgPoolConfig& config) {
  // The floor is written back into the caller's config: max_size 0 with min_idle 5 becomes
  // max_size 1, and one connection is opened.
  config.max_size = std::max<std::size_t>(config.max_size, 1);
  return std::min(config.min_idle, config.max_size);
}

std::expected<PgConnection, PgConnectFailure> PgPoolTraits::open(const PgPoolConfig& config,
                                                                 std::chrono::steady_clock::time_point deadline) {
  return PgConnection::connect(config.settings, deadline);
}

std::string PgPoolTraits::failure_text(const PgPoolConfig& config, const PgConnectFailure& failure) {
  return scrub_url(failure.error.display(), config.conninfo);
}

std::optional<CoreError> PgPoolTraits::refusal(const PgPoolConfig&, const PgConnectFailure& failure,
                                               const std::string& last_error) {
  switch (failure.kind) {
    case PgConnectFailure::Kind::Lasting:
      return core_error::Pool{last_error};
    case PgConnectFailure::Kind::TimedOut:
    case PgConnectFailure::Kind::Busy:
      break;
  }
  return std::nullopt;
}

bool PgPoolTraits::usable(PgConnection& conn) {
  return conn.is_ok() && conn.transaction_state() == PgTransactionState::Idle;
}

bool PgPoolTraits::answers(PgConnection& conn) {
  return conn.execute("SELECT 1").has_value();
}

bool PgPoolTraits::reusable_after_return(PgConnection& conn) {
  if (!conn.is_ok()) return false;
  if (conn.transaction_state() == PgTransactionState::Idle) return true;
  // A transaction left open is rolled back, and the state is read again so that only an idle
  // connection is kept.
  return conn.end_transaction(false).has_value() && conn.transaction_state() == PgTransactionState::Idle;
}

template class ConnectionPool<PgPoolTraits>;

}  // namespace tarvok

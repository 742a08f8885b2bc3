#include "storage/postgres/connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storage/sql_common/migration.hpp"
#include "storage/sql_common/statement_totals.hpp"
#include "util/network_wait.hpp"
#include "util/url_redact.hpp"

namespace tarvok {

namespace {

// Statements, transactions and round trips of every PostgreSQL connection of the process, kept
// only when TARVOK_PG_SQL_COUNTS names a file: the benchmark reads the totals from it after the
// process exits. A transaction is a BEGIN or a write that commits on its own.
StatementTotals* pg_counts() {
  static StatementTotalsFile kept("TARVOK_PG_SQL_COUNTS", StatementTotalsFile::RoundTrips::Written);
  return kept.totals();
}

bool starts_with_word(std::string_view sql, std::string_view word) {
  if (sql.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = sql[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != word[i]) return false;
  }
  return true;
}

// Counts one statement sent on `conn`, before it is sent (so the transaction state is the one it
// runs in); `after_begin` when a BEGIN travels with it in the same round trip.
// `own_round_trip` false for a statement that travels in a pipeline with others; `in_transaction`
// for one that runs inside a transaction whose BEGIN is still on its way.
void count_statement(PGconn* conn, std::string_view sql, bool after_begin, bool own_round_trip = true,
                     bool in_transaction = false) {
  StatementTotals* counts = pg_counts();
  if (counts == nullptr) return;
  counts->statements.fetch_add(after_begin ? 2 : 1, std::memory_order_relaxed);
  if (own_round_trip) counts->round_trips.fetch_add(1, std::memory_order_relaxed);
  const bool begins = after_begin || starts_with_word(sql, "BEGIN");
  const bool alone = !in_transaction && PQtransactionStatus(conn) == PQTRANS_IDLE && !begins &&
                     !starts_with_word(sql, "SELECT") && !starts_with_word(sql, "SET") &&
                     !starts_with_word(sql, "COMMIT") && !starts_with_word(sql, "ROLLBACK");
  if (begins || alone) counts->transactions.fetch_add(1, std::memory_order_relaxed);
}

void count_round_trip() {
  if (StatementTotals* counts = pg_counts()) counts->round_trips.fetch_add(1, std::memory_order_relaxed);
}

// Notices ("relation already exists, skipping" and the like) are not errors; keep them off stderr.
void ignore_notice(void*, const PGresult*) {}

std::string_view or_empty(const char* s) {
  return s == nullptr ? std::string_view{} : std::string_view{s};
}

// libpq's messages span lines (a hint on an indented second line); error texts are one line.
std::string trimmed(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == '\r') {
      gap = true;
      continue;
    }
    if (gap && !out.empty() && out.back() != ' ') out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

CoreError connection_error(PGconn* conn) {
  return storage_error(trimmed(or_empty(PQerrorMessage(conn))), StorageErrorKind::ConnectionLost);
}

// The storage error of a failed result: the server's primary message and the kind from its
// SQLSTATE; a failure without them (a broken connection, a refusal by libpq itself) reads libpq's
// own message.
CoreError result_error(PGconn* conn, const PGresult* result) {
  std::string_view sqlstate = or_empty(PQresultErrorField(result, PG_DIAG_SQLSTATE));
  std::string_view primary = or_empty(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
  if (sqlstate.empty() || primary.empty()) {
    std::string message = trimmed(or_empty(PQresultErrorMessage(result)));
    if (message.empty()) message = trimmed(or_empty(PQerrorMessage(conn)));
    StorageErrorKind kind = PQstatus(conn) != CONNECTION_OK ? StorageErrorKind::ConnectionLost
                            : sqlstate.empty()              ? StorageErrorKind::Other
                                                            : pg_error_kind(sqlstate);
    return storage_error(std::move(message), kind);
  }
  return storage_error(std::string(primary), pg_error_kind(sqlstate));
}

bool succeeded(const PGresult* result) {
  switch (PQresultStatus(result)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using OwnedResult = std::unique_ptr<PGresult, ResultDeleter>;

// The parameter arrays libpq takes, pointing into the PgParams they were made from.
struct BoundParams {
  std::vector<Oid> oids;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit BoundParams(std::span<const PgParam> params)
      : oids(params.size()), values(params.size()), lengths(params.size()), formats(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      oids[i] = params[i].oid;
      values[i] = params[i].value ? params[i].value->data() : nullptr;
      lengths[i] = params[i].value ? static_cast<int>(params[i].value->size()) : 0;
      formats[i] = params[i].format;
    }
  }
  int size() const { return static_cast<int>(oids.size()); }
};

// The parameters of statements that go in one pipeline, and the names of those prepared
// beforehand (once per connection, by `prepare`), so that the pipeline carries executions only.
struct PipelineParts {
  std::vector<BoundParams> bound;
  std::vector<const char*> names;
};

template <class Prepare>
Result<PipelineParts> pipeline_parts(std::span<const PgPipelined> statements, Prepare&& prepare) {
  PipelineParts parts;
  parts.bound.reserve(statements.size());
  for (const PgPipelined& statement : statements) {
    const BoundParams& params = parts.bound.emplace_back(statement.params);
    parts.names.push_back(statement.plan == PgPlan::Cached ? TRY(prepare(statement.sql, params.oids)) : nullptr);
  }
  return parts;
}

// Queues statement `i` of `parts` on the pipeline; false when libpq could not.
bool send_pipelined(PGconn* conn, const PgPipelined& statement, const PipelineParts& parts, std::size_t i) {
  const BoundParams& p = parts.bound[i];
  if (parts.names[i] != nullptr) {
    return PQsendQueryPrepared(conn, parts.names[i], p.size(), p.values.data(), p.lengths.data(), p.formats.data(),
                               1) == 1;
  }
  const std::string text(statement.sql);
  return PQsendQueryParams(conn, text.c_str(), p.size(), p.oids.data(), p.values.data(), p.lengths.data(),
                           p.formats.data(), 1) == 1;
}

// ---- Connect settings ----

struct ConninfoFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using OwnedConninfo = std::unique_ptr<PQconninfoOption, ConninfoFree>;

constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};
constexpr std::int64_t kDefaultStatementTimeoutMs = 30000;

// The session's statement bound in milliseconds, whoever set it (the connection's options,
// PGOPTIONS, the role, the database, the server's configuration); one that nobody set becomes
// the default here. A CASE runs its branches in order, so set_config runs only for the default.
constexpr std::string_view kStatementBoundQuery =
    "SELECT CASE WHEN source <> 'default' THEN setting::bigint "
    "WHEN set_config('statement_timeout', $1, false) IS NOT NULL THEN $1::bigint END AS ms "
    "FROM pg_settings WHERE name = 'statement_timeout'";

// ---- Bounded waits ----

using SteadyClock = std::chrono::steady_clock;

constexpr SteadyClock::time_point kNoDeadline = SteadyClock::time_point::max();

// The instant `bound` from now; kNoDeadline for a bound of 0 (none).
SteadyClock::time_point deadline_after(std::chrono::milliseconds bound) {
  return bound.count() > 0 ? SteadyClock::now() + bound : kNoDeadline;
}

// Waits for `events` on `fd` until `deadline` (kNoDeadline: no limit); 0 when the time ran out,
// -1 on a poll failure, else the events seen.
int wait_socket(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return 0;
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd fd_events{fd, events, 0};
    const int ready = ::poll(&fd_events, 1, timeout_ms);
    if (ready > 0) return fd_events.revents == 0 ? events : fd_events.revents;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

// "host:port" of the server `conn` talks to (or tried last), for messages; never credentials.
std::string server_text(PGconn* conn) {
  const std::string_view host = or_empty(PQhost(conn));
  const std::string_view port = or_empty(PQport(conn));
  if (host.empty()) return "the PostgreSQL server";
  const bool v6 = host.find(':') != std::string_view::npos && !host.starts_with('/');
  return v6 ? fmt::format("[{}]:{}", host, port.empty() ? "5432" : port)
            : fmt::format("{}:{}", host, port.empty() ? "5432" : port);
}

std::string whole_ms(std::chrono::milliseconds ms) {
  return fmt::format("{} ms", ms.count());
}

// A failed connection's message without the SQLSTATE that verbose errors put after the severity,
// and that code ("" when the server sent none: refused, unreachable, closed, or libpq's own).
std::pair<std::string, std::string> split_sqlstate(std::string_view message) {
  std::string code;
  std::string out;
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t eol = message.find('\n', at);
    std::string_view line = message.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    at = eol == std::string_view::npos ? message.size() : eol + 1;
    if (line.starts_with("LOCATION:")) continue;
    // "...FATAL:  28P01: password authentication failed..."
    const std::size_t severity = line.find(":  ");
    if (severity != std::string_view::npos && line.size() >= severity + 10 && line[severity + 8] == ':' &&
        line[severity + 9] == ' ') {
      const std::string_view candidate = line.substr(severity + 3, 5);
      const bool is_code = std::all_of(candidate.begin(), candidate.end(),
                                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
      if (is_code) {
        if (code.empty()) code = std::string(candidate);
        out.append(line.substr(0, severity + 3));
        out.append(line.substr(severity + 10));
        out.push_back('\n');
        continue;
      }
    }
    out.append(line);
    out.push_back('\n');
  }
  return {trimmed(out), code};
}

}  // namespace

Result<PgConnectSettings> pg_connect_settings(const std::string& conninfo) {
  char* raw_error = nullptr;
  OwnedConninfo parsed(PQconninfoParse(conninfo.c_str(), &raw_error));
  if (!parsed) {
    std::string reason = raw_error != nullptr ? trimmed(raw_error) : std::string("out of memory");
    if (raw_error != nullptr) PQfreemem(raw_error);
    return std::unexpected(
        config_error(scrub_url(fmt::format("invalid PostgreSQL connection string: {}", reason), conninfo)));
  }
  PgConnectSettings settings;
  std::optional<std::string> connect_timeout;
  for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    if (std::string_view(option->keyword) == "connect_timeout") connect_timeout = option->val;
    settings.params.emplace_back(option->keyword, option->val);
  }
  // What libpq takes when the string sets none.
  if (!connect_timeout) {
    if (const char* env = std::getenv("PGCONNECT_TIMEOUT"); env != nullptr && *env != '\0') connect_timeout = env;
  }
  if (connect_timeout) {
    // libpq's reading: a leading integer; anything unreadable fails the connect with its message.
    int seconds = 0;
    const char* text = connect_timeout->c_str();
    while (*text == ' ') ++text;
    std::from_chars(text, connect_timeout->c_str() + connect_timeout->size(), seconds);
    // 0 (or less) asks libpq to wait for ever; our own waits keep the default bound instead, so
    // that no call waits on a server that never answers.
    settings.connect_timeout =
        seconds > 0 ? std::chrono::milliseconds(seconds * std::int64_t{1000}) : kDefaultConnectTimeout;
  } else {
    settings.connect_timeout = kDefaultConnectTimeout;
  }
  return settings;
}

StorageErrorKind pg_error_kind(std::string_view sqlstate) {
  if (sqlstate == "23505") return StorageErrorKind::UniqueViolation;
  if (sqlstate == "23503") return StorageErrorKind::ForeignKeyViolation;
  if (sqlstate == "23001") return StorageErrorKind::RestrictViolation;
  if (sqlstate == "23502") return StorageErrorKind::NotNullViolation;
  if (sqlstate == "23514") return StorageErrorKind::CheckViolation;
  if (sqlstate == "42P07" || sqlstate == "42710" || sqlstate == "42P06") return StorageErrorKind::DuplicateObject;
  if (sqlstate.starts_with("08")) return StorageErrorKind::ConnectionLost;
  return StorageErrorKind::Other;
}

// ---- PgResult ----

PgResult::PgResult(PgResult&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}
PgResult::~PgResult() {
  if (result_ != nullptr) PQclear(result_);
}

int PgResult::rows() const {
  return PQntuples(result_);
}
int PgResult::columns() const {
  return PQnfields(result_);
}
std::string_view PgResult::column_name(int column) const {
  return or_empty(PQfname(result_, column));
}

std::optional<int> PgResult::column_index(std::string_view name) const {
  const int n = columns();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

std::uint32_t PgResult::column_type(int column) const {
  return PQftype(result_, column);
}
bool PgResult::is_null(int row, int column) const {
  return PQgetisnull(result_, row, column) != 0;
}

std::string_view PgResult::value(int row, int column) const {
  if (is_null(row, column)) return {};
  return {PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

std::int64_t PgResult::affected_rows() const {
  std::string_view text = or_empty(PQcmdTuples(result_));
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// ---- PgConnection ----

// Beyond this many prepared texts a connection runs further texts one-shot: a bound on server
// memory should a caller mark varying texts as cacheable.
constexpr std::size_t kMaxPreparedStatements = 256;

// A statement prepared on the connection: the parameter types it was prepared for and its name.
struct PreparedStatement {
  std::vector<Oid> types;
  std::string name;
};

// Looks texts up by view, so that finding a prepared statement copies nothing: the texts that are
// run again and again are the long ones.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct PgConnection::Impl {
  PGconn* conn = nullptr;
  // Prepared statements by text; one text may be prepared for several lists of parameter types.
  std::unordered_map<std::string, std::vector<PreparedStatement>, TextHash, std::equal_to<>> prepared;
  std::size_t prepared_count = 0;
  std::string schema;          // what the search path was last set to; empty when never set
  bool begin_pending = false;  // a BEGIN waits to be sent with the next statement
  std::chrono::milliseconds reply_bound{0};
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds statement_timeout{0};
  bool statement_bound_set = false;  // the session's statement bound was read (the set-up is over)
  // Set when a reply did not come in time: the reply may still arrive, so the connection is done.
  std::optional<CoreError> broken;
  ~Impl() {
    if (conn != nullptr) PQfinish(conn);
  }

  // Sends what libpq holds and reads until it can hand over the next result without blocking.
  Result<void> await_result();
  // The next result of the statement in flight (nullptr at its end), waiting within the bound.
  Result<OwnedResult> next_result();
  // Collects every result of a statement sent with PQsend*: the first failed one, else the last.
  Result<OwnedResult> collect(bool sent);
  // The error every call fails with once the connection is broken; nullopt while it is usable.
  std::optional<CoreError> unusable() const { return broken; }
};

Result<void> PgConnection::Impl::await_result() {
  if (broken) return std::unexpected(*broken);
  const SteadyClock::time_point deadline = deadline_after(reply_bound);
  std::optional<NetworkWait> waiting;
  while (true) {
    const int flushed = PQflush(conn);
    if (flushed < 0) return std::unexpected(connection_error(conn));
    if (flushed == 0 && PQisBusy(conn) == 0) return {};
    if (!waiting) waiting.emplace();
    const short events = static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0));
    const int ready = wait_socket(PQsocket(conn), events, deadline);
    if (ready == 0) {
      // No statement bound yet: the connection is still being set up.
      const std::string bound =
          !statement_bound_set ? std::string("connect_timeout")
          : statement_timeout.count() > 0
              ? fmt::format("statement_timeout {} + connect_timeout {}", whole_ms(statement_timeout),
                            whole_ms(connect_timeout))
              : fmt::format("statement_timeout 0, so the default {} + connect_timeout {}",
                            whole_ms(std::chrono::milliseconds(kDefaultStatementTimeoutMs)), whole_ms(connect_timeout));
      broken = storage_error(fmt::format("PostgreSQL server {} did not answer within {} ({})", server_text(conn),
                                         whole_ms(reply_bound), bound),
                             StorageErrorKind::ConnectionLost);
      return std::unexpected(*broken);
    }
    if (ready < 0)
      return std::unexpected(storage_error("poll failed on the PostgreSQL socket", StorageErrorKind::ConnectionLost));
    if ((ready & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(conn) == 0) {
      return std::unexpected(connection_error(conn));
    }
  }
}

Result<OwnedResult> PgConnection::Impl::next_result() {
  TRY(await_result());
  return OwnedResult(PQgetResult(conn));
}

Result<OwnedResult> PgConnection::Impl::collect(bool sent) {
  if (!sent) return std::unexpected(connection_error(conn));
  // As PQexec: of several results the last, but a failure is kept (the server stops there).
  OwnedResult kept;
  while (true) {
    OwnedResult r = TRY(next_result());
    if (!r) break;
    if (kept && !succeeded(kept.get())) continue;
    kept = std::move(r);
  }
  if (!kept) return std::unexpected(connection_error(conn));
  return kept;
}

PgConnection::PgConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgConnection::PgConnection(PgConnection&&) noexcept = default;
PgConnection& PgConnection::operator=(PgConnection&&) noexcept = default;
PgConnection::~PgConnection() = default;

std::expected<PgConnection, PgConnectFailure> PgConnection::connect(const PgConnectSettings& settings,
                                                                    std::chrono::steady_clock::time_point deadline) {
  using Kind = PgConnectFailure::Kind;
  const SteadyClock::time_point until = std::min(deadline, deadline_after(settings.connect_timeout));
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : settings.params) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  auto impl = std::make_unique<Impl>();
  impl->connect_timeout = settings.connect_timeout;
  NetworkWait waiting;  // name lookups and the handshake, as well as the waits
  impl->conn = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (impl->conn == nullptr) {
    return std::unexpected(PgConnectFailure{storage_error("out of memory", StorageErrorKind::ConnectionLost)});
  }
  // The SQLSTATE of a refusal travels only in the verbose message; it tells a server that is
  // starting up from a login that can never succeed.
  PQsetErrorVerbosity(impl->conn, PQERRORS_VERBOSE);
  PostgresPollingStatusType polled =
      PQstatus(impl->conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
    const short events = polled == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    const int ready = wait_socket(PQsocket(impl->conn), events, until);
    if (ready == 0) {
      return std::unexpected(
          PgConnectFailure{storage_error(fmt::format("PostgreSQL server {} did not complete the connection within {} "
                                                     "(connect_timeout)",
                                                     server_text(impl->conn), whole_ms(settings.connect_timeout)),
                                         StorageErrorKind::ConnectionLost),
                           Kind::TimedOut});
    }
    polled = PQconnectPoll(impl->conn);
  }
  if (polled == PGRES_POLLING_FAILED) {
    auto [message, sqlstate] = split_sqlstate(or_empty(PQerrorMessage(impl->conn)));
    // Insufficient resources (too many clients) and operator intervention (starting up, shutting
    // down) pass; a refused login, an unknown database or role, or no server at all do not.
    const bool busy = sqlstate.starts_with("53") || sqlstate.starts_with("57");
    return std::unexpected(PgConnectFailure{storage_error(std::move(message), StorageErrorKind::ConnectionLost),
                                            busy ? Kind::Busy : Kind::Lasting});
  }
  PQsetErrorVerbosity(impl->conn, PQERRORS_DEFAULT);
  PQsetNoticeReceiver(impl->conn, ignore_notice, nullptr);
  // Never block in a write either: a server that stops reading must not hold a call forever.
  if (PQsetnonblocking(impl->conn, 1) != 0) {
    return std::unexpected(PgConnectFailure{connection_error(impl->conn)});
  }
  PgConnection conn(std::move(impl));
  // Asking for the statement bound is still part of connecting, bounded as connecting is.
  conn.impl_->reply_bound = settings.connect_timeout;
  const PgParam fallback{pg_oid::kText, std::to_string(kDefaultStatementTimeoutMs), 1};
  auto bound = conn.query(kStatementBoundQuery, std::span<const PgParam>(&fallback, 1));
  if (!bound || bound->rows() != 1 || bound->value(0, 0).size() != 8) {
    const bool timed_out = conn.impl_->broken.has_value();
    CoreError error =
        bound ? storage_error("could not read the statement_timeout of the session") : std::move(bound).error();
    return std::unexpected(PgConnectFailure{std::move(error), timed_out ? Kind::TimedOut : Kind::Lasting});
  }
  std::int64_t ms = 0;
  for (const char byte : bound->value(0, 0)) ms = (ms << 8) | static_cast<unsigned char>(byte);
  conn.impl_->statement_timeout = std::chrono::milliseconds(ms);
  conn.impl_->statement_bound_set = true;
  // A server that is alive cancels a statement at its bound; one that has not answered after the
  // time it may take to answer at all as well is taken as gone. A session without a statement
  // bound (0, from the URL, the role or the server) still gets the default one for the socket:
  // the server may run the statement on, but the call does not wait on it for ever.
  const std::chrono::milliseconds statement_bound =
      ms > 0 ? conn.impl_->statement_timeout : std::chrono::milliseconds(kDefaultStatementTimeoutMs);
  conn.impl_->reply_bound = statement_bound + settings.connect_timeout;
  return conn;
}

Result<PgConnection> PgConnection::connect(const std::string& conninfo) {
  const PgConnectSettings settings = TRY(pg_connect_settings(conninfo));
  auto conn = connect(settings);
  if (!conn) return std::unexpected(std::move(conn).error().error);
  return std::move(*conn);
}

Result<void> PgConnection::execute(std::string_view sql) {
  const bool after_begin = std::exchange(impl_->begin_pending, false);
  std::string text = after_begin ? "BEGIN; " + std::string(sql) : std::string(sql);
  if (auto broken = impl_->unusable()) return std::unexpected(std::move(*broken));
  count_statement(impl_->conn, sql, after_begin);
  // The server stops a multi-statement text at the first error, so checking the result kept
  // (that failure, else the last) is enough.
  OwnedResult result = TRY(impl_->collect(PQsendQuery(impl_->conn, text.c_str()) == 1));
  if (!succeeded(result.get())) return std::unexpected(result_error(impl_->conn, result.get()));
  return {};
}

Result<const char*> PgConnection::prepared_name(std::string_view sql, const std::vector<std::uint32_t>& oids) {
  // The parameter types are part of the prepared statement: a text bound with other types is
  // prepared again under a name of its own.
  auto same_types = [&](const PreparedStatement& p) { return p.types == oids; };
  auto texts = impl_->prepared.find(sql);
  const PreparedStatement* found = nullptr;
  if (texts != impl_->prepared.end()) {
    auto it = std::find_if(texts->second.begin(), texts->second.end(), same_types);
    if (it != texts->second.end()) found = &*it;
  }
  if (found == nullptr && impl_->prepared_count < kMaxPreparedStatements) {
    std::string fresh = fmt::format("tarvok_{}", impl_->prepared_count + 1);
    std::string text(sql);
    if (auto broken = impl_->unusable()) return std::unexpected(std::move(*broken));
    count_round_trip();
    OwnedResult made = TRY(impl_->collect(
        PQsendPrepare(impl_->conn, fresh.c_str(), text.c_str(), static_cast<int>(oids.size()), oids.data()) == 1));
    if (!succeeded(made.get())) return std::unexpected(result_error(impl_->conn, made.get()));
    if (texts == impl_->prepared.end())
      texts = impl_->prepared.emplace(std::move(text), std::vector<PreparedStatement>{}).first;
    texts->second.push_back(PreparedStatement{oids, std::move(fresh)});
    ++impl_->prepared_count;
    found = &texts->second.back();
  }
  return found != nullptr ? found->name.c_str() : nullptr;
}

Result<PgResult> PgConnection::query(std::string_view sql, std::span<const PgParam> params, PgPlan plan) {
  if (impl_->begin_pending) {
    // BEGIN travels with the statement.
    const PgPipelined statement{sql, params, plan};
    std::vector<PgResult> results = TRY(query_in_transaction(std::span<const PgPipelined>(&statement, 1)));
    return std::move(results.front());
  }
  const BoundParams bound(params);
  const int n = bound.size();
  const char* name = nullptr;
  if (auto broken = impl_->unusable()) return std::unexpected(std::move(*broken));
  if (plan == PgPlan::Cached) name = TRY(prepared_name(sql, bound.oids));
  count_statement(impl_->conn, sql, false);
  bool sent = false;
  if (name != nullptr) {
    sent = PQsendQueryPrepared(impl_->conn, name, n, bound.values.data(), bound.lengths.data(), bound.formats.data(),
                               /*resultFormat=*/1) == 1;
  } else {
    std::string text(sql);
    sent = PQsendQueryParams(impl_->conn, text.c_str(), n, bound.oids.data(), bound.values.data(), bound.lengths.data(),
                             bound.formats.data(), /*resultFormat=*/1) == 1;
  }
  OwnedResult result = TRY(impl_->collect(sent));
  if (!succeeded(result.get())) return std::unexpected(result_error(impl_->conn, result.get()));
  return PgResult(result.release());
}

Result<std::vector<Result<PgResult>>> PgConnection::query_each(std::span<const PgPipelined> statements) {
  if (transaction_state() != PgTransactionState::Idle) {
    return std::unexpected(storage_error("statements that commit one by one were asked for inside a transaction"));
  }
  if (auto broken = impl_->unusable()) return std::unexpected(std::move(*broken));
  const PipelineParts parts = TRY(pipeline_parts(
      statements, [&](std::string_view sql, const std::vector<Oid>& oids) { return prepared_name(sql, oids); }));
  for (const PgPipelined& statement : statements) count_statement(impl_->conn, statement.sql, false, false);
  count_round_trip();
  PGconn* conn = impl_->conn;
  if (PQenterPipelineMode(conn) != 1) return std::unexpected(connection_error(conn));
  bool sent = true;
  for (std::size_t i = 0; i < statements.size() && sent; ++i) {
    sent = send_pipelined(conn, statements[i], parts, i);
    // The sync ends the statement's implicit transaction: it commits before the next one runs.
    sent = sent && PQpipelineSync(conn) == 1;
  }
  // A send that failed left nothing to wait for: the connection is lost.
  if (!sent) return std::unexpected(connection_error(conn));
  // Per statement: its result, a null, then its sync marker. Two nulls in a row only come from a
  // connection that ended the stream early.
  std::vector<Result<PgResult>> outcomes;
  outcomes.reserve(statements.size());
  OwnedResult current;
  int nulls = 0;
  while (outcomes.size() < statements.size() && nulls < 2) {
    auto next = impl_->next_result();
    if (!next) {
      // Out of pipeline mode again, so the connection can at least be closed cleanly.
      PQexitPipelineMode(conn);
      return std::unexpected(std::move(next).error());
    }
    OwnedResult r = std::move(*next);
    if (!r) {
      ++nulls;
      continue;
    }
    nulls = 0;
    if (PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
      if (!current) current = std::move(r);
      continue;
    }
    if (!current) {
      outcomes.emplace_back(std::unexpected(connection_error(conn)));
    } else if (!succeeded(current.get())) {
      outcomes.emplace_back(std::unexpected(result_error(conn, current.get())));
    } else {
      outcomes.emplace_back(PgResult(current.release()));
    }
    current.reset();
  }
  const bool left = PQexitPipelineMode(conn) == 1;
  if (!left || outcomes.size() < statements.size()) return std::unexpected(connection_error(conn));
  return outcomes;
}

Result<std::vector<PgResult>> PgConnection::query_in_transaction(std::span<const PgPipelined> statements) {
  if (statements.empty()) return std::vector<PgResult>();
  if (transaction_state() != PgTransactionState::InTransaction) {
    return std::unexpected(storage_error("statements of a transaction were asked for outside one"));
  }
  return run_pipeline(statements, std::exchange(impl_->begin_pending, false));
}

Result<std::vector<PgResult>> PgConnection::query_as_one_transaction(std::span<const PgPipelined> statements) {
  if (statements.empty()) return std::vector<PgResult>();
  if (transaction_state() != PgTransactionState::Idle) {
    return std::unexpected(storage_error("statements that commit together were asked for inside a transaction"));
  }
  // Written or not, the statements before the one sync are one transaction, counted once.
  if (StatementTotals* counts = pg_counts()) counts->transactions.fetch_add(1, std::memory_order_relaxed);
  return run_pipeline(statements, false);
}

Result<std::vector<PgResult>> PgConnection::run_pipeline(std::span<const PgPipelined> statements, bool begin) {
  if (auto broken = impl_->unusable()) return std::unexpected(std::move(*broken));
  const PipelineParts parts = TRY(pipeline_parts(
      statements, [&](std::string_view sql, const std::vector<Oid>& oids) { return prepared_name(sql, oids); }));
  PGconn* conn = impl_->conn;
  for (std::size_t i = 0; i < statements.size(); ++i)
    count_statement(conn, statements[i].sql, begin && i == 0, false, true);
  count_round_trip();
  if (PQenterPipelineMode(conn) != 1) return std::unexpected(connection_error(conn));
  bool sent = !begin || PQsendQueryParams(conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
  for (std::size_t i = 0; i < statements.size() && sent; ++i) sent = send_pipelined(conn, statements[i], parts, i);
  sent = PQpipelineSync(conn) == 1 && sent;
  // A send that failed left nothing to wait for: the connection is lost.
  if (!sent) return std::unexpected(connection_error(conn));
  // One result per statement sent (BEGIN's first), each ended by a null, then the sync marker;
  // those after a failure come back as aborted. Two nulls in a row only come from a connection
  // that ended the stream early.
  std::vector<OwnedResult> results;
  results.reserve(statements.size() + 1);
  int nulls = 0;
  while (nulls < 2) {
    auto next = impl_->next_result();
    if (!next) {
      PQexitPipelineMode(conn);
      return std::unexpected(std::move(next).error());
    }
    OwnedResult r = std::move(*next);
    if (!r) {
      ++nulls;
      continue;
    }
    nulls = 0;
    if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    results.push_back(std::move(r));
  }
  const bool left = PQexitPipelineMode(conn) == 1;
  const std::size_t expected = statements.size() + (begin ? 1 : 0);
  if (!left || results.size() < expected) return std::unexpected(connection_error(conn));
  for (const OwnedResult& r : results) {
    if (!succeeded(r.get())) return std::unexpected(result_error(conn, r.get()));
  }
  std::vector<PgResult> out;
  out.reserve(statements.size());
  for (std::size_t i = begin ? 1 : 0; i < results.size(); ++i) out.push_back(PgResult(results[i].release()));
  return out;
}

void PgConnection::begin_with_next_statement() {
  impl_->begin_pending = true;
}

Result<void> PgConnection::end_transaction(bool commit) {
  // A transaction that never ran a statement was never opened on the server.
  if (std::exchange(impl_->begin_pending, false)) return {};
  return execute(commit ? "COMMIT" : "ROLLBACK");
}

Result<void> PgConnection::use_schema(std::string_view schema) {
  if (!impl_->schema.empty() && impl_->schema == schema) return {};
  // Not known to be set while the SET is in flight: a failure leaves the old path or none.
  impl_->schema.clear();
  TRY(execute("SET search_path TO " + quote_identifier(schema)));
  // A SET inside a transaction ends with it; only one that committed stays for later checkouts.
  if (transaction_state() == PgTransactionState::Idle) impl_->schema = std::string(schema);
  return {};
}

PgTransactionState PgConnection::transaction_state() const {
  if (impl_->begin_pending) return PgTransactionState::InTransaction;
  switch (PQtransactionStatus(impl_->conn)) {
    case PQTRANS_IDLE:
      return PgTransactionState::Idle;
    case PQTRANS_ACTIVE:
      return PgTransactionState::Active;
    case PQTRANS_INTRANS:
      return PgTransactionState::InTransaction;
    case PQTRANS_INERROR:
      return PgTransactionState::InFailedTransaction;
    case PQTRANS_UNKNOWN:
      return PgTransactionState::Unknown;
  }
  return PgTransactionState::Unknown;
}

bool PgConnection::is_ok() const {
  return !impl_->broken && PQstatus(impl_->conn) == CONNECTION_OK;
}

}  // namespace tarvok

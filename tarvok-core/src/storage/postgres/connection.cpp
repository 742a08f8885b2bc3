#include "storage/postgres/connection.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace tarvok {

namespace {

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

}  // namespace

StorageErrorKind pg_error_kind(std::string_view sqlstate) {
  if (sqlstate == "23505") return StorageErrorKind::UniqueViolation;
  if (sqlstate == "23503") return StorageErrorKind::ForeignKeyViolation;
  if (sqlstate == "23001") return StorageErrorKind::RestrictViolation;
  if (sqlstate == "23502") return StorageErrorKind::NotNullViolation;
  if (sqlstate == "23514") return StorageErrorKind::CheckViolation;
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

struct PgConnection::Impl {
  PGconn* conn = nullptr;
  ~Impl() {
    if (conn != nullptr) PQfinish(conn);
  }
};

PgConnection::PgConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgConnection::PgConnection(PgConnection&&) noexcept = default;
PgConnection& PgConnection::operator=(PgConnection&&) noexcept = default;
PgConnection::~PgConnection() = default;

Result<PgConnection> PgConnection::connect(const std::string& conninfo) {
  auto impl = std::make_unique<Impl>();
  impl->conn = PQconnectdb(conninfo.c_str());
  if (impl->conn == nullptr) return std::unexpected(storage_error("out of memory", StorageErrorKind::ConnectionLost));
  if (PQstatus(impl->conn) != CONNECTION_OK) return std::unexpected(connection_error(impl->conn));
  PQsetNoticeReceiver(impl->conn, ignore_notice, nullptr);
  return PgConnection(std::move(impl));
}

Result<void> PgConnection::execute(std::string_view sql) {
  std::string text(sql);
  // PQexec keeps only the last result of a multi-statement text and stops at the first error, so
  // checking that one result is enough.
  OwnedResult result(PQexec(impl_->conn, text.c_str()));
  if (!result) return std::unexpected(connection_error(impl_->conn));
  if (!succeeded(result.get())) return std::unexpected(result_error(impl_->conn, result.get()));
  return {};
}

Result<PgResult> PgConnection::query(std::string_view sql, std::span<const PgParam> params) {
  std::string text(sql);
  const std::size_t n = params.size();
  std::vector<Oid> oids(n);
  std::vector<const char*> values(n);
  std::vector<int> lengths(n);
  std::vector<int> formats(n);
  for (std::size_t i = 0; i < n; ++i) {
    oids[i] = params[i].oid;
    values[i] = params[i].value ? params[i].value->data() : nullptr;
    lengths[i] = params[i].value ? static_cast<int>(params[i].value->size()) : 0;
    formats[i] = params[i].format;
  }
  OwnedResult result(PQexecParams(impl_->conn, text.c_str(), static_cast<int>(n), oids.data(), values.data(),
                                  lengths.data(), formats.data(), /*resultFormat=*/1));
  if (!result) return std::unexpected(connection_error(impl_->conn));
  if (!succeeded(result.get())) return std::unexpected(result_error(impl_->conn, result.get()));
  return PgResult(result.release());
}

PgTransactionState PgConnection::transaction_state() const {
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
  return PQstatus(impl_->conn) == CONNECTION_OK;
}

}  // namespace tarvok

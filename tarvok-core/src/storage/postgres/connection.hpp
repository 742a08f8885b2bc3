#pragma once
// One PostgreSQL connection (RAII over libpq's PGconn) and the results it returns. A connection is
// used by one thread at a time.
//
// Every wait on the server is bounded: connecting by the connection string's connect_timeout (10 s
// when it sets none), each reply by the statement bound plus the connect bound. The statement
// bound is the session's statement_timeout, whoever set it (the string's options, PGOPTIONS, the
// role or database, the server's configuration), and 30 s, set at connect, when nobody did; so a
// live server cancels a long statement first and the connection stays usable, while a server that
// does not answer at all (frozen, or gone without a word) fails the call with a ConnectionLost
// error naming it and the bound, and the connection is closed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"

struct pg_conn;
struct pg_result;

namespace tarvok {

// Type oids of the parameters and columns the engine uses (pg_type.oid).
namespace pg_oid {
inline constexpr std::uint32_t kBool = 16;
inline constexpr std::uint32_t kBytea = 17;
inline constexpr std::uint32_t kInt8 = 20;
inline constexpr std::uint32_t kInt4 = 23;
inline constexpr std::uint32_t kText = 25;
inline constexpr std::uint32_t kFloat8 = 701;
inline constexpr std::uint32_t kTextArray = 1009;
inline constexpr std::uint32_t kInt4Array = 1007;
inline constexpr std::uint32_t kByteaArray = 1001;
inline constexpr std::uint32_t kInt8Array = 1016;
}  // namespace pg_oid

// One bound parameter of an extended-protocol query. `value` empty means SQL NULL; `format` 1 is
// binary (the bytes of the type's wire form), 0 is text. Oid 0 lets the server infer the type.
struct PgParam {
  std::uint32_t oid = 0;
  std::optional<std::string> value;
  int format = 1;
};

// How a statement with parameters runs: parsed afresh each time, or prepared once on the
// connection and executed by name from then on (for fixed texts run again and again).
enum class PgPlan : std::uint8_t { OneShot, Cached };

// The rows of one query. Rows and columns are 0-based; values of `PgConnection::query` are in
// binary wire form (big-endian integers, raw text bytes).
class PgResult {
 public:
  PgResult(PgResult&&) noexcept;
  PgResult& operator=(PgResult&&) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult();

  int rows() const;
  int columns() const;
  std::string_view column_name(int column) const;
  // The first column whose name equals `name` byte for byte (no case folding, unlike PQfnumber).
  std::optional<int> column_index(std::string_view name) const;
  std::uint32_t column_type(int column) const;
  bool is_null(int row, int column) const;
  // The value's bytes; empty for NULL (tell the two apart with is_null).
  std::string_view value(int row, int column) const;
  // Rows inserted, updated or deleted by the command; 0 for a command that reports none.
  std::int64_t affected_rows() const;

 private:
  friend class PgConnection;
  explicit PgResult(pg_result* result) : result_(result) {}
  pg_result* result_ = nullptr;
};

// One statement of PgConnection::query_each: text, parameters and plan as for query().
struct PgPipelined {
  std::string_view sql;
  std::span<const PgParam> params;
  PgPlan plan = PgPlan::OneShot;
};

// Where the connection stands in a transaction (PQtransactionStatus).
enum class PgTransactionState : std::uint8_t { Idle, Active, InTransaction, InFailedTransaction, Unknown };

// What a connection string asks of its connections: libpq's own keywords and values, and the
// connect bound read from them.
struct PgConnectSettings {
  std::vector<std::pair<std::string, std::string>> params;
  std::chrono::milliseconds connect_timeout{10000};  // 0: none (connect_timeout=0)
};

// Reads `conninfo` (a postgresql:// URL or key=value text) with libpq's parser, never by searching
// its text: connect_timeout in whole seconds as libpq takes it (PGCONNECT_TIMEOUT, then 10, when
// absent; one below 2 is taken as given). A text libpq cannot read is a Config error with libpq's
// reason, the URL's credentials scrubbed from it.
Result<PgConnectSettings> pg_connect_settings(const std::string& conninfo);

// Why a connection could not be opened, and whether trying again soon can help.
struct PgConnectFailure {
  enum class Kind : std::uint8_t {
    Lasting,   // refused, unknown role or database, failed login, bad settings: retrying cannot help
    TimedOut,  // the server did not complete the connection within the connect bound
    Busy,      // the server answered that it cannot take a session now (starting, too many clients)
  };
  CoreError error;  // a ConnectionLost Storage error with libpq's or the bound's message
  Kind kind = Kind::Lasting;
};

class PgConnection {
 public:
  // Connects with `settings`, waiting at most their connect bound and never past `deadline`. Other
  // Python threads run meanwhile (util/network_wait.hpp).
  static std::expected<PgConnection, PgConnectFailure> connect(
      const PgConnectSettings& settings,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // The same for a libpq connection string or a postgresql:// URL, failures as their error alone.
  static Result<PgConnection> connect(const std::string& conninfo);

  PgConnection(PgConnection&&) noexcept;
  PgConnection& operator=(PgConnection&&) noexcept;
  ~PgConnection();

  // Runs a text of one or more statements over the simple-query protocol (no parameters),
  // discarding any rows.
  Result<void> execute(std::string_view sql);

  // Runs one statement with bound parameters over the extended protocol; every result column is
  // returned in binary form. With PgPlan::Cached the text is prepared on this connection the first
  // time (per text and parameter types, up to a bound) and executed by name afterwards.
  Result<PgResult> query(std::string_view sql, std::span<const PgParam> params = {}, PgPlan plan = PgPlan::OneShot);

  // Runs `statements` outside any transaction, each committed on its own as if sent alone with
  // query(), in one round trip (libpq's pipeline mode, a sync after each): the server runs one
  // only after the one before it has committed. One outcome per statement, in order; a failed
  // statement is its own outcome and the ones after it still run. The outer error only when the
  // connection fails (the outcomes are then unknown) or a transaction is open (a Storage error).
  Result<std::vector<Result<PgResult>>> query_each(std::span<const PgPipelined> statements);

  // Runs `statements` in order inside the open transaction (its pending BEGIN sent first), in one
  // round trip (libpq's pipeline mode, one sync at the end). The same outcome as running them one
  // by one and stopping at the first that fails: the server skips the ones after it, the
  // transaction is left failed, and that first error is returned. Otherwise the results in order.
  // Outside a transaction a Storage error, nothing sent; no statements send nothing anywhere.
  Result<std::vector<PgResult>> query_in_transaction(std::span<const PgPipelined> statements);

  // Runs `statements` in order as one transaction of their own, in one round trip (libpq's
  // pipeline mode, no BEGIN, one sync at the end, where the server commits them together). The
  // same outcome as BEGIN, the statements, COMMIT: at the first failure the server skips the ones
  // after it and rolls all back, and that first error is returned; otherwise the results in order.
  // Settings a statement makes with set_config(..., true) hold for the statements after it and
  // for the commit. Inside an open transaction a Storage error, nothing sent.
  Result<std::vector<PgResult>> query_as_one_transaction(std::span<const PgPipelined> statements);

  // Points the search path at `schema` (sent as a quoted identifier); a connection already set to
  // it by an earlier call sends nothing.
  Result<void> use_schema(std::string_view schema);

  // Opens a transaction with the next statement run (execute or query): BEGIN travels with it in
  // one round trip. Until then the connection counts as in a transaction.
  void begin_with_next_statement();
  // COMMIT (or ROLLBACK) of the open transaction; one opened by begin_with_next_statement that ran
  // no statement ends without a round trip.
  Result<void> end_transaction(bool commit);

  PgTransactionState transaction_state() const;
  // False once the server connection is gone, or once a reply did not come within its bound.
  bool is_ok() const;

 private:
  struct Impl;
  explicit PgConnection(std::unique_ptr<Impl> impl);
  // The name `sql` is prepared under for these parameter types, preparing it (a round trip) the
  // first time; none once the connection holds as many prepared texts as it keeps.
  Result<const char*> prepared_name(std::string_view sql, const std::vector<std::uint32_t>& oids);
  // Sends `statements` (after a BEGIN with `begin`) and one sync, and reads their results.
  Result<std::vector<PgResult>> run_pipeline(std::span<const PgPipelined> statements, bool begin);
  std::unique_ptr<Impl> impl_;
};

// The kind of a failure from its SQLSTATE (23505 unique, 23503 foreign key, 23001 restrict, 23502
// not null, 23514 check, 42P07/42710/42P06 a table, type or schema that exists, class 08 connection).
StorageErrorKind pg_error_kind(std::string_view sqlstate);

}  // namespace tarvok

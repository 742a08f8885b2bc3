// The SQL seam of Storage (storage/sql_connection.hpp): the backends' connections behind one
// neutral face. Each backend adds one alternative to SqlConnection::Held and one arm to each
// visit below.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "storage/postgres/migration_session.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql_connection.hpp"
#include "storage/sql_connection_pg.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/migration_session.hpp"
#include "storage/sqlite/transaction.hpp"
#include "storage/storage.hpp"
#include "storage/storage_dispatch.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

// SqlConnection::Held holds one of the connections below: their types cannot be file-local.
namespace sql_seam {

// A PostgreSQL connection under its owner's guard (storage/sql_connection_pg.hpp).
struct PgHeld {
  std::shared_ptr<void> lease;
  PgConnection* conn = nullptr;
};

}  // namespace sql_seam

namespace {

using sql_seam::PgHeld;

Result<SqlRows> sqlite_rows(SqliteConnection& conn, const sql::Rendered& statement) {
  SqliteStatement stmt = TRY(sql::sqlite_prepare_bound(conn, statement));
  SqlRows out;
  const int n = stmt.column_count();
  for (int c = 0; c < n; ++c) out.columns.emplace_back(stmt.column_name(c));
  while (TRY(stmt.step())) {
    std::vector<SqlValue>& row = out.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
      switch (stmt.column_type(c)) {
        case SqliteColumnType::Integer:
          row.emplace_back(stmt.column_int64(c));
          break;
        case SqliteColumnType::Float:
          row.emplace_back(stmt.column_double(c));
          break;
        case SqliteColumnType::Text:
          row.emplace_back(std::string(stmt.column_text(c)));
          break;
        case SqliteColumnType::Blob: {
          auto blob = stmt.column_blob(c);
          row.emplace_back(std::vector<std::uint8_t>(blob.begin(), blob.end()));
          break;
        }
        case SqliteColumnType::Null:
          row.emplace_back(std::monostate{});
          break;
      }
    }
  }
  return out;
}

Result<SqlValue> pg_value(const PgResult& result, int row, int column) {
  if (result.is_null(row, column)) return SqlValue{};
  const std::string_view bytes = result.value(row, column);
  switch (result.column_type(column)) {
    case pg_oid::kBool:
      return SqlValue{std::int64_t{TRY(sql::pg_decode_bool(bytes)) ? 1 : 0}};
    case pg_oid::kInt4:
      return SqlValue{std::int64_t{TRY(sql::pg_decode_int4(bytes))}};
    case pg_oid::kInt8:
      return SqlValue{TRY(sql::pg_decode_int8(bytes))};
    case pg_oid::kFloat8:
      return SqlValue{TRY(sql::pg_decode_float8(bytes))};
    case pg_oid::kText:
      return SqlValue{std::string(bytes)};
    case pg_oid::kBytea:
      return SqlValue{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    default:
      return std::unexpected(storage_error(fmt::format("column \"{}\" has a type (oid {}) the SQL seam does not read",
                                                       result.column_name(column), result.column_type(column))));
  }
}

Result<SqlRows> pg_rows(PgConnection& conn, const sql::Rendered& statement) {
  PgResult result = TRY(sql::pg_query(conn, statement));
  SqlRows out;
  for (int c = 0; c < result.columns(); ++c) out.columns.emplace_back(result.column_name(c));
  out.rows.reserve(static_cast<std::size_t>(result.rows()));
  for (int r = 0; r < result.rows(); ++r) {
    std::vector<SqlValue>& row = out.rows.emplace_back();
    for (int c = 0; c < result.columns(); ++c) row.push_back(TRY(pg_value(result, r, c)));
  }
  return out;
}

}  // namespace

namespace sql_seam {

// A pooled SQLite connection whose writes are this process's writes: each autocommit write, and
// each transaction from BEGIN to its COMMIT or ROLLBACK, holds the write gate as every other writer
// of the process does (storage/sqlite/transaction.hpp). Outside it, a write would poll SQLite's lock
// in the busy handler while the gated writers keep it taken back to back, and miss every free
// moment until the busy time-out refused it with "database is locked".
struct SqliteHeld {
  PooledSqliteConnection conn;
  std::shared_ptr<SqliteWriteGate> gate;
  std::unique_lock<std::recursive_timed_mutex> turn;

  SqliteHeld(PooledSqliteConnection connection, std::shared_ptr<SqliteWriteGate> write_gate)
      : conn(std::move(connection)), gate(std::move(write_gate)) {}
  SqliteHeld(SqliteHeld&&) = default;
  SqliteHeld& operator=(SqliteHeld&&) = delete;
  ~SqliteHeld() { leave_turn(); }

  // As with_sqlite_writer: a gate not free within the busy time-out is passed by, leaving the wait
  // to SQLite. The depth count keeps the gate's own writer connection from a nested writer of this
  // thread, whose write could not go through beside this connection's.
  void take_turn() {
    if (!gate || turn.owns_lock()) return;
    std::unique_lock<std::recursive_timed_mutex> taken(gate->mu, std::defer_lock);
    if (!taken.try_lock_for(kSqliteWriteGateWait)) return;
    ++gate->depth;
    turn = std::move(taken);
  }
  void leave_turn() {
    if (!turn.owns_lock()) return;
    --gate->depth;
    turn.unlock();
  }
};

}  // namespace sql_seam

namespace {

using sql_seam::SqliteHeld;

Result<std::int64_t> sqlite_seam_execute(SqliteHeld& held, const sql::Rendered& statement) {
  if (held.conn->in_transaction()) return sql::sqlite_execute(*held.conn, statement);
  held.take_turn();
  auto changed = sql::sqlite_execute(*held.conn, statement);
  held.leave_turn();
  return changed;
}

Result<void> sqlite_seam_begin(SqliteHeld& held) {
  held.take_turn();
  auto begun = sqlite_begin(*held.conn, SqliteTxKind::Immediate);
  if (!begun) held.leave_turn();
  return begun;
}

Result<void> sqlite_seam_commit(SqliteHeld& held) {
  auto committed = sqlite_commit(*held.conn);
  // A failed commit is followed by the rollback, which lets the gate go.
  if (committed) held.leave_turn();
  return committed;
}

Result<void> sqlite_seam_rollback(SqliteHeld& held) {
  auto rolled = sqlite_rollback(*held.conn);
  held.leave_turn();
  return rolled;
}

Result<void> seam_pg_rollback(PgConnection& conn) {
  // A broken connection has no transaction left to end.
  if (conn.transaction_state() == PgTransactionState::Idle || !conn.is_ok()) return {};
  return conn.execute("ROLLBACK");
}

}  // namespace

struct SqlConnection::Held {
  std::variant<SqliteHeld, PgHeld> conn;
};

SqlConnection::SqlConnection(std::unique_ptr<Held> held) : held_(std::move(held)) {}
SqlConnection::SqlConnection(SqlConnection&&) noexcept = default;
SqlConnection& SqlConnection::operator=(SqlConnection&&) noexcept = default;
SqlConnection::~SqlConnection() = default;

SqlConnection sql_connection_over_pg(std::shared_ptr<void> lease, PgConnection& connection) {
  return SqlConnection(
      std::make_unique<SqlConnection::Held>(SqlConnection::Held{PgHeld{std::move(lease), &connection}}));
}

SqlDialect SqlConnection::dialect() const {
  return std::visit(Overloaded{[](const SqliteHeld&) { return SqlDialect::Sqlite; },
                               [](const PgHeld&) { return SqlDialect::Postgres; }},
                    held_->conn);
}

Result<SqlRows> SqlConnection::query(const sql::Rendered& statement) {
  return std::visit(Overloaded{[&](SqliteHeld& c) { return sqlite_rows(*c.conn, statement); },
                               [&](PgHeld& c) { return pg_rows(*c.conn, statement); }},
                    held_->conn);
}

Result<std::int64_t> SqlConnection::execute(const sql::Rendered& statement) {
  return std::visit(Overloaded{[&](SqliteHeld& c) { return sqlite_seam_execute(c, statement); },
                               [&](PgHeld& c) { return sql::pg_execute(*c.conn, statement); }},
                    held_->conn);
}

Result<void> SqlConnection::begin() {
  return std::visit(Overloaded{[](SqliteHeld& c) { return sqlite_seam_begin(c); },
                               [](PgHeld& c) { return c.conn->execute("BEGIN"); }},
                    held_->conn);
}

Result<void> SqlConnection::commit() {
  return std::visit(Overloaded{[](SqliteHeld& c) { return sqlite_seam_commit(c); },
                               [](PgHeld& c) { return c.conn->execute("COMMIT"); }},
                    held_->conn);
}

Result<void> SqlConnection::rollback() {
  return std::visit(Overloaded{[](SqliteHeld& c) { return sqlite_seam_rollback(c); },
                               [](PgHeld& c) { return seam_pg_rollback(*c.conn); }},
                    held_->conn);
}

Result<std::vector<std::string>> SqlConnection::run_migrations(std::string_view ledger,
                                                               const MigrationList& migrations) {
  return std::visit(Overloaded{[&](SqliteHeld& c) { return run_migrations_sqlite(*c.conn, ledger, migrations); },
                               [&](PgHeld& c) { return run_migrations_pg(*c.conn, ledger, migrations); }},
                    held_->conn);
}

Result<SqlConnection> Storage::checkout_sql_connection() const {
  return storage_detail::dispatch(
      backend_,
      [](const SqliteStorage& s) -> Result<SqlConnection> {
        PooledSqliteConnection conn = TRY(s.pool->get());
        return SqlConnection(
            std::make_unique<SqlConnection::Held>(SqlConnection::Held{SqliteHeld(std::move(conn), s.write_gate)}));
      },
      [](const RedisBackend&) -> Result<SqlConnection> {
        return std::unexpected(config_error("the redis backend has no SQL connection"));
      },
      [](const PostgresStorage& s) -> Result<SqlConnection> {
        // The lease keeps the pooled connection checked out for as long as the SqlConnection lives.
        auto pooled = std::make_shared<PooledPgConnection>(TRY(checkout_connection(s)));
        PgConnection& conn = **pooled;
        return sql_connection_over_pg(std::move(pooled), conn);
      });
}

std::optional<SqlDialect> Storage::sql_dialect() const {
  return storage_detail::dispatch(
      backend_, [](const SqliteStorage&) -> std::optional<SqlDialect> { return SqlDialect::Sqlite; },
      [](const RedisBackend&) -> std::optional<SqlDialect> { return std::nullopt; },
      [](const PostgresStorage&) -> std::optional<SqlDialect> { return SqlDialect::Postgres; });
}

}  // namespace tarvok

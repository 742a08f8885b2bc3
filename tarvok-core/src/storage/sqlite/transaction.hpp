#pragma once
// The shape of every SQLite operation: check a connection out (the Pool error when none comes in
// time), run the body in autocommit or inside one transaction, give the connection back. A
// transaction commits when the body succeeds and rolls back on any error of the body or of the
// commit; a failing rollback's own error is returned instead.
#include "storage/sqlite/backend_only.hpp"

#include <chrono>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "job/core_error.hpp"
#include "storage/sql_common/finish_transaction.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// How long a writer waits for the process's write gate before it goes on without it: the busy
// time-out every connection sets.
inline constexpr std::chrono::milliseconds kSqliteWriteGateWait{5000};

enum class SqliteTxKind {
  Immediate,  // "BEGIN IMMEDIATE": every multi-statement mutation; takes the write lock at once
  Exclusive,  // "BEGIN EXCLUSIVE": lock acquisition
  Deferred,   // "BEGIN": dead-letter retry, the archive sweep, topic leasing, migrations
};

Result<void> sqlite_begin(SqliteConnection& conn, SqliteTxKind kind);
Result<void> sqlite_commit(SqliteConnection& conn);
// Rolls back when a transaction is open; nothing when SQLite already ended it.
Result<void> sqlite_rollback(SqliteConnection& conn);

// Runs `body(conn)` (returning Result<T>) inside one transaction of `kind` on `conn`.
template <class F>
auto sqlite_transaction(SqliteConnection& conn, SqliteTxKind kind, F&& body)
    -> std::invoke_result_t<F, SqliteConnection&> {
  TRY(sqlite_begin(conn, kind));
  return finish_transaction<sqlite_commit, sqlite_rollback>(conn, std::forward<F>(body)(conn));
}

// Runs `body(conn)` inside a savepoint of the enclosing transaction: released on success, rolled
// back to (and released) on error, leaving the enclosing transaction open.
Result<void> sqlite_savepoint_begin(SqliteConnection& conn);
Result<void> sqlite_savepoint_release(SqliteConnection& conn);
Result<void> sqlite_savepoint_rollback(SqliteConnection& conn);

template <class F>
auto sqlite_savepoint(SqliteConnection& conn, F&& body) -> std::invoke_result_t<F, SqliteConnection&> {
  TRY(sqlite_savepoint_begin(conn));
  auto outcome = std::forward<F>(body)(conn);
  if (outcome) {
    TRY(sqlite_savepoint_release(conn));
    return outcome;
  }
  TRY(sqlite_savepoint_rollback(conn));
  return outcome;
}

// Checks a connection out and runs `body(conn)` in autocommit: for reads (a write in autocommit
// goes through with_sqlite_writer).
template <class F>
auto with_sqlite_connection(const SqliteStorage& storage, F&& body) -> std::invoke_result_t<F, SqliteConnection&> {
  auto conn = TRY(storage.pool->get());
  return std::forward<F>(body)(*conn);
}

// The gate's writer connection for its outermost holder (opened on first use, replaced when a
// failed rollback left it inside a transaction); null when it cannot be opened, and the caller
// then takes a pooled connection.
SqliteConnection* sqlite_gate_writer(SqliteWriteGate& gate, SqlitePool& pool);

// Runs `body(conn)` as one of this process's writes: with the storage's write gate held, on the
// gate's one writer connection, so this process's writers wait for each other on the gate (woken
// as soon as the holder is done) rather than polling SQLite's write lock in its busy handler,
// where a process that is busy writing lets a poller miss every free moment until the busy time-out
// fails it with "database is locked". The outermost holder then takes its turn with the other
// processes' writers (writer_turns.hpp) within the same time-out, going on without one past it. A gate
// not free within the busy time-out (a writer nested in another's transaction) is passed by,
// leaving the wait to SQLite as before; a thread already holding it passes, on a pooled connection.
template <class F>
auto with_sqlite_writer(const SqliteStorage& storage, F&& body) -> std::invoke_result_t<F, SqliteConnection&> {
  std::unique_lock<std::recursive_timed_mutex> gate;
  if (storage.write_gate) {
    SqliteWriteGate& shared = *storage.write_gate;
    gate = std::unique_lock(shared.mu, std::defer_lock);
    if (gate.try_lock_for(kSqliteWriteGateWait) && shared.depth == 0) {
      if (SqliteConnection* writer = sqlite_gate_writer(shared, *storage.pool)) {
        ++shared.depth;
        struct Leave {
          int& depth;
          ~Leave() { --depth; }
        } leave{shared.depth};
        const SqliteWriterTurn turn(shared.turns.get(), kSqliteWriteGateWait);
        return std::forward<F>(body)(*writer);
      }
    }
  }
  auto conn = TRY(storage.pool->get());
  return std::forward<F>(body)(*conn);
}

// Checks a connection out and runs `body(conn)` in one transaction of `kind`. Immediate and
// exclusive transactions are writes of this process (with_sqlite_writer); deferred ones, which
// begin as reads, take a pooled connection.
template <class F>
auto run_in_sqlite_transaction(const SqliteStorage& storage, SqliteTxKind kind, F&& body)
    -> std::invoke_result_t<F, SqliteConnection&> {
  if (kind == SqliteTxKind::Deferred) {
    auto conn = TRY(storage.pool->get());
    return sqlite_transaction(*conn, kind, std::forward<F>(body));
  }
  return with_sqlite_writer(
      storage, [&](SqliteConnection& conn) { return sqlite_transaction(conn, kind, std::forward<F>(body)); });
}

template <class F>
auto run_in_immediate_transaction(const SqliteStorage& storage, F&& body)
    -> std::invoke_result_t<F, SqliteConnection&> {
  return run_in_sqlite_transaction(storage, SqliteTxKind::Immediate, std::forward<F>(body));
}

}  // namespace tarvok

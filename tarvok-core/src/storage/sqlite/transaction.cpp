#include "storage/sqlite/transaction.hpp"

namespace tarvok {

Result<void> sqlite_begin(SqliteConnection& conn, SqliteTxKind kind) {
  switch (kind) {
    case SqliteTxKind::Immediate:
      return conn.execute("BEGIN IMMEDIATE");
    case SqliteTxKind::Exclusive:
      return conn.execute("BEGIN EXCLUSIVE");
    case SqliteTxKind::Deferred:
      return conn.execute("BEGIN");
  }
  return conn.execute("BEGIN IMMEDIATE");
}

Result<void> sqlite_commit(SqliteConnection& conn) {
  return conn.execute("COMMIT");
}

Result<void> sqlite_rollback(SqliteConnection& conn) {
  // SQLite rolls some failures back itself (a full disk, an interrupted statement); a second
  // ROLLBACK would then fail with "no transaction is active".
  if (!conn.in_transaction()) return {};
  return conn.execute("ROLLBACK");
}

// One name serves every level: SQLite nests savepoints of the same name, and RELEASE or
// ROLLBACK TO reaches the innermost.
Result<void> sqlite_savepoint_begin(SqliteConnection& conn) {
  return conn.execute("SAVEPOINT tarvok_sp");
}

Result<void> sqlite_savepoint_release(SqliteConnection& conn) {
  return conn.execute("RELEASE SAVEPOINT tarvok_sp");
}

Result<void> sqlite_savepoint_rollback(SqliteConnection& conn) {
  TRY(conn.execute("ROLLBACK TO SAVEPOINT tarvok_sp"));
  return conn.execute("RELEASE SAVEPOINT tarvok_sp");
}

SqliteConnection* sqlite_gate_writer(SqliteWriteGate& gate, SqlitePool& pool) {
  if (gate.writer && gate.writer->in_transaction()) gate.writer.reset();
  if (!gate.writer) {
    auto opened = pool.open_detached();
    if (!opened) return nullptr;
    gate.writer.emplace(std::move(*opened));
  }
  return &*gate.writer;
}

}  // namespace tarvok

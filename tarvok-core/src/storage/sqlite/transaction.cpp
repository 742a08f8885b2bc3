#include "storage/sqlite/transaction.hpp"

namespace tarvok {

namespace {

// Transaction control runs several times a job on the hot path: its statements stay prepared on
// the connection instead of being parsed again by every exec.
Result<void> run_kept(SqliteConnection& conn, std::string_view sql) {
  SqliteStatement statement = TRY(conn.prepare(sql));
  while (TRY(statement.step())) {
  }
  return {};
}

}  // namespace

Result<void> sqlite_begin(SqliteConnection& conn, SqliteTxKind kind) {
  switch (kind) {
    case SqliteTxKind::Immediate:
      return run_kept(conn, "BEGIN IMMEDIATE");
    case SqliteTxKind::Exclusive:
      return run_kept(conn, "BEGIN EXCLUSIVE");
    case SqliteTxKind::Deferred:
      return run_kept(conn, "BEGIN");
  }
  return run_kept(conn, "BEGIN IMMEDIATE");
}

Result<void> sqlite_commit(SqliteConnection& conn) {
  return run_kept(conn, "COMMIT");
}

Result<void> sqlite_rollback(SqliteConnection& conn) {
  // SQLite rolls some failures back itself (a full disk, an interrupted statement); a second
  // ROLLBACK would then fail with "no transaction is active".
  if (!conn.in_transaction()) return {};
  return run_kept(conn, "ROLLBACK");
}

// One name serves every level: SQLite nests savepoints of the same name, and RELEASE or
// ROLLBACK TO reaches the innermost.
Result<void> sqlite_savepoint_begin(SqliteConnection& conn) {
  return run_kept(conn, "SAVEPOINT tarvok_sp");
}

Result<void> sqlite_savepoint_release(SqliteConnection& conn) {
  return run_kept(conn, "RELEASE SAVEPOINT tarvok_sp");
}

Result<void> sqlite_savepoint_rollback(SqliteConnection& conn) {
  TRY(run_kept(conn, "ROLLBACK TO SAVEPOINT tarvok_sp"));
  return run_kept(conn, "RELEASE SAVEPOINT tarvok_sp");
}

SqliteConnection* sqlite_gate_writer(SqliteWriteGate& gate, SqlitePool& pool) {
  if (gate.writer && gate.writer->in_transaction()) gate.writer.reset();
  if (!gate.writer) {
    auto opened = pool.open_detached();
    if (!opened) return nullptr;
    if (!gate.turns_opened) {
      gate.turns = SqliteWriterTurns::open(opened->file_path());
      gate.turns_opened = true;
    }
    if (!gate.checkpointer) {
      // Without a connection of its own to copy with, the writer goes on checkpointing itself.
      if (auto own = pool.open_detached()) {
        gate.checkpointer = std::make_unique<SqliteCheckpointer>(
            std::move(*own), gate.mu, [&gate]() -> SqliteConnection* { return gate.writer ? &*gate.writer : nullptr; },
            SqliteCheckpointLimits{}, gate.turns.get());
      }
    }
    // This process's writes nearly all go through this connection: it looks for the write lock
    // often while another process holds it, within the same time-out.
    opened->set_busy_timeout(SqliteConnection::kDefaultBusyTimeoutMs);
    if (gate.checkpointer) {
      opened->watch_log([checkpointer = gate.checkpointer.get()](int frames) { checkpointer->after_commit(frames); });
    }
    gate.writer.emplace(std::move(*opened));
  }
  return &*gate.writer;
}

}  // namespace tarvok

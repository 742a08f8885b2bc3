#pragma once
// The SQLite backend record: one database file behind a pool of connections, with the in-process
// wake state its scheduler waits on. Copies share everything; the pool closes with the last copy.
#include "storage/sqlite/backend_only.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "storage/process_state.hpp"
#include "storage/records.hpp"
#include "storage/sqlite/checkpointer.hpp"
#include "storage/sqlite/pool.hpp"
#include "storage/sqlite/writer_turns.hpp"
#include "util/notify_signal.hpp"

namespace tarvok {

// Serialises this process's write transactions (see run_in_sqlite_transaction): threads of one
// process queue on `mu` and wake as soon as the writer commits, instead of polling SQLite's write
// lock in its busy handler; the processes' gate holders do the same on the database's writer turns
// (writer_turns.hpp). The outermost holder writes on `writer`, one connection kept for it:
// SQLite drops a connection's page cache whenever another connection has written since its last
// transaction, so writers taking turns on pooled connections would read every page they touch
// again, while on one connection each finds the pages the previous one left. The writer's commits
// leave copying the write-ahead log back to `checkpointer`, outside the gate.
struct SqliteWriteGate {
  std::recursive_timed_mutex mu;
  // Guarded by `mu`. The outermost holder takes `turns` with the other processes' writers (opened
  // with the first writer; it outlives the checkpointer, which takes them too); the checkpointer,
  // made with the first writer, outlives every writer.
  int depth = 0;
  bool turns_opened = false;
  std::unique_ptr<SqliteWriterTurns> turns;
  std::unique_ptr<SqliteCheckpointer> checkpointer;
  std::optional<SqliteConnection> writer;
};

struct SqliteStorage {
  std::shared_ptr<SqlitePool> pool;
  std::shared_ptr<QuotaCache> quota_cache;
  std::shared_ptr<NotifySignal> wake_signal;
  std::shared_ptr<WakeState> wake_state;
  // Set once a push listener runs on this storage; completions then wake in-process dependents.
  std::shared_ptr<std::atomic<bool>> push_dispatch;
  std::shared_ptr<SqliteWriteGate> write_gate = std::make_shared<SqliteWriteGate>();
};

// The per-connection set-up: WAL journal, 5 s busy time-out, 64 MiB journal size limit,
// synchronous NORMAL, a checkpoint every kSqliteCheckpointFrames WAL pages (a page the hot path
// rewrites many times is copied back once per checkpoint, not once per 1,000 pages), each one
// statement, stopping at the first failure.
struct SqlitePragmaCustomizer {
  static Result<void> on_acquire(SqliteConnection& connection);
  static constexpr std::string_view debug_name() { return "SqlitePragmaCustomizer"; }
};

// Pool settings tests may shorten; the queue always opens with the defaults.
struct SqliteOpenOptions {
  std::chrono::milliseconds checkout_timeout{30000};
  SqlitePoolConfig::Clock clock;
};

// Opens `path` (created when missing) with `pool_size` connections, all opened at once; migrates
// when `auto_migrate` is set. A pool that cannot open its connections in time is the Pool error.
Result<SqliteStorage> sqlite_open(const std::string& path, std::size_t pool_size, bool auto_migrate,
                                  const SqliteOpenOptions& options = {});

// Applies the core migrations the file lacks, then archives every finished job left in `jobs`.
Result<MigrationReport> sqlite_migrate(const SqliteStorage& storage);

// Whether the migration ledger exists: a catalog read, never DDL.
Result<bool> sqlite_is_migrated(const SqliteStorage& storage);

}  // namespace tarvok

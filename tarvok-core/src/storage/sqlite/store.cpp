#include "storage/sqlite/store.hpp"

#include <fmt/format.h>

#include "migrations/core_migrations.hpp"
#include "storage/sql_common/migration_driver.hpp"
#include "storage/sql_common/row_readers.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/migration_session.hpp"
#include "storage/sqlite/named_columns.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

Result<void> SqlitePragmaCustomizer::on_acquire(SqliteConnection& connection) {
  TRY(connection.execute("PRAGMA journal_mode = WAL"));
  TRY(connection.execute("PRAGMA busy_timeout = 5000"));
  TRY(connection.execute("PRAGMA journal_size_limit = 67108864"));
  TRY(connection.execute("PRAGMA synchronous = NORMAL"));
  // Formatted once, on the first connection, and reused by later ones; C++ makes this
  // initialisation safe across threads.
  static const std::string autocheckpoint = fmt::format("PRAGMA wal_autocheckpoint = {}", kSqliteCheckpointFrames);
  TRY(connection.execute(autocheckpoint));
  return {};
}

Result<SqliteStorage> sqlite_open(const std::string& path, std::size_t pool_size, bool auto_migrate,
                                  const SqliteOpenOptions& options) {
  SqlitePoolConfig config;
  config.path = path;
  config.max_size = pool_size;
  config.checkout_timeout = options.checkout_timeout;
  config.set_up = &SqlitePragmaCustomizer::on_acquire;
  config.clock = options.clock;
  // `write_gate` isn't listed, so its default initialiser runs: each open gets a gate of its own,
  // which copies of the storage share.
  SqliteStorage storage{
      .pool = TRY(SqlitePool::build(std::move(config))),
      .quota_cache = std::make_shared<QuotaCache>(),
      .wake_signal = std::make_shared<NotifySignal>(),
      .wake_state = std::make_shared<WakeState>(),
      .push_dispatch = std::make_shared<std::atomic<bool>>(false),
  };
  // On a failed migration the local storage, the only copy so far, is destroyed and the caller
  // gets just the error.
  if (auto_migrate) TRY(sqlite_migrate(storage));
  return storage;
}

Result<MigrationReport> sqlite_migrate(const SqliteStorage& storage) {
  MigrationReport report;
  report.applied = TRY(with_sqlite_connection(
      storage, [](SqliteConnection& conn) { return run_migrations_sqlite(conn, kCoreLedger, core_migrations()); }));
  // Runs after the migrations, so it works on the current schema. kMaxMillis as the cut-off leaves
  // no finished job out for being too recent.
  report.archived_jobs = TRY(sqlite_archive_old_jobs(storage, kMaxMillis));
  return report;
}

Result<bool> sqlite_is_migrated(const SqliteStorage& storage) {
  return with_sqlite_connection(storage, [](SqliteConnection& conn) -> Result<bool> {
    auto stmt = TRY(conn.prepare(kSqliteIsMigratedQuery));
    // No row and a count of 0 both mean not migrated; a count of 1 gives true.
    if (!TRY(stmt.step())) return false;
    return TRY(sqlite_bigint_by_name(stmt, "count")) > 0;
  });
}

}  // namespace tarvok

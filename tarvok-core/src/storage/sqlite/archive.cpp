#include "storage/sqlite/archive.hpp"

#include "storage/sql/sqlite_binding.hpp"
#include "storage/sql_common/archive_sweep.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok {

Result<std::int64_t> sqlite_archive_old_jobs_tx(SqliteConnection& conn, std::int64_t cutoff) {
  const auto statements = sql::archive_sweep_statements(SqlDialect::Sqlite, cutoff);
  const std::int64_t archived = TRY(sql::sqlite_execute(conn, statements.insert));
  TRY(sql::sqlite_execute(conn, statements.remove));
  return archived;
}

Result<std::int64_t> sqlite_archive_old_jobs(const SqliteStorage& storage, std::int64_t cutoff) {
  return run_in_sqlite_transaction(storage, SqliteTxKind::Deferred,
                                   [&](SqliteConnection& conn) { return sqlite_archive_old_jobs_tx(conn, cutoff); });
}

}  // namespace tarvok

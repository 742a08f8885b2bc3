/*
 * Runs migration statements on an SQLite connection and reads back the applied versions, turning
 * chosen failures into success by matching the error text.
 */
#include "storage/sqlite/migration_session.hpp"

#include "storage/sqlite/named_columns.hpp"

namespace tarvok {

Result<void> execute_migration_statement_sqlite(SqliteConnection& connection, std::string_view sql,
                                                std::uint8_t tolerate) {
  auto done = connection.execute(sql);
  if (done) return done;
  const std::string text = done.error().display();
  if (tolerate == kTolerateDuplicateColumn && text.find("duplicate column") != std::string::npos) return {};
  // Any other nonzero tolerance lands here. A "no such column" error then passes, while a
  // "duplicate column" one is still returned.
  if (tolerate != kTolerateNone && tolerate != kTolerateDuplicateColumn &&
      text.find("no such column") != std::string::npos) {
    return {};
  }
  return done;
}

Result<std::vector<std::string>> load_applied_versions_sqlite(SqliteConnection& connection, std::string_view query) {
  SqliteStatement statement = TRY(connection.prepare_uncached(query));
  return read_version_rows_sqlite(statement);
}

}  // namespace tarvok

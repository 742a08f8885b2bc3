/*
 * Keeps the periodic task registrations on SQLite. Reads go through query_entries on a plain
 * connection, and single-statement changes go through changed_rows on the writer, which reports
 * whether a row was hit. Registration alone needs two statements, so it runs in an immediate
 * transaction and may run twice.
 */
#include "storage/sqlite/periodic.hpp"

#include "storage/registration_checks.hpp"
#include "storage/sql/statements/schedules_settings.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok {

namespace {
constexpr SqlDialect kDialect = SqlDialect::Sqlite;

// Tries the update first and inserts only when it changed no row. Both statements must share the
// caller's transaction, so that no other writer can come between them.
Result<void> register_periodic_tx(SqliteConnection& conn, const PeriodicEntry& entry) {
  if (TRY(sql::sqlite_execute(conn, TRY(sql::update_periodic_tasks_definition(kDialect, entry)))) == 0) {
    TRY(sql::sqlite_execute(conn, sql::insert_periodic_tasks(kDialect, entry)));
  }
  return {};
}

Result<std::vector<PeriodicEntry>> query_entries(const SqliteStorage& storage, const sql::Rendered& statement) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_query_rows<PeriodicEntry>(conn, statement,
                                                 [](sql::SqliteRowReader& r) { return sql::read_periodic_entry(r); });
  });
}

// Takes the rendered statement as a Result, so a rendering failure is returned before the writer
// is asked for. A statement that matches nothing gives false, not an error: deleting an unknown
// name, for example.
Result<bool> changed_rows(const SqliteStorage& storage, Result<sql::Rendered> statement) {
  if (!statement) return std::unexpected(std::move(statement).error());
  return with_sqlite_writer(
      storage, [&](SqliteConnection& conn) -> Result<bool> { return TRY(sql::sqlite_execute(conn, *statement)) != 0; });
}
}  // namespace

// The entry is checked before any transaction begins, so a rejected one touches no row.
Result<void> sqlite_register_periodic(const SqliteStorage& storage, const PeriodicEntry& entry) {
  TRY(check_periodic_registration(entry));
  auto body = [&](SqliteConnection& conn) { return register_periodic_tx(conn, entry); };
  auto first = run_in_immediate_transaction(storage, body);
  // A unique violation means the row exists although the update had matched none. The second run
  // starts again from the update, which can now find that row. Other errors are returned at once,
  // and a second violation goes to the caller.
  if (first || !first.error().is_unique_violation()) return first;
  return run_in_immediate_transaction(storage, body);
}

Result<std::vector<PeriodicEntry>> sqlite_list_periodic(const SqliteStorage& storage,
                                                        const std::optional<std::string>& namespace_name) {
  return query_entries(storage, sql::select_periodic_tasks(kDialect, namespace_name));
}

Result<bool> sqlite_delete_periodic(const SqliteStorage& storage, const std::string& name,
                                    const std::optional<std::string>& namespace_name) {
  return changed_rows(storage, sql::delete_periodic_tasks_by_name(kDialect, namespace_name, name));
}

Result<bool> sqlite_set_periodic_enabled(const SqliteStorage& storage, const std::string& name, bool enabled,
                                         const std::optional<std::string>& namespace_name) {
  return changed_rows(storage, sql::update_periodic_tasks_enabled(kDialect, namespace_name, name, enabled));
}

Result<std::vector<PeriodicEntry>> sqlite_list_due_periodic(const SqliteStorage& storage, std::int64_t now,
                                                            const std::optional<std::string>& namespace_name) {
  return query_entries(storage, sql::select_periodic_tasks_due(kDialect, now, namespace_name));
}

Result<bool> sqlite_advance_periodic(const SqliteStorage& storage, const std::string& name, std::int64_t last_run,
                                     std::int64_t next_run, std::int64_t expected_next_run,
                                     const std::optional<std::string>& namespace_name) {
  // The expected value guards the update. If two schedulers both saw next_run 1000 and the first
  // moves it to 2000, the second still looks for 1000, changes no row and gets false.
  return changed_rows(storage, sql::update_periodic_tasks_run_times_guarded(kDialect, namespace_name, name, last_run,
                                                                            next_run, expected_next_run));
}

}  // namespace tarvok

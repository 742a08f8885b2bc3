/*
 * Reads and writes dashboard settings and circuit-breaker rows, one rendered SQLite statement per
 * operation. Reads run in a callback under with_sqlite_connection and writes in one under
 * with_sqlite_writer, and TRY hands a failed step back to the caller as the function's own error.
 * A row that isn't there is no error: it comes back as an empty optional, an empty collection or
 * false. The circuit-breaker read is split in two, so that it can also run on a connection the
 * caller already holds.
 */
#include "storage/sqlite/settings.hpp"

#include "storage/sql/statements/circuit_breakers.hpp"
#include "storage/sql/statements/schedules_settings.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {
constexpr SqlDialect kDialect = SqlDialect::Sqlite;
using sql::SqliteRowReader;
}  // namespace

Result<std::optional<std::string>> sqlite_get_setting(const SqliteStorage& storage, const std::string& key) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<std::optional<std::string>> {
    auto row = TRY(sqlite_query_one<sql::SettingRow>(conn, sql::select_setting_by_key(kDialect, key),
                                                     [](SqliteRowReader& r) { return sql::read_setting_row(r); }));
    // An absent key is a successful but empty answer, which keeps it apart from a stored empty
    // string and from a failed read.
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(std::move(row->value));
  });
}

Result<void> sqlite_set_setting(const SqliteStorage& storage, const std::string& key, const std::string& value) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<void> {
    TRY(sql::sqlite_execute(conn, sql::upsert_dashboard_settings(kDialect, key, value, now_ms())));
    return {};
  });
}

Result<std::map<std::string, std::string>> sqlite_list_settings(const SqliteStorage& storage) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<std::map<std::string, std::string>> {
    auto rows = TRY(sql::sqlite_query_rows<sql::SettingRow>(
        conn, sql::select_settings_all(kDialect), [](SqliteRowReader& r) { return sql::read_setting_row(r); }));
    std::map<std::string, std::string> out;
    // The rows are discarded afterwards, so their strings are moved out. The map orders the result
    // by key, whatever order the rows came in.
    for (auto& row : rows) out.emplace(std::move(row.key), std::move(row.value));
    return out;
  });
}

Result<bool> sqlite_delete_setting(const SqliteStorage& storage, const std::string& key) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<bool> {
    // The changed-row count becomes the answer: 0 for an absent key gives false, not an error.
    return TRY(sql::sqlite_execute(conn, sql::delete_dashboard_settings_by_key(kDialect, key))) != 0;
  });
}

Result<bool> sqlite_set_setting_if(const SqliteStorage& storage, const std::string& key,
                                   const std::optional<std::string>& expected, const std::string& value) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<bool> {
    const std::int64_t now = now_ms();
    // An `expected` holding an empty string still counts as given and takes the update; only
    // nullopt takes the insert. With expected "a" and value "b", a row still holding "a" is
    // changed and the answer is true; if it now holds "c", no row matches and the answer is false.
    const sql::Rendered statement =
        expected ? TRY(sql::update_dashboard_settings_value_if(kDialect, key, *expected, value, now))
                 : sql::insert_dashboard_settings_if_absent(kDialect, key, value, now);
    return TRY(sql::sqlite_execute(conn, statement)) != 0;
  });
}

Result<std::optional<CircuitBreakerState>> sqlite_load_circuit_breaker(const SqliteStorage& storage,
                                                                       const std::string& task_name) {
  return with_sqlite_connection(storage,
                                [&](SqliteConnection& conn) { return sqlite_read_circuit_breaker(conn, task_name); });
}

Result<std::optional<CircuitBreakerState>> sqlite_read_circuit_breaker(SqliteConnection& conn,
                                                                       const std::string& task_name) {
  // Runs on the caller's connection and opens nothing itself, so inside a transaction it also sees
  // that transaction's own uncommitted writes.
  return sqlite_query_one<CircuitBreakerState>(conn, sql::select_circuit_breaker_by_task(kDialect, task_name),
                                               [](SqliteRowReader& r) { return sql::read_circuit_breaker_state(r); });
}

Result<std::vector<CircuitBreakerState>> sqlite_list_circuit_breakers(const SqliteStorage& storage) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_query_rows<CircuitBreakerState>(
        conn, sql::select_circuit_breakers_all(kDialect),
        [](SqliteRowReader& r) { return sql::read_circuit_breaker_state(r); });
  });
}

Result<void> sqlite_save_circuit_breaker(const SqliteStorage& storage, const CircuitBreakerState& state) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<void> {
    TRY(sql::sqlite_execute(conn, sql::upsert_circuit_breakers(kDialect, state)));
    return {};
  });
}

}  // namespace tarvok

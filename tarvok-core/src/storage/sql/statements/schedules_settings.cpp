/*
 * Builds the SQL statements for periodic tasks, paused queues, dashboard settings and rate limits,
 * and executes none of them: a caller gets the rendered text with its bound values. Small
 * condition builders produce fragments that the statement functions combine, so the rule for
 * finding a row by namespace and name stands in one place for updates and deletes alike. Inserts
 * and upserts fill a row column by column and hand it to an overload of the same name that takes
 * the row. Updates return a Result, so rendering can fail and must be checked before use. Guarded
 * updates carry the expected old value in their WHERE clause, and the number of changed rows tells
 * whether they won.
 */
#include "storage/sql/statements/schedules_settings.hpp"

#include <utility>

#include "storage/sql/assembled_select.hpp"
#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace {

// Names are matched within a namespace, so callers pass the namespace along with the name; the
// same task name may stand in several namespaces.
Sql periodic_by_name(const std::optional<std::string>& namespace_name, std::string_view name) {
  return and_periodic_tasks_name_eq(namespace_filter(periodic_tasks::namespace_, namespace_name), name);
}

Sql queue_state_by_name(const std::optional<std::string>& namespace_name, std::string_view queue_name) {
  return and_queue_state_queue_name_eq(namespace_filter(queue_state::namespace_, namespace_name), queue_name);
}

// Shared SET part of the plain and the guarded run-time update. It has no WHERE clause yet, so
// each caller must add one before rendering. The int8 binds are 8-byte integers, not 8-bit ones.
Update periodic_run_times(std::int64_t last_run, std::int64_t next_run) {
  Update u(periodic_tasks::table);
  u.set(periodic_tasks::last_run, int8(last_run)).set(periodic_tasks::next_run, int8(next_run));
  return u;
}

}  // namespace

// ---- Filters -----------------------------------------------------------------------------------

Sql where_periodic_due(std::int64_t now) {
  // The bound is inclusive: with next_run 1000 a task is due at now 1000 but not at 999. A
  // disabled task is not due however old its next_run is.
  return and_(eq(periodic_tasks::enabled, boolean(true)), le(periodic_tasks::next_run, int8(now)));
}

Sql where_periodic_cron_changed_or_no_timezone(std::string_view cron_expr) {
  // Half of the test for a registration that has a timezone; it leaves the comparison with a
  // stored zone to where_periodic_schedule_changed.
  return or_(ne(periodic_tasks::cron_expr, text(cron_expr)), is_null(periodic_tasks::timezone));
}

Sql where_periodic_schedule_changed(std::string_view cron_expr, std::string_view timezone) {
  // The IS NULL arm makes a zone added to a registration without one count: != is not true
  // against NULL.
  return or_(where_periodic_cron_changed_or_no_timezone(cron_expr), ne(periodic_tasks::timezone, text(timezone)));
}

Sql where_periodic_cron_changed_or_timezone_set(std::string_view cron_expr) {
  // For a registration without a timezone: a stored zone means the schedule was read differently
  // before, so it counts as changed even when the cron text is equal.
  return or_(ne(periodic_tasks::cron_expr, text(cron_expr)), is_not_null(periodic_tasks::timezone));
}

Sql periodic_schedule_condition(std::string_view cron_expr, const std::optional<std::string>& timezone) {
  // True when the stored schedule differs from the given one. With equal cron text, stored NULL
  // against a given "UTC" is a change through the IS NULL arm, stored "UTC" against none is a
  // change through IS NOT NULL, and "UTC" against "UTC" or NULL against none is no change.
  return timezone ? where_periodic_schedule_changed(cron_expr, *timezone)
                  : where_periodic_cron_changed_or_timezone_set(cron_expr);
}

Sql where_setting_key_and_value(std::string_view key, std::string_view value) {
  return and_(eq(dashboard_settings::key, text(key)), eq(dashboard_settings::value, text(value)));
}

Sql and_periodic_tasks_name_eq(Sql filter, std::string_view name) {
  return and_(std::move(filter), eq(periodic_tasks::name, text(name)));
}

Sql and_queue_state_queue_name_eq(Sql filter, std::string_view queue_name) {
  return and_(std::move(filter), eq(queue_state::queue_name, text(queue_name)));
}

Sql and_queue_state_paused_eq(Sql filter, bool paused) {
  return and_(std::move(filter), eq(queue_state::paused, boolean(paused)));
}

// ---- periodic_tasks ----------------------------------------------------------------------------

Rendered insert_periodic_tasks(SqlDialect dialect, const PeriodicEntry& e) {
  // last_run is not among the values, since a newly registered task has not run yet.
  InsertRow row;
  row.value(periodic_tasks::name, text(e.name))
      .value(periodic_tasks::task_name, text(e.task_name))
      .value(periodic_tasks::cron_expr, text(e.cron_expr))
      .value(periodic_tasks::args, opt_bytes(e.args))
      .value(periodic_tasks::kwargs, opt_bytes(e.kwargs))
      .value(periodic_tasks::queue, text(e.queue))
      .value(periodic_tasks::enabled, boolean(e.enabled))
      .value(periodic_tasks::next_run, int8(e.next_run))
      .value(periodic_tasks::timezone, opt_text(e.timezone))
      .value(periodic_tasks::namespace_, opt_text(e.namespace_));
  return insert_periodic_tasks(dialect, std::move(row));
}

Result<Rendered> update_periodic_tasks_definition(SqlDialect dialect, const PeriodicEntry& e) {
  // Every right-hand side sees the row as it was, so the condition compares the stored schedule
  // although the same statement assigns the new one.
  Sql next_run =
      case_when(periodic_schedule_condition(e.cron_expr, e.timezone), int8(e.next_run), Sql(periodic_tasks::next_run));
  // Registering a known task again leaves enabled and last_run untouched, so a task that was
  // switched off stays off. next_run moves only if the schedule changed: with an unchanged one, a
  // stored 1000 survives an incoming 2000, so repeated registration cannot keep pushing a due run
  // into the future.
  return Update(periodic_tasks::table)
      .set(periodic_tasks::task_name, text(e.task_name))
      .set(periodic_tasks::cron_expr, text(e.cron_expr))
      .set(periodic_tasks::args, bytes(e.args))
      .set(periodic_tasks::kwargs, bytes(e.kwargs))
      .set(periodic_tasks::queue, text(e.queue))
      .set(periodic_tasks::timezone, text(e.timezone))
      .set(periodic_tasks::next_run, std::move(next_run))
      .where(periodic_by_name(e.namespace_, e.name))
      .render(dialect);
}

Result<Rendered> update_periodic_tasks_enabled(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                               std::string_view name, bool enabled) {
  return Update(periodic_tasks::table)
      .set(periodic_tasks::enabled, boolean(enabled))
      .where(periodic_by_name(namespace_name, name))
      .render(dialect);
}

Result<Rendered> update_periodic_tasks_run_times(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                                 std::string_view name, std::int64_t last_run, std::int64_t next_run) {
  // Unguarded: the times are written whatever next_run the row holds. Where several schedulers may
  // act on one task, the guarded form tells which of them took the run.
  return periodic_run_times(last_run, next_run).where(periodic_by_name(namespace_name, name)).render(dialect);
}

Result<Rendered> update_periodic_tasks_run_times_guarded(SqlDialect dialect,
                                                         const std::optional<std::string>& namespace_name,
                                                         std::string_view name, std::int64_t last_run,
                                                         std::int64_t next_run, std::int64_t expected_next_run) {
  // Of two schedulers that both read next_run 1000 and want to set 2000, the first changes the
  // row; the second then finds 2000 instead of 1000 and changes none. This works only if the new
  // next_run differs from the expected one, otherwise both would match.
  return periodic_run_times(last_run, next_run)
      .where(periodic_by_name(namespace_name, name))
      .where(eq(periodic_tasks::next_run, int8(expected_next_run)))
      .render(dialect);
}

Rendered delete_periodic_tasks_by_name(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                       std::string_view name) {
  return Delete(periodic_tasks::table).where(periodic_by_name(namespace_name, name)).render(dialect);
}

Rendered select_periodic_tasks(SqlDialect dialect, const std::optional<std::string>& namespace_name) {
  return assembled_select_periodic_tasks()
      .where(namespace_filter(periodic_tasks::namespace_, namespace_name))
      .render(dialect);
}

Rendered select_periodic_tasks_due(SqlDialect dialect, std::int64_t now,
                                   const std::optional<std::string>& namespace_name) {
  // The rows come in no promised order and without a limit. A row read here is not reserved;
  // another scheduler can read the same one.
  return assembled_select_periodic_tasks()
      .where(where_periodic_due(now))
      .where(namespace_eq_if(periodic_tasks::namespace_, namespace_name))
      .render(dialect);
}

// ---- queue_state -------------------------------------------------------------------------------

Rendered insert_queue_state(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                            std::string_view queue_name, std::int64_t paused_at) {
  // A row is inserted as already paused, so pausing a queue needs no second statement after the
  // insert.
  InsertRow row;
  row.value(queue_state::queue_name, text(queue_name))
      .value(queue_state::paused, boolean(true))
      .value(queue_state::paused_at, int8(paused_at))
      .value(queue_state::namespace_, opt_text(namespace_name));
  return insert_queue_state(dialect, std::move(row));
}

Result<Rendered> update_queue_state_pause(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                          std::string_view queue_name, std::int64_t paused_at) {
  // Changes only an existing row; zero rows changed means the queue has none yet and needs the
  // insert. Pausing a queue that is already paused replaces its paused_at with the new time.
  return Update(queue_state::table)
      .set(queue_state::paused, boolean(true))
      .set(queue_state::paused_at, int8(paused_at))
      .where(queue_state_by_name(namespace_name, queue_name))
      .render(dialect);
}

Rendered delete_queue_state_by_queue(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                     std::string_view queue_name) {
  return Delete(queue_state::table).where(queue_state_by_name(namespace_name, queue_name)).render(dialect);
}

Rendered select_paused_queue_names(SqlDialect dialect, const std::optional<std::string>& namespace_name) {
  // Filters on the paused flag rather than on the row's presence, so a row whose flag is false is
  // not reported.
  return Select(queue_state::table)
      .columns(Sql(queue_state::queue_name))
      .where(and_queue_state_paused_eq(namespace_filter(queue_state::namespace_, namespace_name), true))
      .render(dialect);
}

// ---- dashboard_settings ------------------------------------------------------------------------

namespace {

// Shared by the upsert and the insert-if-absent, so both write a new setting with the same
// columns.
InsertRow setting_row(std::string_view key, std::string_view value, std::int64_t updated_at) {
  InsertRow row;
  row.value(dashboard_settings::key, text(key))
      .value(dashboard_settings::value, text(value))
      .value(dashboard_settings::updated_at, int8(updated_at));
  return row;
}

}  // namespace

Rendered upsert_dashboard_settings(SqlDialect dialect, std::string_view key, std::string_view value,
                                   std::int64_t updated_at) {
  Assignments changes;
  // The changes for a key that already exists. The key itself is left out because it is what
  // identified the row; value and updated_at are bound here in addition to their binds in the
  // inserted row.
  changes.set(dashboard_settings::value, text(value)).set(dashboard_settings::updated_at, int8(updated_at));
  return upsert_dashboard_settings(dialect, setting_row(key, value, updated_at), std::move(changes));
}

Rendered insert_dashboard_settings_if_absent(SqlDialect dialect, std::string_view key, std::string_view value,
                                             std::int64_t updated_at) {
  return insert_dashboard_settings_if_absent(dialect, setting_row(key, value, updated_at));
}

Result<Rendered> update_dashboard_settings_value_if(SqlDialect dialect, std::string_view key, std::string_view expected,
                                                    std::string_view value, std::int64_t updated_at) {
  // A compare-and-set: if two writers both expect "a" and write "b" and "c", the first to commit
  // wins and the other changes no row. Only the value is compared, not updated_at, so a value that
  // changed and was later restored still matches. An absent key also changes no row.
  return Update(dashboard_settings::table)
      .set(dashboard_settings::value, text(value))
      .set(dashboard_settings::updated_at, int8(updated_at))
      .where(where_setting_key_and_value(key, expected))
      .render(dialect);
}

Rendered delete_dashboard_settings_by_key(SqlDialect dialect, std::string_view key) {
  return Delete(dashboard_settings::table).where(eq(dashboard_settings::key, text(key))).render(dialect);
}

Rendered select_settings_all(SqlDialect dialect) {
  return Select(dashboard_settings::table).columns(dashboard_settings_select_all()).render(dialect);
}

Rendered select_setting_by_key(SqlDialect dialect, std::string_view key) {
  return Select(dashboard_settings::table)
      .columns(dashboard_settings_select_all())
      .where(eq(dashboard_settings::key, text(key)))
      .limit(1)
      .render(dialect);
}

// ---- rate_limits -------------------------------------------------------------------------------

Rendered upsert_rate_limits(SqlDialect dialect, const RateLimitRow& b) {
  // One list feeds both the inserted row and the conflict assignments, so a column added here
  // reaches both and they cannot drift apart.
  const std::pair<Column, Sql> values[] = {
      {rate_limits::key, text(b.key)},
      {rate_limits::tokens, float8(b.tokens)},
      {rate_limits::max_tokens, float8(b.max_tokens)},
      {rate_limits::refill_rate, float8(b.refill_rate)},
      {rate_limits::last_refill, int8(b.last_refill)},
  };
  // PostgreSQL's conflict branch rewrites all five columns with the values bound once more.
  InsertRow row;
  Assignments changes;
  for (const auto& [column, value] : values) {
    // The value is copied into the row, not moved, because the next line needs it again.
    row.value(column, value);
    changes.set(column, value);
  }
  return upsert_rate_limits(dialect, std::move(row), std::move(changes));
}

Rendered select_rate_limit_by_key_sqlite(std::string_view key) {
  // Takes no dialect, as its column list is the SQLite one; rendering it for PostgreSQL would pair
  // that list with the wrong database.
  return Select(rate_limits::table)
      .columns(rate_limits_select_all_sqlite())
      .where(eq(rate_limits::key, text(key)))
      .limit(1)
      .render(SqlDialect::Sqlite);
}

}  // namespace tarvok::sql

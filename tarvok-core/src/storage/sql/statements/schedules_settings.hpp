#pragma once
// Statements of the small service tables: the cron registrations (`periodic_tasks`), the paused
// queues (`queue_state`), the settings store (`dashboard_settings`) and the token buckets
// (`rate_limits`). A periodic registration or a pause marker is addressed by its name within the
// caller's namespace: namespace = ? when the caller has one, namespace IS NULL when not, so no
// namespace ever touches another's rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "job/core_error.hpp"
#include "job/periodic.hpp"
#include "storage/sql/statement.hpp"
#include "storage/sql/statements/coordination_rows.hpp"

namespace tarvok::sql {

// ---- Filters -----------------------------------------------------------------------------------
Sql where_periodic_due(std::int64_t now);  // enabled = true AND next_run <= now
Sql where_periodic_cron_changed_or_no_timezone(std::string_view cron_expr);
Sql where_periodic_schedule_changed(std::string_view cron_expr, std::string_view timezone);
Sql where_periodic_cron_changed_or_timezone_set(std::string_view cron_expr);
// Whether a re-registration changes the schedule as stored: the cron text differs, or the time
// zone does, where an absent zone equals only an absent one.
Sql periodic_schedule_condition(std::string_view cron_expr, const std::optional<std::string>& timezone);
Sql where_setting_key_and_value(std::string_view key, std::string_view value);
// Extenders: `filter` becomes (filter AND term).
Sql and_periodic_tasks_name_eq(Sql filter, std::string_view name);
Sql and_queue_state_queue_name_eq(Sql filter, std::string_view queue_name);
Sql and_queue_state_paused_eq(Sql filter, bool paused);

// ---- periodic_tasks ----------------------------------------------------------------------------
// A first registration: every column but last_run; absent args, kwargs, timezone and namespace
// take the column default (NULL).
Rendered insert_periodic_tasks(SqlDialect dialect, const PeriodicEntry& entry);
// A re-registration in place: rewrites task_name, cron_expr, args, kwargs, queue and timezone
// (absent ones become NULL) and replaces next_run with `entry.next_run` only when the schedule
// changed; enabled and last_run are kept. No row changed means there is none to rewrite.
Result<Rendered> update_periodic_tasks_definition(SqlDialect dialect, const PeriodicEntry& entry);
Result<Rendered> update_periodic_tasks_enabled(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                               std::string_view name, bool enabled);
Result<Rendered> update_periodic_tasks_run_times(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                                 std::string_view name, std::int64_t last_run, std::int64_t next_run);
// The advance of a fired registration that only succeeds while next_run is still the one its
// caller saw due, so two schedulers cannot both fire one registration: the caller that sees a row
// changed owns the firing.
Result<Rendered> update_periodic_tasks_run_times_guarded(SqlDialect dialect,
                                                         const std::optional<std::string>& namespace_name,
                                                         std::string_view name, std::int64_t last_run,
                                                         std::int64_t next_run, std::int64_t expected_next_run);
Rendered delete_periodic_tasks_by_name(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                       std::string_view name);
// The registrations of one namespace, or those without one (read_periodic_entry).
Rendered select_periodic_tasks(SqlDialect dialect, const std::optional<std::string>& namespace_name);
// Enabled registrations due at `now`; of every namespace when none is given (read_periodic_entry).
Rendered select_periodic_tasks_due(SqlDialect dialect, std::int64_t now,
                                   const std::optional<std::string>& namespace_name);

// ---- queue_state -------------------------------------------------------------------------------
Rendered insert_queue_state(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                            std::string_view queue_name, std::int64_t paused_at);
Result<Rendered> update_queue_state_pause(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                          std::string_view queue_name, std::int64_t paused_at);
Rendered delete_queue_state_by_queue(SqlDialect dialect, const std::optional<std::string>& namespace_name,
                                     std::string_view queue_name);
Rendered select_paused_queue_names(SqlDialect dialect, const std::optional<std::string>& namespace_name);

// ---- dashboard_settings ------------------------------------------------------------------------
Rendered upsert_dashboard_settings(SqlDialect dialect, std::string_view key, std::string_view value,
                                   std::int64_t updated_at);
// Writes only a key that is not set (no conflict target: any unique key suppresses it).
Rendered insert_dashboard_settings_if_absent(SqlDialect dialect, std::string_view key, std::string_view value,
                                             std::int64_t updated_at);
// Compare-and-set: changes the row only while it still holds `expected`.
Result<Rendered> update_dashboard_settings_value_if(SqlDialect dialect, std::string_view key, std::string_view expected,
                                                    std::string_view value, std::int64_t updated_at);
Rendered delete_dashboard_settings_by_key(SqlDialect dialect, std::string_view key);
Rendered select_settings_all(SqlDialect dialect);                          // read_setting_row
Rendered select_setting_by_key(SqlDialect dialect, std::string_view key);  // read_setting_row

// ---- rate_limits -------------------------------------------------------------------------------
// SQLite: REPLACE INTO. PostgreSQL: ON CONFLICT (key) DO UPDATE of all five columns, bound again.
Rendered upsert_rate_limits(SqlDialect dialect, const RateLimitRow& bucket);
// The bucket read inside the take's BEGIN IMMEDIATE (read_rate_limit_row); PostgreSQL reads it
// with its fixed FOR UPDATE text instead.
Rendered select_rate_limit_by_key_sqlite(std::string_view key);

}  // namespace tarvok::sql

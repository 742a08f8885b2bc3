#pragma once
// Periodic tasks (periodic_tasks) on SQLite: cron registrations addressed by namespace and name
// (an absent namespace is a value of its own), listed, paused, resumed, deleted, and moved on by
// the periodic duty after each firing.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/periodic.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// Writes a first registration or rewrites an existing one (enabled and last_run kept; next_run
// replaced only when the cron expression or the time zone changed). An entry with kwargs is the
// Config error. A registration that loses a race to a concurrent first one is retried once.
Result<void> sqlite_register_periodic(const SqliteStorage& storage, const PeriodicEntry& entry);
// The registrations of the namespace, or those without one.
Result<std::vector<PeriodicEntry>> sqlite_list_periodic(const SqliteStorage& storage,
                                                        const std::optional<std::string>& namespace_name);
Result<bool> sqlite_delete_periodic(const SqliteStorage& storage, const std::string& name,
                                    const std::optional<std::string>& namespace_name);
Result<bool> sqlite_set_periodic_enabled(const SqliteStorage& storage, const std::string& name, bool enabled,
                                         const std::optional<std::string>& namespace_name);
// Enabled registrations with next_run <= now; of every namespace when none is given.
Result<std::vector<PeriodicEntry>> sqlite_list_due_periodic(const SqliteStorage& storage, std::int64_t now,
                                                            const std::optional<std::string>& namespace_name);
// Moves a fired registration on, only while its next_run is still `expected_next_run` (the one the
// caller saw due): true when this call advanced it, so of two schedulers firing one task only one
// wins. A task deleted meanwhile gives false.
Result<bool> sqlite_advance_periodic(const SqliteStorage& storage, const std::string& name, std::int64_t last_run,
                                     std::int64_t next_run, std::int64_t expected_next_run,
                                     const std::optional<std::string>& namespace_name);

}  // namespace tarvok

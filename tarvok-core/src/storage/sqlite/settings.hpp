#pragma once
// The settings store (dashboard_settings) and the persisted circuit breakers on SQLite: single
// autocommit statements keyed by the table's primary key.
#include "storage/sqlite/backend_only.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "job/admission_records.hpp"
#include "job/core_error.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

Result<std::optional<std::string>> sqlite_get_setting(const SqliteStorage& storage, const std::string& key);
// Inserts or overwrites.
Result<void> sqlite_set_setting(const SqliteStorage& storage, const std::string& key, const std::string& value);
Result<std::map<std::string, std::string>> sqlite_list_settings(const SqliteStorage& storage);
// True when a row was deleted.
Result<bool> sqlite_delete_setting(const SqliteStorage& storage, const std::string& key);
// Compare-and-set: with `expected` the row must still hold it; without, the key must be absent.
// False (no error) when the expectation no longer holds.
Result<bool> sqlite_set_setting_if(const SqliteStorage& storage, const std::string& key,
                                   const std::optional<std::string>& expected, const std::string& value);

Result<std::optional<CircuitBreakerState>> sqlite_load_circuit_breaker(const SqliteStorage& storage,
                                                                       const std::string& task_name);
// The same row read on `conn`, inside whatever transaction the caller holds there.
Result<std::optional<CircuitBreakerState>> sqlite_read_circuit_breaker(SqliteConnection& conn,
                                                                       const std::string& task_name);
Result<std::vector<CircuitBreakerState>> sqlite_list_circuit_breakers(const SqliteStorage& storage);
// Replaces the task's row with exactly `state`.
Result<void> sqlite_save_circuit_breaker(const SqliteStorage& storage, const CircuitBreakerState& state);

}  // namespace tarvok

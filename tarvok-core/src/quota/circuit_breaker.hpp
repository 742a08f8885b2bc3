#pragma once
// The circuit breaker of a task: enough failures within a window open it, an open breaker holds the
// task's jobs back until its cooldown has passed, then a few probe jobs decide whether it closes.
// The state lives in the storage (one row per task, shared by every worker); each operation loads
// it, applies one transition and saves the whole record when anything changed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "job/admission_records.hpp"
#include "job/core_error.hpp"

namespace tarvok {

class Storage;

// The breaker settings of a task, copied into its row when the row is first created.
struct CircuitBreakerSettings {
  std::int32_t threshold = 0;
  std::int64_t window_ms = 0;
  std::int64_t cooldown_ms = 0;
  std::int32_t half_open_max_probes = 5;
  double half_open_success_rate = 0.8;
};

// Refuses a success rate that is not a finite number from 0 to 1: a NaN rate would never close
// the breaker and could not even be stored as JSON.
Result<void> validate_circuit_breaker_settings(const CircuitBreakerSettings& settings);

// A closed breaker with no failures.
CircuitBreakerState new_circuit_breaker(std::string task_name, const CircuitBreakerSettings& settings);

// The transitions, at wall-clock `now` (ms since the epoch). `save` is the record to store, none
// when nothing changes.
struct CircuitAdmission {
  bool allowed = false;
  std::optional<CircuitBreakerState> save;
};
CircuitAdmission circuit_admission(const CircuitBreakerState& state, std::int64_t now);
std::optional<CircuitBreakerState> circuit_after_failure(const CircuitBreakerState& state, std::int64_t now);
std::optional<CircuitBreakerState> circuit_after_success(const CircuitBreakerState& state, std::int64_t now);

// Creates the task's row when it has none; an existing row keeps its settings and state.
Result<void> ensure_circuit_breaker(const Storage& storage, const std::string& task_name,
                                    const CircuitBreakerSettings& settings);
// Whether a job of the task may run now; true for a task without a row.
Result<bool> circuit_allows(const Storage& storage, const std::string& task_name);
// Records a failed or a successful attempt; nothing for a task without a row.
Result<void> record_circuit_failure(const Storage& storage, const std::string& task_name);
Result<void> record_circuit_success(const Storage& storage, const std::string& task_name);
// Records `count` successful attempts, one after the other, with one read and at most one write.
Result<void> record_circuit_successes(const Storage& storage, const std::string& task_name, std::size_t count);
// The same on the task's row as the caller read it (none: the task has no breaker, nothing is
// written), with at most one write.
Result<void> record_circuit_successes_on(const Storage& storage, std::optional<CircuitBreakerState> row,
                                         std::size_t count);

}  // namespace tarvok

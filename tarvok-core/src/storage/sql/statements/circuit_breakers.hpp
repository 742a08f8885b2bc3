#pragma once
// The statements of the circuit breakers, one row per task: the save of a whole breaker state and
// the reads of one or all breakers.
#include <string_view>

#include "job/admission_records.hpp"
#include "job/core_error.hpp"
#include "storage/sql/statement.hpp"

namespace tarvok::sql {

// The fourteen values of a breaker row in column order; an absent last_failure_at, opened_at or
// half_open_at is left to NULL.
InsertRow circuit_breakers_insert_row(const CircuitBreakerState& state);
// The DO UPDATE SET list of the PostgreSQL save: every column, but the three optional times only
// when the state holds them (an absent one keeps the stored value).
Assignments circuit_breakers_changeset_all_pg(const CircuitBreakerState& state);
// Saves a breaker whole. PostgreSQL updates the existing row and keeps the optional times the
// state lacks; SQLite replaces the row (REPLACE INTO), so those times become NULL there.
Rendered upsert_circuit_breakers(SqlDialect dialect, const CircuitBreakerState& state);

Rendered select_circuit_breakers_all(SqlDialect dialect);
// At most one row; none means the task has no breaker yet.
Rendered select_circuit_breaker_by_task(SqlDialect dialect, std::string_view task_name);

// A breaker row in column order (SqliteRowReader or PgRowReader).
template <class R>
Result<CircuitBreakerState> read_circuit_breaker_state(R& r) {
  CircuitBreakerState s;
  s.task_name = TRY(r.text());
  s.state = TRY(r.int4());
  s.failure_count = TRY(r.int4());
  s.last_failure_at = TRY(r.opt_int8());
  s.opened_at = TRY(r.opt_int8());
  s.half_open_at = TRY(r.opt_int8());
  s.threshold = TRY(r.int4());
  s.window_ms = TRY(r.int8());
  s.cooldown_ms = TRY(r.int8());
  s.half_open_max_probes = TRY(r.int4());
  s.half_open_success_rate = TRY(r.float8());
  s.half_open_probe_count = TRY(r.int4());
  s.half_open_success_count = TRY(r.int4());
  s.half_open_failure_count = TRY(r.int4());
  return s;
}

}  // namespace tarvok::sql

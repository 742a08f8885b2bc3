/*
 * Renders the SQL that saves a circuit breaker and reads one or all of them back; running the
 * statements is left to the caller. A save turns one CircuitBreakerState into an insert row, adds
 * an assignment list for PostgreSQL, and hands both to the upsert overload that takes them. Both
 * reads use the same select list, whose column order has to agree with the positional
 * read_circuit_breaker_state. The lookup by task shares two static statements between calls.
 */
#include "storage/sql/statements/circuit_breakers.hpp"

#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace cb = circuit_breakers;

InsertRow circuit_breakers_insert_row(const CircuitBreakerState& s) {
  InsertRow row;
  row.value(cb::task_name, text(s.task_name))
      .value(cb::state, int4(s.state))
      .value(cb::failure_count, int4(s.failure_count))
      .value(cb::last_failure_at, opt_int8(s.last_failure_at))
      .value(cb::opened_at, opt_int8(s.opened_at))
      .value(cb::half_open_at, opt_int8(s.half_open_at))
      .value(cb::threshold, int4(s.threshold))
      .value(cb::window_ms, int8(s.window_ms))
      .value(cb::cooldown_ms, int8(s.cooldown_ms))
      .value(cb::half_open_max_probes, int4(s.half_open_max_probes))
      .value(cb::half_open_success_rate, float8(s.half_open_success_rate))
      .value(cb::half_open_probe_count, int4(s.half_open_probe_count))
      .value(cb::half_open_success_count, int4(s.half_open_success_count))
      .value(cb::half_open_failure_count, int4(s.half_open_failure_count));
  return row;
}

// Every column, an absent time written as NULL: a save leaves exactly the state given.
Assignments circuit_breakers_changeset_all_pg(const CircuitBreakerState& s) {
  return Assignments()
      .set(cb::task_name, text(s.task_name))
      .set(cb::state, int4(s.state))
      .set(cb::failure_count, int4(s.failure_count))
      .set(cb::last_failure_at, int8(s.last_failure_at))
      .set(cb::opened_at, int8(s.opened_at))
      .set(cb::half_open_at, int8(s.half_open_at))
      .set(cb::threshold, int4(s.threshold))
      .set(cb::window_ms, int8(s.window_ms))
      .set(cb::cooldown_ms, int8(s.cooldown_ms))
      .set(cb::half_open_max_probes, int4(s.half_open_max_probes))
      .set(cb::half_open_success_rate, float8(s.half_open_success_rate))
      .set(cb::half_open_probe_count, int4(s.half_open_probe_count))
      .set(cb::half_open_success_count, int4(s.half_open_success_count))
      .set(cb::half_open_failure_count, int4(s.half_open_failure_count));
}

Rendered upsert_circuit_breakers(SqlDialect dialect, const CircuitBreakerState& state) {
  // SQLite writes REPLACE INTO and never looks at the assignments.
  Assignments changes = dialect == SqlDialect::Postgres ? circuit_breakers_changeset_all_pg(state) : Assignments();
  // This calls the overload that takes a prepared row, not itself. The row is needed in both
  // dialects, while the assignments are empty for SQLite.
  return upsert_circuit_breakers(dialect, circuit_breakers_insert_row(state), std::move(changes));
}

// There is no filter, order or limit, so a caller that needs a stable sequence has to sort the
// rows itself.
Rendered select_circuit_breakers_all(SqlDialect dialect) {
  return Select(cb::table).columns(circuit_breakers_select_all()).render(dialect);
}

// Every settle reads its tasks' breakers: the statement is rendered once per dialect and only the
// name (its first bind) is set anew.
Rendered select_circuit_breaker_by_task(SqlDialect dialect, std::string_view task_name) {
  auto rendered = [](SqlDialect d) {
    // The text given to eq only creates the bind; its value is replaced before a statement is
    // returned.
    return Select(cb::table)
        .columns(circuit_breakers_select_all())
        .where(eq(cb::task_name, text("")))
        .limit(1)
        .render(d);
  };
  // Function-local statics are initialised once even when several threads arrive together, and
  // being const they can be copied concurrently afterwards.
  static const Rendered sqlite = rendered(SqlDialect::Sqlite);
  static const Rendered postgres = rendered(SqlDialect::Postgres);
  // A copy is required because the next line changes a bind, and the shared statement must stay as
  // it was rendered.
  Rendered out = dialect == SqlDialect::Sqlite ? sqlite : postgres;
  // front() is the task name only while that condition holds the first bind; a bound condition
  // placed ahead of it would receive the name instead. The std::string owns its characters, so the
  // result may outlive the view passed in.
  out.binds.front().value = std::string(task_name);
  return out;
}

}  // namespace tarvok::sql

/*
 * Builds and exposes to Python the settings object of one task. At static initialisation the last
 * definition enters the constructor block into the class's registry. A Python call then has its
 * arguments matched against the parameter list and read by position into a fresh value, while
 * attribute access goes through a table of getters and setters bound to the same fields. Both
 * routes meet only in the value itself, so a new setting needs a field, a table entry, a parameter
 * name and a read at the matching position.
 */
#include "py_task_config.hpp"

#include "binding/methods.hpp"

namespace tarvok::py {

// PyGetSetDef holds plain C function pointers, so each entry names its member as a template
// argument instead of passing it at run time.
std::span<const PyGetSetDef> ClassInfo<PyTaskConfig>::intrinsic() {
  using C = PyTaskConfig;
  // Static because the returned span only points into this array; a local one would dangle. It is
  // built on the first call and holds no terminating null entry: the length travels in the span
  // alone.
  static const PyGetSetDef items[] = {
      field_rw<&C::name>("name", "The task name these settings apply to."),
      field_rw<&C::max_retries>(
          "max_retries",
          "How many times a failed job of the task is retried before it is dead-lettered,\nin place of the budget "
          "each job was enqueued with; `None` (the default) keeps each job's own."),
      field_rw<&C::retry_backoff>(
          "retry_backoff",
          "Base delay of the exponential retry back-off, in seconds (default 1.0).\n\n"
          "Retry n of a job (n = 1 after the first failed attempt) waits a uniformly drawn time between 0\n"
          "and min(retry_backoff * 2**(n - 1), max_retry_delay) seconds (a full jitter; the exponent stops\n"
          "growing at 30, max_retry_delay defaults to 300). Where `retry_delays` lists a delay for retry n,\n"
          "that delay is used exactly instead. A task given no PyTaskConfig backs off the same way from\n"
          "1 second, at most 300."),
      field_rw<&C::timeout>("timeout", "Not applied by the worker: a job's time-out is the one it was enqueued with."),
      field_rw<&C::priority>(
          "priority",
          "Not applied by the worker: a job keeps the priority it was enqueued with\n(a higher priority runs first)."),
      field_rw<&C::rate_limit>("rate_limit",
                               "Cap on how fast the task's jobs are dispatched, a rate text such as \"100/m\"\n(a "
                               "count at least 1, a slash, and s, m or h); `None` for no cap."),
      field_rw<&C::queue>("queue", "Not applied by the worker: a job runs on the queue it was enqueued on."),
      field_rw<&C::circuit_breaker_threshold>("circuit_breaker_threshold",
                                              "Failures within `circuit_breaker_window` that open the task's circuit "
                                              "breaker;\nthe task has a breaker only when this is set."),
      field_rw<&C::circuit_breaker_window>("circuit_breaker_window",
                                           "The window, in seconds, in which the breaker counts failures."),
      field_rw<&C::circuit_breaker_cooldown>(
          "circuit_breaker_cooldown",
          "How long, in seconds, an open breaker stays open before it lets probes through."),
      field_rw<&C::retry_delays>("retry_delays",
                                 "Explicit delay in seconds before each retry (entry 0 before the first retry),\nin "
                                 "place of the exponential back-off."),
      field_rw<&C::max_retry_delay>("max_retry_delay", "Upper bound, in seconds, of an exponential back-off delay."),
      field_rw<&C::max_concurrent>(
          "max_concurrent", "Cap on the task's jobs running at once, counted across all workers of the namespace."),
      field_rw<&C::circuit_breaker_half_open_probes>("circuit_breaker_half_open_probes",
                                                     "Probes a half-open breaker lets through."),
      field_rw<&C::circuit_breaker_half_open_success_rate>(
          "circuit_breaker_half_open_success_rate",
          "Share of successful probes (0 to 1) that closes a half-open breaker."),
      field_rw<&C::max_in_flight_per_task>("max_in_flight_per_task",
                                           "Cap on the task's dispatched, unfinished jobs in one worker."),
      field_rw<&C::retry_budget>("retry_budget", "Retry-rate cap, same syntax as `rate_limit` (e.g. \"100/m\")."),
      field_rw<&C::on_excess>("on_excess",
                              "What a saturated rate limit does to the task's jobs: \"defer\" (the default)\n"
                              "puts them back for later, \"drop\" dead-letters them."),
  };
  return items;
}

namespace {

// The order is a contract with task_config_new, which reads by index: "retry_delays" is entry 10
// and is read with index 10. Inserting a name in the middle shifts every later index.
constexpr const char* task_config_new_params[] = {
    "name",
    "max_retries",
    "retry_backoff",
    "timeout",
    "priority",
    "rate_limit",
    "queue",
    "circuit_breaker_threshold",
    "circuit_breaker_window",
    "circuit_breaker_cooldown",
    "retry_delays",
    "max_retry_delay",
    "max_concurrent",
    "circuit_breaker_half_open_probes",
    "circuit_breaker_half_open_success_rate",
    "max_in_flight_per_task",
    "retry_budget",
    "on_excess",
};
// The trailing 1 fits the signature, where only `name` has no default. The description is
// constexpr because it serves as a template argument below.
constexpr FunctionDescription task_config_new_desc{"__new__", "PyTaskConfig", task_config_new_params, 1};

// Each TRY leaves at the first argument that fails to convert, so Python gets that error and no
// half-filled object.
PyResult<PyTaskConfig> task_config_new(const Args& a) {
  PyTaskConfig c;
  c.name = TRY(a.get<std::string>(0));
  c.max_retries = TRY(a.get<std::optional<std::int32_t>>(1));
  // A default given here hides whether the caller passed the argument: leaving out timeout and
  // passing 300 give the same value. The optional fields keep that difference. These defaults also
  // stand in the struct and in the class's doc text, so change all three together.
  c.retry_backoff = TRY(a.get_or<double>(2, 1.0));
  c.timeout = TRY(a.get_or<std::int64_t>(3, 300));
  c.priority = TRY(a.get_or<std::int32_t>(4, 0));
  c.rate_limit = TRY(a.get<std::optional<std::string>>(5));
  c.queue = TRY(a.get_or<std::string>(6, "default"));
  // The three breaker settings are read independently; a window without a threshold is stored as
  // given.
  c.circuit_breaker_threshold = TRY(a.get<std::optional<std::int32_t>>(7));
  c.circuit_breaker_window = TRY(a.get<std::optional<std::int64_t>>(8));
  c.circuit_breaker_cooldown = TRY(a.get<std::optional<std::int64_t>>(9));
  c.retry_delays = TRY(a.get<std::optional<std::vector<double>>>(10));
  c.max_retry_delay = TRY(a.get<std::optional<std::int64_t>>(11));
  c.max_concurrent = TRY(a.get<std::optional<std::int32_t>>(12));
  c.circuit_breaker_half_open_probes = TRY(a.get<std::optional<std::int32_t>>(13));
  c.circuit_breaker_half_open_success_rate = TRY(a.get<std::optional<double>>(14));
  c.max_in_flight_per_task = TRY(a.get<std::optional<std::int32_t>>(15));
  c.retry_budget = TRY(a.get<std::optional<std::string>>(16));
  // Any text is accepted at this point, not just "defer" and "drop".
  c.on_excess = TRY(a.get<std::optional<std::string>>(17));
  // A negative budget would be stored as a task that is never retried, which no caller means.
  if (c.max_retries && *c.max_retries < 0) return std::unexpected(value_error("max_retries must be non-negative"));
  // Zero passes the check and stays distinct from None, while -1 ends in the error. As the check
  // follows all conversions, a wrongly typed later argument is reported before a negative
  // max_retries.
  return c;
}

MethodBlock task_config_block{.ordinal = 1,
                              .constructor = constructor<PyTaskConfig, task_config_new_desc, &task_config_new>()};
// Must stay below the block: namespace-scope objects in one source file are initialised in order
// of definition, and this one uses the block.
const BlockRegistration task_config_registration{PyClass<PyTaskConfig>::registry, task_config_block};

}  // namespace

}  // namespace tarvok::py

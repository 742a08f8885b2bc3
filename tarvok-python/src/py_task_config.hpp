#pragma once
// PyTaskConfig: the per-task settings a Python application registers with each task. A plain value
// holder: construction and assignment only convert; the worker checks the values when it starts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/class.hpp"

namespace tarvok::py {

struct PyTaskConfig {
  std::string name;
  // Absent: each job keeps the retry budget it was enqueued with.
  std::optional<std::int32_t> max_retries;
  double retry_backoff = 1.0;  // seconds
  std::int64_t timeout = 300;
  std::int32_t priority = 0;
  std::optional<std::string> rate_limit;  // a rate text such as "100/m"
  std::string queue = "default";
  std::optional<std::int32_t> circuit_breaker_threshold;
  std::optional<std::int64_t> circuit_breaker_window;    // seconds
  std::optional<std::int64_t> circuit_breaker_cooldown;  // seconds
  std::optional<std::vector<double>> retry_delays;       // seconds, one per retry
  std::optional<std::int64_t> max_retry_delay;           // seconds
  std::optional<std::int32_t> max_concurrent;
  std::optional<std::int32_t> circuit_breaker_half_open_probes;
  std::optional<double> circuit_breaker_half_open_success_rate;
  std::optional<std::int32_t> max_in_flight_per_task;
  std::optional<std::string> retry_budget;  // a rate text
  std::optional<std::string> on_excess;     // "defer" or "drop"
};

template <>
struct ClassInfo<PyTaskConfig> {
  static constexpr const char* name = "PyTaskConfig";
  static constexpr const char* module = "_tarvok";
  static constexpr const char* doc =
      "PyTaskConfig(name, max_retries=None, retry_backoff=1.0, timeout=300, priority=0, rate_limit=None, "
      "queue=\"default\", "
      "circuit_breaker_threshold=None, circuit_breaker_window=None, circuit_breaker_cooldown=None, "
      "retry_delays=None, max_retry_delay=None, max_concurrent=None, circuit_breaker_half_open_probes=None, "
      "circuit_breaker_half_open_success_rate=None, max_in_flight_per_task=None, retry_budget=None, "
      "on_excess=None)\n--\n\n"
      "Task configuration exposed to Python.\n\n"
      "The settings of one task (retries and back-off, rate limit, circuit breaker and concurrency\n"
      "caps), handed to run_worker in its task_configs list; run_worker checks them when the worker\n"
      "starts. Every attribute can be read and set.\n\n"
      "`max_retries` left out (or None) leaves each job the retry budget it was enqueued with\n"
      "(`enqueue`'s `max_retries=`); a number given here decides for every job of the task. `timeout`, `priority` and "
      "`queue` have no effect in the worker: a\n"
      "job runs with the time-out, priority and queue it was enqueued with (`enqueue`'s `timeout=`,\n"
      "`priority=` and `queue=`).";
  static std::span<const PyGetSetDef> intrinsic();
};

}  // namespace tarvok::py

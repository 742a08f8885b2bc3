#pragma once
// The conversions run_worker applies to its arguments and the queue's task configurations, each
// with its exact refusal text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/error.hpp"
#include "py_task_config.hpp"
#include "quota/namespace_quota.hpp"
#include "scheduler/scheduler.hpp"

namespace tarvok::py {

// Seconds to milliseconds: finite values >= 0 truncate (saturating); anything else is 0.
std::int64_t seconds_to_ms(double seconds);

// None when absent; the rate, or the ValueError naming option, value, kind and subject.
PyResult<std::optional<RateSpec>> parse_task_rate_option(std::string_view option,
                                                         const std::optional<std::string>& value, std::string_view kind,
                                                         std::string_view subject);
// absent or "defer" -> false, "drop" -> true.
PyResult<bool> parse_on_excess(const std::optional<std::string>& value, std::string_view task_name);
PyResult<TaskConfig> task_config_from(const PyTaskConfig& config);

// Applies the per-queue settings of a JSON object text. Text that is not JSON or not an object, and
// a max_concurrent outside 0..2^32-1, are refused with ValueError (the worker then does not start).
PyResult<void> apply_queue_configs(Scheduler& scheduler, std::string_view text);

// Refuses, with TypeError naming the task, a dict registry holding a value that is not callable: every
// job of that task would fail only once claimed. Anything but a dict passes. Needs the interpreter lock.
PyResult<void> check_tasks_callable(PyObject* task_registry);

// The registry's str keys in the dict's order; empty when it is not a dict. The caller holds the
// interpreter lock.
std::vector<std::string> registry_task_names(PyObject* task_registry);

// FNV-1a 64 over the sorted str keys (each prefixed by its big-endian byte length); none when the
// registry is not a dict or has no str key. The caller holds the interpreter lock.
std::optional<std::string> compute_registry_fingerprint(PyObject* task_registry);

}  // namespace tarvok::py

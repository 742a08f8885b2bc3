/*
 * Turns the options a worker starts with into scheduler settings and refuses bad values with an
 * error that quotes them. Task options become one TaskConfig, while queue options are read from
 * JSON and set on the scheduler queue by queue; both use the same rate parser, so their refusals
 * read alike. The Python task registry is checked for callable values, and its str keys are hashed
 * into a fingerprint. Conversions stop at the first refusal, which TRY passes up to the caller.
 */
#include "py_worker/worker_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "json/value.hpp"

namespace tarvok::py {

namespace {

// The value as a quoted literal with escapes, the way error texts quote user input.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Saturates because signed overflow is undefined. max / 1000 is 9223372036854775: that many
// seconds still multiply exactly, and one more gives the int64 maximum. Unlike in seconds_to_ms, a
// negative input stays negative.
std::int64_t seconds_int_to_ms(std::int64_t seconds) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  if (seconds > max / 1000) return max;
  if (seconds < min / 1000) return min;
  return seconds * 1000;
}

}  // namespace

std::int64_t seconds_to_ms(double seconds) {
  // Infinity lands here too, so it gives 0 and not the maximum.
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  // The cap keeps the product finite for huge inputs; at the cap it rounds to 2^63, which the next
  // test catches.
  double ms = std::min(seconds, 9223372036854776.0) * 1000.0;
  // As a double this literal is 2^63, the first value the cast below cannot hold, so equality must
  // saturate as well.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  // 1.5 seconds give 1500, and 0.0004 seconds give 0.
  return static_cast<std::int64_t>(std::trunc(ms));
}

PyResult<std::optional<RateSpec>> parse_task_rate_option(std::string_view option,
                                                         const std::optional<std::string>& value, std::string_view kind,
                                                         std::string_view subject) {
  if (!value) return std::optional<RateSpec>();
  // A rate returned here is filled, so callers can tell it from an unset option; unreadable text
  // must not look unset, or the task or queue would run without its limit.
  if (auto rate = parse_rate_spec(*value)) return rate;
  return std::unexpected(
      value_error(fmt::format("invalid {} {} for {} {}: expected a count of at least 1 over a unit, as in \"100/m\"",
                              option, debug_quoted(*value), kind, subject)));
}

PyResult<bool> parse_on_excess(const std::optional<std::string>& value, std::string_view task_name) {
  // The match is exact: "Drop" or an empty string is refused.
  if (!value || *value == "defer") return false;
  if (*value == "drop") return true;
  return std::unexpected(value_error(fmt::format("invalid on_excess {} for task {}: expected \"defer\" or \"drop\"",
                                                 debug_quoted(*value), task_name)));
}

PyResult<TaskConfig> task_config_from(const PyTaskConfig& c) {
  TaskConfig t;
  t.rate_limit = TRY(parse_task_rate_option("rate_limit", c.rate_limit, "task", c.name));
  t.retry_budget = TRY(parse_task_rate_option("retry_budget", c.retry_budget, "task", c.name));
  // The threshold alone switches the breaker on. Without it the other breaker options are not
  // read, and t.circuit_breaker keeps its default.
  if (c.circuit_breaker_threshold) {
    CircuitBreakerSettings cb;
    cb.threshold = *c.circuit_breaker_threshold;
    // The option is in seconds and the default already in milliseconds: 30 gives 30000, unset
    // gives one minute. The cooldown below defaults to five minutes.
    cb.window_ms = c.circuit_breaker_window ? seconds_int_to_ms(*c.circuit_breaker_window) : 60000;
    cb.cooldown_ms = c.circuit_breaker_cooldown ? seconds_int_to_ms(*c.circuit_breaker_cooldown) : 300000;
    cb.half_open_max_probes = c.circuit_breaker_half_open_probes.value_or(5);
    cb.half_open_success_rate = c.circuit_breaker_half_open_success_rate.value_or(0.8);
    // A NaN or out-of-range rate would never let the breaker close again.
    if (!std::isfinite(cb.half_open_success_rate) || cb.half_open_success_rate < 0.0 ||
        cb.half_open_success_rate > 1.0) {
      return std::unexpected(value_error(
          fmt::format("invalid circuit_breaker_half_open_success_rate {} for task {}: expected a number from 0 to 1",
                      cb.half_open_success_rate, c.name)));
    }
    t.circuit_breaker = cb;
  }
  // Fractions count here: 0.5 gives 500, while a negative or NaN backoff gives 0.
  t.retry_backoff = seconds_to_ms(c.retry_backoff);
  t.max_retry_delay = c.max_retry_delay ? seconds_int_to_ms(*c.max_retry_delay) : 300000;
  // An empty list is stored as a present, empty list, which stays distinct from an unset one.
  if (c.retry_delays) {
    std::vector<std::int64_t> delays;
    delays.reserve(c.retry_delays->size());
    for (double d : *c.retry_delays) delays.push_back(seconds_to_ms(d));
    t.retry_delays = std::move(delays);
  }
  t.max_retries = c.max_retries;
  t.on_excess = TRY(parse_on_excess(c.on_excess, c.name));
  if (c.max_concurrent) {
    // A negative cap would wrap into an unlimited one.
    if (*c.max_concurrent < 0) {
      return std::unexpected(value_error(fmt::format(
          "invalid max_concurrent {} for task {}: expected a whole number of at least 0", *c.max_concurrent, c.name)));
    }
    // Zero gets through the check and is stored as 0, distinct from an unset cap.
    t.max_concurrent = static_cast<std::uint32_t>(*c.max_concurrent);
  }
  if (c.max_in_flight_per_task) {
    // Clamped instead of refused: 0 and -3 both give 1. The maximum is taken while the value is
    // still signed, since -3 cast first would be a huge size.
    t.max_in_flight_per_task = static_cast<std::size_t>(std::max<std::int32_t>(*c.max_in_flight_per_task, 1));
  }
  return t;
}

namespace {

// The names carry their article so that they fit after "got" in the refusal text.
std::string_view json_kind_name(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return "a boolean";
    case json::Kind::Number:
      return "a number";
    case json::Kind::String:
      return "a string";
    case json::Kind::Array:
      return "an array";
    case json::Kind::Object:
      return "an object";
  }
  return "a value";
}

// A queue's concurrency cap: absent, null or not an integer gives none; an integer outside the
// cap's range is refused rather than cut to its low bits (4294967296 would become 0 and block the
// queue for ever, -1 would become unlimited).
PyResult<std::optional<std::uint32_t>> queue_max_concurrent(const json::Value& entry, std::string_view queue) {
  const json::Value* value = entry.find("max_concurrent");
  if (value == nullptr) return std::optional<std::uint32_t>();
  // Both readings are needed: a negative integer has no unsigned form, yet it must count as an
  // integer to reach the refusal below instead of passing as absent.
  const auto as_int = value->as_i64();
  const auto as_uint = value->as_u64();
  if (!as_int && !as_uint) return std::optional<std::uint32_t>();
  // 4294967295 is the largest cap accepted; 4294967296 and -1 fall through to the error.
  if (as_uint && *as_uint <= std::numeric_limits<std::uint32_t>::max()) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*as_uint));
  }
  return std::unexpected(
      value_error(fmt::format("invalid max_concurrent {} for queue {}: expected a whole number from 0 to {}",
                              json::to_json(*value), queue, std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace

PyResult<void> apply_queue_configs(Scheduler& scheduler, std::string_view text) {
  // Settings that do not parse are refused as a whole: a worker started without them would run
  // its queues unlimited, with nobody told.
  auto parsed = json::parse_value(text);
  if (!parsed) {
    return std::unexpected(value_error(fmt::format("queue_configs is not valid JSON: {}", parsed.error().display())));
  }
  if (!parsed->is_object()) {
    return std::unexpected(value_error(
        fmt::format("queue_configs must be a JSON object keyed by queue name, got {}", json_kind_name(*parsed))));
  }
  // Each queue's settings reach the scheduler before the next entry is read, so those ahead of a
  // refused entry have already been set when the error returns. An empty object sets nothing.
  for (const auto& [queue, entry] : *parsed->as_object()) {
    QueueLimits limits;
    // A null rate counts as unset, but another non-string, such as the bare number 100, is
    // refused.
    if (const json::Value* rate = entry.find("rate_limit"); rate != nullptr && !rate->is_null()) {
      if (const std::string* s = rate->as_string()) {
        limits.rate_limit = TRY(parse_task_rate_option("rate_limit", *s, "queue", queue));
      } else {
        return std::unexpected(value_error(fmt::format(
            "invalid rate_limit {} for queue {}: expected a rate string like \"100/m\"", json::to_json(*rate), queue)));
      }
    }
    limits.max_concurrent = TRY(queue_max_concurrent(entry, queue));
    const json::Value* target = entry.find("codel_target_ms");
    const json::Value* interval = entry.find("codel_interval_ms");
    // Gives a value only for an integer above 0 that fits a signed 64-bit one. A fraction, a
    // string, 0 or -5 gives none, without an error.
    auto positive_int = [](const json::Value* v) -> std::optional<std::int64_t> {
      if (v == nullptr) return std::nullopt;
      auto n = v->as_number();
      if (!n) return std::nullopt;
      if (v->as_f64() && !v->as_u64() && !v->as_i64()) return std::nullopt;
      auto i = v->as_i64();
      if (!i || *i <= 0) return std::nullopt;
      return i;
    };
    auto t = positive_int(target);
    auto iv = positive_int(interval);
    // Target and interval work only as a pair; if either is unusable, the queue's codel settings
    // are left alone.
    if (t && iv) scheduler.set_queue_codel(queue, *t, *iv);
    if (const json::Value* order = entry.find("dispatch_order")) {
      // Other text, or a value that is not a string, leaves the queue's order as it was.
      if (const std::string* s = order->as_string(); s != nullptr && *s == "lifo")
        scheduler.set_queue_lifo(queue, true);
    }
    // Runs for each entry, so a queue that names no limits hands over a QueueLimits with both
    // unset.
    scheduler.set_queue_rate_limit(queue, limits);
  }
  return {};
}

PyResult<void> check_tasks_callable(PyObject* task_registry) {
  if (task_registry == nullptr || !PyDict_Check(task_registry)) return {};
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next lends its references, so key and value are not released here. The dict must not
  // change size during the walk.
  while (PyDict_Next(task_registry, &pos, &key, &value)) {
    if (PyCallable_Check(value)) continue;
    // A repr can run Python code and can raise. Every path from here returns, so that code cannot
    // disturb the walk over the dict.
    PyRef key_repr = PyRef::steal(PyObject_Repr(key));
    if (!key_repr) return std::unexpected(PyErr::fetch());
    // The text belongs to key_repr and is valid only while that object lives.
    const char* key_text = PyUnicode_AsUTF8(key_repr.get());
    if (key_text == nullptr) return std::unexpected(PyErr::fetch());
    return std::unexpected(
        type_error(fmt::format("task {} is not callable: task_registry maps it to {}", key_text, type_name_of(value))));
  }
  return {};
}

std::vector<std::string> registry_task_names(PyObject* task_registry) {
  std::vector<std::string> keys;
  if (task_registry == nullptr || !PyDict_Check(task_registry)) return keys;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(task_registry, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    // A str with a lone surrogate has no UTF-8 form. Its error is cleared so that it does not
    // surface in a later Python call, and the key is left out.
    if (data == nullptr) {
      PyErr_Clear();
      continue;
    }
    // The explicit size keeps keys that contain a NUL whole.
    keys.emplace_back(data, static_cast<std::size_t>(size));
  }
  return keys;
}

std::optional<std::string> compute_registry_fingerprint(PyObject* task_registry) {
  std::vector<std::string> keys = registry_task_names(task_registry);
  if (keys.empty()) return std::nullopt;
  // Sorting removes the dict's insertion order, so registering the same tasks in another order
  // gives the same fingerprint.
  std::sort(keys.begin(), keys.end());
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const auto& k : keys) {
    const std::uint64_t length = k.size();
    // The length marks where each key ends: without it "ab", "c" and "a", "bc" would feed the same
    // bytes. A length of 3 feeds seven zero bytes, then 3, whatever the machine's byte order.
    for (int shift = 56; shift >= 0; shift -= 8) feed(static_cast<unsigned char>(length >> shift));
    for (char c : k) feed(static_cast<unsigned char>(c));
  }
  // Zero padding keeps the text at 16 digits even for a small hash.
  return fmt::format("{:016x}", hash);
}

}  // namespace tarvok::py

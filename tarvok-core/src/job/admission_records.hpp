#pragma once
// Admission records: a task's circuit breaker and a namespace's quota, with their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_error.hpp"

namespace tarvok {

namespace json {
class Reader;
}  // namespace json

enum class CircuitState : std::int32_t { Closed = 0, Open = 1, HalfOpen = 2 };

// The state stored in a breaker record is a plain number; anything but 0, 1, 2 gives nullopt.
std::optional<CircuitState> circuit_state_from_code(std::int32_t code);

struct CircuitBreakerState {
  std::string task_name;
  std::int32_t state = 0;  // a CircuitState code; not checked on read
  std::int32_t failure_count = 0;
  std::optional<std::int64_t> last_failure_at;
  std::optional<std::int64_t> opened_at;
  std::optional<std::int64_t> half_open_at;
  std::int32_t threshold = 0;
  std::int64_t window_ms = 0;
  std::int64_t cooldown_ms = 0;
  // The half-open settings and counters read with these defaults when missing (the SQL column
  // defaults too).
  std::int32_t half_open_max_probes = 5;
  double half_open_success_rate = 0.8;
  std::int32_t half_open_probe_count = 0;
  std::int32_t half_open_success_count = 0;
  std::int32_t half_open_failure_count = 0;

  friend bool operator==(const CircuitBreakerState&, const CircuitBreakerState&) = default;
};

// A rate that is not finite is written as null, which the reader refuses: keep it finite.
std::string encode_circuit_breaker_state_json(const CircuitBreakerState& s);
json::JsonResult<CircuitBreakerState> decode_circuit_breaker_state(std::string_view text);

// What an enqueue beyond a namespace limit does: fail, or store the job as a shed dead letter.
enum class QuotaExcessPolicy : std::uint8_t { Reject = 0, Drop = 1 };

std::string_view quota_excess_policy_name(QuotaExcessPolicy p);
json::Status read_json(json::Reader& r, QuotaExcessPolicy& out);

// Every field may be missing, so {} is a quota that limits nothing. Only JSON types and integer
// ranges are checked here; admission validates the limits themselves.
struct NamespaceQuota {
  std::optional<std::int64_t> max_pending;
  QuotaExcessPolicy on_excess = QuotaExcessPolicy::Reject;
  std::optional<std::string> enqueue_rate;  // a rate text such as "100/s"
  std::optional<std::int64_t> max_running;
  std::optional<std::int64_t> max_archived_rows;
  std::optional<std::int64_t> max_dead_rows;

  friend bool operator==(const NamespaceQuota&, const NamespaceQuota&) = default;
};

json::JsonResult<NamespaceQuota> decode_namespace_quota(std::string_view text);

}  // namespace tarvok

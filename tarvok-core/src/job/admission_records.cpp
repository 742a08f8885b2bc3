/*
 * Binds the circuit breaker and quota structs to their JSON keys through constexpr record tables,
 * which the encode and decode functions hand to the shared json code. The breaker goes both ways,
 * while the quota is only read here. Policy names and enum values are converted through one array
 * used in both directions.
 */
#include "job/admission_records.hpp"

#include <array>

#include "json/record.hpp"

namespace tarvok {

namespace {

using json::field;
using json::Presence;

// The fields marked Defaulted may be missing and then keep the struct's initializer: a document
// without half_open_max_probes reads as 5.
constexpr auto kCircuitBreakerRecord = json::record<CircuitBreakerState>(
    "CircuitBreakerState", field("task_name", &CircuitBreakerState::task_name),
    field("state", &CircuitBreakerState::state), field("failure_count", &CircuitBreakerState::failure_count),
    field("last_failure_at", &CircuitBreakerState::last_failure_at),
    field("opened_at", &CircuitBreakerState::opened_at), field("half_open_at", &CircuitBreakerState::half_open_at),
    field("threshold", &CircuitBreakerState::threshold), field("window_ms", &CircuitBreakerState::window_ms),
    field("cooldown_ms", &CircuitBreakerState::cooldown_ms),
    field("half_open_max_probes", &CircuitBreakerState::half_open_max_probes, Presence::Defaulted),
    field("half_open_success_rate", &CircuitBreakerState::half_open_success_rate, Presence::Defaulted),
    field("half_open_probe_count", &CircuitBreakerState::half_open_probe_count, Presence::Defaulted),
    field("half_open_success_count", &CircuitBreakerState::half_open_success_count, Presence::Defaulted),
    field("half_open_failure_count", &CircuitBreakerState::half_open_failure_count, Presence::Defaulted));

// Adding or removing a field above breaks the build until this number follows; a new struct member
// left out of the table does not.
static_assert(decltype(kCircuitBreakerRecord)::kSize == 14);

// The position is the enum value, Reject 0 and Drop 1, so the order must match QuotaExcessPolicy.
constexpr std::array<std::string_view, 2> kPolicyNames = {"reject", "drop"};

constexpr auto kNamespaceQuotaRecord = json::record<NamespaceQuota>(
    "NamespaceQuota", field("max_pending", &NamespaceQuota::max_pending, Presence::Defaulted),
    field("on_excess", &NamespaceQuota::on_excess, Presence::Defaulted),
    field("enqueue_rate", &NamespaceQuota::enqueue_rate, Presence::Defaulted),
    field("max_running", &NamespaceQuota::max_running, Presence::Defaulted),
    field("max_archived_rows", &NamespaceQuota::max_archived_rows, Presence::Defaulted),
    field("max_dead_rows", &NamespaceQuota::max_dead_rows, Presence::Defaulted));

}  // namespace

// Codes are matched one by one instead of cast, so 3 or -1 cannot become a CircuitState outside
// the declared ones.
std::optional<CircuitState> circuit_state_from_code(std::int32_t code) {
  switch (code) {
    case 0:
      return CircuitState::Closed;
    case 1:
      return CircuitState::Open;
    case 2:
      return CircuitState::HalfOpen;
    default:
      return std::nullopt;
  }
}

std::string encode_circuit_breaker_state_json(const CircuitBreakerState& s) {
  return json::encode_record(kCircuitBreakerRecord, s);
}

json::JsonResult<CircuitBreakerState> decode_circuit_breaker_state(std::string_view text) {
  return json::decode_record(kCircuitBreakerRecord, text);
}

std::string_view quota_excess_policy_name(QuotaExcessPolicy p) {
  // No range check: `p` must be a declared enumerator.
  return kPolicyNames[static_cast<std::size_t>(p)];
}

json::Status read_json(json::Reader& r, QuotaExcessPolicy& out) {
  auto index = json::read_unit_variant(r, kPolicyNames);
  if (!index) return std::unexpected(std::move(index).error());
  // The index is the position in kPolicyNames, so "drop" gives 1 and thus Drop; on an error `out`
  // keeps its old value.
  out = static_cast<QuotaExcessPolicy>(*index);
  return {};
}

json::JsonResult<NamespaceQuota> decode_namespace_quota(std::string_view text) {
  return json::decode_record(kNamespaceQuotaRecord, text);
}

}  // namespace tarvok

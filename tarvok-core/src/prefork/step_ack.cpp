#include "prefork/step_ack.hpp"

namespace tarvok {
namespace {

bool is_restrict_violation(const CoreError& error) {
  const auto* storage = error.get<core_error::Storage>();
  return storage != nullptr && storage->kind == StorageErrorKind::RestrictViolation;
}

}  // namespace

StepFailureKind step_failure_kind_of(const CoreError& error) {
  namespace e = core_error;
  if (error.is<e::ClaimLost>()) return StepFailureKind::Superseded;
  if (error.is<e::Json>() || error.is<e::TaskNotRegistered>() || error.is<e::Serialization>() ||
      error.is<e::Config>() || error.is<e::ContractTooNew>() || error.is<e::StepDivergence>() ||
      error.is<e::StepSequenceChanged>() || error.is<e::StepLimitExceeded>() || error.is<e::StepRejected>() ||
      error.is_constraint_violation() || is_restrict_violation(error)) {
    return StepFailureKind::Permanent;
  }
  return StepFailureKind::Retryable;
}

scheduler_message::StepAck step_ack_refusal(const std::string& job_id, std::int32_t seq, const CoreError& error) {
  return scheduler_message::StepAck{
      job_id, seq, false, false, std::nullopt, error.display(), step_failure_kind_of(error)};
}

}  // namespace tarvok

#pragma once
// The "step_ack" that refuses a child's step commit, with the failure kind chosen from the error.
#include <cstdint>
#include <string>

#include "job/core_error.hpp"
#include "job/step_failure_kind.hpp"
#include "link/scheduler_message.hpp"

namespace tarvok {

// Superseded for ClaimLost; permanent for errors that no retry can cure (Json, TaskNotRegistered,
// Serialization, Config, ContractTooNew, the step divergence, sequence, limit and rejection errors,
// and storage constraint violations); retryable for every other error.
StepFailureKind step_failure_kind_of(const CoreError& error);

// ok false, already false, no wake_at, the error's display text and its kind.
scheduler_message::StepAck step_ack_refusal(const std::string& job_id, std::int32_t seq, const CoreError& error);

}  // namespace tarvok

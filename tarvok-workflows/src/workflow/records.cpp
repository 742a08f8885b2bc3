/*
 * Turns workflow states and node statuses into their stored texts and back, divides them into
 * ended and open ones, and words the workflow errors. Two tables indexed by enum value serve both
 * directions, so a text written from a member reads back as that member. The stored_ readers build
 * on the strict parsers and replace a failed match with Pending.
 */
#include "workflow/records.hpp"

#include <fmt/format.h>

#include <array>

#include "util/overloaded.hpp"

namespace tarvok::workflow {

namespace {

// Indexed by the member's value.
constexpr std::array<std::string_view, 10> kStateTexts{
    "pending", "running",   "paused",       "completed",   "completed_with_failures",
    "failed",  "cancelled", "compensating", "compensated", "compensation_failed"};
// Not interchangeable with the state table: index 2 is "completed" here and "paused" there. The
// order must follow NodeStatus.
constexpr std::array<std::string_view, 10> kStatusTexts{
    "pending",          "running",   "completed",    "failed",      "skipped",
    "waiting_approval", "cache_hit", "compensating", "compensated", "compensation_failed"};

// The position of the match becomes the member: "paused" is found at index 2 of the state texts
// and gives WorkflowState::Paused. E cannot be deduced, so callers name it.
template <class E, std::size_t N>
std::optional<E> parse_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view workflow_state_text(WorkflowState state) {
  // Indexing does no range check, so the value must be a declared member, 0 to 9.
  return kStateTexts[static_cast<std::size_t>(state)];
}

std::string_view node_status_text(NodeStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)];
}

std::optional<WorkflowState> parse_workflow_state(std::string_view text) {
  return parse_text<WorkflowState>(kStateTexts, text);
}

std::optional<NodeStatus> parse_node_status(std::string_view text) {
  return parse_text<NodeStatus>(kStatusTexts, text);
}

WorkflowState stored_workflow_state(std::string_view text) {
  // Only the text is replaced by a default; a caller who must notice unknown text needs
  // parse_workflow_state.
  return parse_workflow_state(text).value_or(WorkflowState::Pending);
}

NodeStatus stored_node_status(std::string_view text) {
  return parse_node_status(text).value_or(NodeStatus::Pending);
}

bool is_terminal(WorkflowState state) {
  // With no default label, compilers can warn when a new member is not sorted into either group.
  switch (state) {
    case WorkflowState::Pending:
    case WorkflowState::Running:
    case WorkflowState::Paused:
    case WorkflowState::Compensating:
      return false;
    case WorkflowState::Completed:
    case WorkflowState::CompletedWithFailures:
    case WorkflowState::Failed:
    case WorkflowState::Cancelled:
    case WorkflowState::Compensated:
    case WorkflowState::CompensationFailed:
      return true;
  }
  return false;
}

std::vector<WorkflowState> non_terminal_workflow_states() {
  std::vector<WorkflowState> states;
  // The bound is the last member. One added after CompensationFailed would be left out until the
  // bound changes.
  for (int i = 0; i <= static_cast<int>(WorkflowState::CompensationFailed); ++i) {
    const auto state = static_cast<WorkflowState>(i);
    if (!is_terminal(state)) states.push_back(state);
  }
  return states;
}

bool is_terminal(NodeStatus status) {
  switch (status) {
    case NodeStatus::Pending:
    case NodeStatus::Running:
    case NodeStatus::WaitingApproval:
    case NodeStatus::Compensating:
      return false;
    case NodeStatus::Completed:
    case NodeStatus::Failed:
    case NodeStatus::Skipped:
    case NodeStatus::CacheHit:
    case NodeStatus::Compensated:
    case NodeStatus::CompensationFailed:
      return true;
  }
  return false;
}

std::string fmt_workflow_error(const WorkflowError& error) {
  // Each error type has its own lambda, so a new alternative does not compile until it is given a
  // text.
  return std::visit(Overloaded{[](const workflow_error::RunNotFound& e) {
                                 return fmt::format("workflow run not found: {}", e.run_id);
                               },
                               [](const workflow_error::NodeNotFound& e) {
                                 return fmt::format("node '{}' not found in workflow run {}", e.node_name, e.run_id);
                               },
                               [](const workflow_error::InvalidStepMetadata& e) {
                                 return fmt::format("invalid step_metadata: {}", e.message);
                               }},
                    error.value);
}

CoreError workflow_error_into_core(const WorkflowError& error) {
  // All three kinds become one variant, so afterwards only the text tells them apart.
  return core_error::StepUnavailable{fmt_workflow_error(error)};
}

}  // namespace tarvok::workflow

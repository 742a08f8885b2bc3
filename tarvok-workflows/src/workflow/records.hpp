#pragma once
// The workflow engine's records (definition, run, node), the run states and node statuses with
// the texts every store writes, and WorkflowError, the engine's own error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job/core_error.hpp"
#include "workflow/step_metadata.hpp"

namespace tarvok::workflow {

// A named, versioned DAG with the metadata of each step. Belongs to no namespace: every
// namespace of a database shares it. Never changed after its insertion.
struct WorkflowDefinition {
  std::string id;
  std::string name;
  std::int32_t version = 1;
  std::vector<std::uint8_t> dag_data;  // the graph's JSON bytes exactly as submitted
  StepMetadataMap step_metadata;
  std::int64_t created_at = 0;
};

enum class WorkflowState : std::uint8_t {
  Pending = 0,
  Running = 1,
  Paused = 2,  // never written by the engine; read, listed and filtered like the others
  Completed = 3,
  CompletedWithFailures = 4,
  Failed = 5,
  Cancelled = 6,
  Compensating = 7,
  Compensated = 8,
  CompensationFailed = 9,
};

enum class NodeStatus : std::uint8_t {
  Pending = 0,
  Running = 1,
  Completed = 2,
  Failed = 3,
  Skipped = 4,
  WaitingApproval = 5,
  CacheHit = 6,
  Compensating = 7,
  Compensated = 8,
  CompensationFailed = 9,
};

// One execution of a definition. It has no namespace field: a store writes its own namespace
// beside the run and never reads it back into the record.
struct WorkflowRun {
  std::string id;
  std::string definition_id;
  std::optional<std::string> params;  // the submitter's text, never parsed
  WorkflowState state = WorkflowState::Pending;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::int64_t created_at = 0;
  std::optional<std::string> traceparent;
  std::optional<std::string> tracestate;
};

// One step of one run; a run has at most one node of a given name.
struct WorkflowNode {
  std::string id;
  std::string run_id;
  std::string node_name;
  std::optional<std::string> job_id;
  NodeStatus status = NodeStatus::Pending;
  std::optional<std::string> result_hash;
  std::optional<std::int32_t> fan_out_count;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<std::int64_t> compensation_started_at;
  std::optional<std::int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;
};

// The stored text of a state or status ("pending" ... "compensation_failed").
std::string_view workflow_state_text(WorkflowState state);
std::string_view node_status_text(NodeStatus status);
// The member whose text equals `text` byte for byte (no trimming, no case folding), or none.
std::optional<WorkflowState> parse_workflow_state(std::string_view text);
std::optional<NodeStatus> parse_node_status(std::string_view text);
// How the stores read a stored text: one that is none of the known texts reads as pending.
WorkflowState stored_workflow_state(std::string_view text);
NodeStatus stored_node_status(std::string_view text);

// Completed, completed_with_failures, failed, cancelled, compensated and compensation_failed.
bool is_terminal(WorkflowState state);
// The states a run can still leave (pending, running, paused, compensating): the states a
// run-ending write is conditional on, so that a run ended once is not ended again.
std::vector<WorkflowState> non_terminal_workflow_states();
// Completed, failed, skipped, cache_hit, compensated and compensation_failed: the one settled set
// of run finalisation and fan-out completion.
bool is_terminal(NodeStatus status);

namespace workflow_error {
struct RunNotFound {
  std::string run_id;
};
struct NodeNotFound {
  std::string node_name;
  std::string run_id;
};
struct InvalidStepMetadata {
  std::string message;
};
}  // namespace workflow_error

struct WorkflowError {
  std::variant<workflow_error::RunNotFound, workflow_error::NodeNotFound, workflow_error::InvalidStepMetadata> value;
};

// "workflow run not found: {run}", "node '{node}' not found in workflow run {run}",
// "invalid step_metadata: {text}".
std::string fmt_workflow_error(const WorkflowError& error);
// The core error's StepUnavailable variant carrying the display text above, nothing added.
CoreError workflow_error_into_core(const WorkflowError& error);

}  // namespace tarvok::workflow

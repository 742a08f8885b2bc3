#pragma once
// Workflow submission: one request (name, version, DAG bytes, step metadata and payloads) becomes
// a stored definition (found or created), a run, one node per step and one queued job per
// ordinary step, each job depending on the jobs of its step's predecessors, so that the queue's
// own scheduler runs the steps in graph order. Deferred steps get a node without a job, cache-hit
// steps a node that is already finished.
//
// Guarantees of submit_workflow_run:
//   - Nothing is written before the DAG is read and every step is checked (metadata and payload).
//   - A node row exists before its job can run: every job id is drawn first, all nodes of the run
//     are inserted in one batch, then the jobs are enqueued in topological order under those ids.
//   - The run becomes running only from pending: a run a fast job already ended keeps its state,
//     and the submission is still accepted.
//   - A submission that fails once its run exists leaves no live work: its pending nodes are set
//     skipped with their jobs cancelled (dependents cascade), and the run is written failed with
//     the failure's text and completed_at unless it is already terminal. Errors of these writes
//     are logged and dropped; the caller gets the first failure, and `closed` the jobs those
//     cancellations closed (it is not written when nothing had to be undone).
// Everything runs synchronously on the calling thread; no lock is held and the sequence is not
// one transaction.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job/core_error.hpp"
#include "storage/records.hpp"
#include "storage/storage.hpp"
#include "trace/trace_context.hpp"
#include "workflow/step_metadata.hpp"
#include "workflow/store.hpp"

namespace tarvok::workflow {

struct WorkflowSubmission {
  std::string name;
  std::int32_t version = 1;
  std::vector<std::uint8_t> dag_bytes;  // UTF-8 JSON of the graph
  StepMetadataMap step_metadata;
  std::map<std::string, std::vector<std::uint8_t>> node_payloads;
  std::string queue_default;
  std::optional<std::string> params;
  std::set<std::string> deferred_node_names;
  std::map<std::string, std::string> cache_hit_nodes;  // step name to result hash
  std::optional<TraceContext> trace_context;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  Namespace namespace_;
  std::optional<std::int64_t> result_ttl_ms;
  std::int64_t default_timeout_ms = 0;
  std::int32_t default_priority = 0;
  std::int32_t default_max_retries = 0;
};

// One step as submission sees it: its predecessors are the sources of the edges ending at it, in
// the order of those edges in the DAG JSON.
struct WorkflowStep {
  std::string name;
  std::vector<std::string> predecessors;
  friend bool operator==(const WorkflowStep&, const WorkflowStep&) = default;
};

namespace submit_outcome {
struct Accepted {
  std::string run_id;
  std::string definition_id;
};
// The request contradicts itself or the stored definition (Python raises ValueError).
struct Rejected {
  std::string message;
};
// A store, queue or DAG error (Python raises RuntimeError with its display).
struct Failed {
  CoreError error;
};
struct NodesCreated {};
}  // namespace submit_outcome

using SubmitOutcome = std::variant<submit_outcome::Accepted, submit_outcome::Rejected, submit_outcome::Failed>;
using NodesOutcome = std::variant<submit_outcome::NodesCreated, submit_outcome::Rejected, submit_outcome::Failed>;

SubmitOutcome submit_workflow_run(const Storage& storage, const WorkflowStore& store,
                                  const WorkflowSubmission& submission, CancelledJobs& closed);

// The step metadata text as a map; a fault is the StepUnavailable error "invalid step_metadata:
// invalid JSON: {reader's description}".
Result<StepMetadataMap> parse_step_metadata(std::string_view json);

// The DAG's steps in topological order with their predecessors. Faults are Serialization errors:
// "workflow DAG is not valid UTF-8: {}", "failed to deserialize workflow DAG: {}", "failed to
// build DAG: {}", "topological sort failed: {}".
Result<std::vector<WorkflowStep>> parse_workflow_dag(std::span<const std::uint8_t> dag_bytes);

// Creates the run's nodes and enqueues the jobs of its ordinary steps (the order of the header's
// guarantees) with `trace_context` in their metadata. A failure stops at once: earlier jobs stay.
NodesOutcome create_run_nodes(const Storage& storage, const WorkflowStore& store, const WorkflowSubmission& submission,
                              std::string_view run_id, const std::vector<WorkflowStep>& steps, std::int64_t now,
                              const std::optional<TraceContext>& trace_context);

// The job ids of the step's predecessors that got a job, in predecessor order (deferred and
// cache-hit predecessors are left out), or the rejection "predecessor '{}' of step '{}' has no job
// id".
std::variant<std::vector<std::string>, submit_outcome::Rejected> resolve_predecessor_job_ids(
    const WorkflowStep& step, const WorkflowSubmission& submission, const std::map<std::string, std::string>& job_ids);

// The submitted context; else the parent run's stored one (none when the parent is absent or its
// traceparent is absent or invalid); else none. Only the parent's read can fail.
Result<std::optional<TraceContext>> inherit_trace_context(const WorkflowStore& store,
                                                          const std::optional<TraceContext>& submitted,
                                                          const std::optional<std::string>& parent_run_id);

// {"workflow_node_name":"<node>","workflow_run_id":"<run>"}, compact, with the trace context
// injected when one is given.
std::string workflow_job_metadata(std::string_view run_id, std::string_view node_name,
                                  const std::optional<TraceContext>& trace_context);

// A node of `run_id` with a fresh version-7 id, the given name and status, every other field empty.
WorkflowNode new_workflow_node(std::string_view run_id, const std::string& node_name, NodeStatus status);

// The text a failed submission stores on its run: the rejection message, or the error's display.
std::string run_failure_text(const std::variant<submit_outcome::Rejected, submit_outcome::Failed>& failure);

}  // namespace tarvok::workflow

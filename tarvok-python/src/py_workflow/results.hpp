/*
 * Declares the values Python sees after submitting or inspecting a workflow, and the functions
 * that produce them. Each value owns its strings, so it remains readable once the engine record is
 * gone, but it does not follow later changes to the run; a fresh picture needs a new snapshot.
 * Optional members appear in Python as None when absent. The class metadata at the end names each
 * type for Python and supplies its attribute table.
 */
#pragma once
// The workflow result classes: read-only snapshots taken when a workflow method ran. None has a
// constructor or a setter; reading an attribute never touches the store.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/class.hpp"
#include "workflow/records.hpp"

namespace tarvok::py {

// Has no converter from an engine record: whoever creates the handle fills in the three strings.
struct PyWorkflowHandle {
  std::string run_id;
  std::string name;
  std::string definition_id;
};

struct PyWorkflowRun {
  std::string id;
  std::string definition_id;
  std::string state;
  // JSON text exactly as stored, not parsed or checked here.
  std::optional<std::string> params;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  // The one time that is not optional: a run has a creation time even before it starts.
  std::int64_t created_at = 0;
};

struct PyWorkflowRunNode {
  std::string node_name;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::string> result_hash;
  // None means no count is recorded, which differs from a recorded count of 0.
  std::optional<std::int32_t> fan_out_count;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  // The compensation has its own job, times and error, so recording it does not overwrite the
  // outcome of the node itself.
  std::optional<std::string> compensation_job_id;
  std::optional<std::int64_t> compensation_started_at;
  std::optional<std::int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;
};

// One node of a status snapshot.
struct NodeStatusEntry {
  // Becomes the key of this entry in the dict that node_statuses returns; the other three members
  // become its value.
  std::string node_name;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::string> error;
};

struct PyWorkflowRunStatus {
  std::string run_id;
  std::string state;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::vector<NodeStatusEntry> nodes;  // in the store's order; no attribute exposes it
};

// The snapshots of the engine's records: states and statuses as their texts, the run's trace
// context and the node's ids dropped.
PyWorkflowRun py_workflow_run_from_run(const workflow::WorkflowRun& run);
PyWorkflowRunNode py_workflow_run_node_from_node(const workflow::WorkflowNode& node);
// Both arguments must describe the same run, as the nodes are not matched against the run's id.
PyWorkflowRunStatus py_workflow_run_status_from(const workflow::WorkflowRun& run,
                                                const std::vector<workflow::WorkflowNode>& nodes);

// Both create functions take their argument by value, so pass it with std::move to avoid copying
// the strings.
PyResult<PyRef> create_workflow_handle_object(PyWorkflowHandle value);
PyResult<PyRef> create_workflow_run_status_object(PyWorkflowRunStatus snapshot);

template <>
struct ClassInfo<PyWorkflowHandle> {
  static constexpr const char* name = "PyWorkflowHandle";
  static constexpr const char* module = "_tarvok";
  static constexpr const char* doc = "Opaque handle returned from `ZeRezur::submit_workflow`.";
  static std::span<const PyGetSetDef> intrinsic();
};

template <>
struct ClassInfo<PyWorkflowRunStatus> {
  static constexpr const char* name = "PyWorkflowRunStatus";
  static constexpr const char* module = "_tarvok";
  static constexpr const char* doc = "Snapshot of a workflow run's state and per-node status.";
  static std::span<const PyGetSetDef> intrinsic();
};

template <>
struct ClassInfo<PyWorkflowRun> {
  static constexpr const char* name = "PyWorkflowRun";
  static constexpr const char* module = "_tarvok";
  static constexpr const char* doc =
      "One row of the dashboard ``/api/workflows/runs`` listing.\n\n"
      "The state is carried as text, so the shape stays stable when states are added; only the\n"
      "fields a dashboard renders are exposed.";
  static std::span<const PyGetSetDef> intrinsic();
};

template <>
struct ClassInfo<PyWorkflowRunNode> {
  static constexpr const char* name = "PyWorkflowRunNode";
  static constexpr const char* module = "_tarvok";
  static constexpr const char* doc =
      "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` detail view.\n\n"
      "Includes the compensation columns, so a dashboard can show a node's compensation without\n"
      "another query.";
  static std::span<const PyGetSetDef> intrinsic();
};

}  // namespace tarvok::py

/*
 * Turns the engine's workflow records into values that Python can read without going back to the
 * store. The conversion functions copy a record's fields and replace its state or status with
 * text. The attribute tables then expose those fields by name, and the create functions move a
 * finished value into a new Python object. Per-node detail of a status snapshot takes another
 * path: it is kept as a vector and turned into nested dicts when Python calls the method for it.
 * Registration objects at the end attach the methods and reprs to their classes.
 */
#include "py_workflow/results.hpp"

#include <fmt/format.h>

#include "binding/methods.hpp"

namespace tarvok::py {

// Strings are copied out of the run, so the result does not depend on the record's lifetime.
// Optional fields keep their absence and are not replaced by an empty string or zero.
PyWorkflowRun py_workflow_run_from_run(const workflow::WorkflowRun& run) {
  return PyWorkflowRun{
      .id = run.id,
      .definition_id = run.definition_id,
      .state = std::string(workflow::workflow_state_text(run.state)),
      .params = run.params,
      .started_at = run.started_at,
      .completed_at = run.completed_at,
      .error = run.error,
      .parent_run_id = run.parent_run_id,
      .parent_node_name = run.parent_node_name,
      .created_at = run.created_at,
  };
}

// The node's own times and error stay separate from those of its compensation, so a failed node
// and a failed compensation can both be read from one value.
PyWorkflowRunNode py_workflow_run_node_from_node(const workflow::WorkflowNode& node) {
  return PyWorkflowRunNode{
      .node_name = node.node_name,
      .status = std::string(workflow::node_status_text(node.status)),
      .job_id = node.job_id,
      .result_hash = node.result_hash,
      .fan_out_count = node.fan_out_count,
      .started_at = node.started_at,
      .completed_at = node.completed_at,
      .error = node.error,
      .compensation_job_id = node.compensation_job_id,
      .compensation_started_at = node.compensation_started_at,
      .compensation_completed_at = node.compensation_completed_at,
      .compensation_error = node.compensation_error,
  };
}

// The run and its nodes arrive as separate arguments and nothing here compares them, so the caller
// must pass nodes that belong to this run. An empty node list gives a snapshot with no entries.
PyWorkflowRunStatus py_workflow_run_status_from(const workflow::WorkflowRun& run,
                                                const std::vector<workflow::WorkflowNode>& nodes) {
  PyWorkflowRunStatus status{
      .run_id = run.id,
      .state = std::string(workflow::workflow_state_text(run.state)),
      .started_at = run.started_at,
      .completed_at = run.completed_at,
      .error = run.error,
      .nodes = {},
  };
  status.nodes.reserve(nodes.size());
  // Keeps the order of the input, which node_statuses later follows when it fills its dict. Only
  // the four fields that method needs are copied.
  for (const workflow::WorkflowNode& node : nodes) {
    status.nodes.push_back(
        NodeStatusEntry{node.node_name, std::string(workflow::node_status_text(node.status)), node.job_id, node.error});
  }
  return status;
}

// Takes the value by move, so the strings go into the Python object without another copy. A
// failure to create the object is returned to the caller.
PyResult<PyRef> create_workflow_handle_object(PyWorkflowHandle value) {
  return PyClass<PyWorkflowHandle>::create(std::move(value));
}

PyResult<PyRef> create_workflow_run_status_object(PyWorkflowRunStatus snapshot) {
  return PyClass<PyWorkflowRunStatus>::create(std::move(snapshot));
}

// The table is static because the returned span only points at it; a local array would be gone
// once the function returned. The other tables below follow the same rule.
std::span<const PyGetSetDef> ClassInfo<PyWorkflowHandle>::intrinsic() {
  static const PyGetSetDef items[] = {
      field<&PyWorkflowHandle::run_id>("run_id", "The id of the new run."),
      field<&PyWorkflowHandle::name>("name", "The workflow name given to submit_workflow."),
      field<&PyWorkflowHandle::definition_id>("definition_id", "The id of the definition the run uses."),
  };
  return items;
}

// The nodes have no entry here; Python reaches them through the node_statuses method.
std::span<const PyGetSetDef> ClassInfo<PyWorkflowRunStatus>::intrinsic() {
  static const PyGetSetDef items[] = {
      field<&PyWorkflowRunStatus::run_id>("run_id", "The run's id."),
      field<&PyWorkflowRunStatus::state>("state", "The run's state as its text."),
      field<&PyWorkflowRunStatus::started_at>("started_at", "Unix milliseconds, or None."),
      field<&PyWorkflowRunStatus::completed_at>("completed_at", "Unix milliseconds, or None."),
      field<&PyWorkflowRunStatus::error>("error", "The run's error text, or None."),
  };
  return items;
}

// The params text is handed over unparsed, so a Python caller has to decode the JSON itself.
std::span<const PyGetSetDef> ClassInfo<PyWorkflowRun>::intrinsic() {
  static const PyGetSetDef items[] = {
      field<&PyWorkflowRun::id>("id", "The run's id."),
      field<&PyWorkflowRun::definition_id>("definition_id", "The id of the run's definition."),
      field<&PyWorkflowRun::state>("state", "The run's state as its text."),
      field<&PyWorkflowRun::params>("params", "The run's parameters JSON text as stored, or None."),
      field<&PyWorkflowRun::started_at>("started_at", "Unix milliseconds, or None."),
      field<&PyWorkflowRun::completed_at>("completed_at", "Unix milliseconds, or None."),
      field<&PyWorkflowRun::error>("error", "The run's error text, or None."),
      field<&PyWorkflowRun::parent_run_id>("parent_run_id", "The parent run of a sub-workflow run, or None."),
      field<&PyWorkflowRun::parent_node_name>("parent_node_name", "The parent run's node that started it, or None."),
      field<&PyWorkflowRun::created_at>("created_at", "Unix milliseconds."),
  };
  return items;
}

std::span<const PyGetSetDef> ClassInfo<PyWorkflowRunNode>::intrinsic() {
  static const PyGetSetDef items[] = {
      field<&PyWorkflowRunNode::node_name>("node_name", "The node's step name."),
      field<&PyWorkflowRunNode::status>("status", "The node's status as its text."),
      field<&PyWorkflowRunNode::job_id>("job_id", "The node's job, or None."),
      field<&PyWorkflowRunNode::result_hash>("result_hash", "The result hash recorded at completion, or None."),
      field<&PyWorkflowRunNode::fan_out_count>("fan_out_count", "The number of fan-out children, or None."),
      field<&PyWorkflowRunNode::started_at>("started_at", "Unix milliseconds, or None."),
      field<&PyWorkflowRunNode::completed_at>("completed_at", "Unix milliseconds, or None."),
      field<&PyWorkflowRunNode::error>("error", "The node's error text, or None."),
      field<&PyWorkflowRunNode::compensation_job_id>("compensation_job_id", "The job compensating the node, or None."),
      field<&PyWorkflowRunNode::compensation_started_at>("compensation_started_at", "Unix milliseconds, or None."),
      field<&PyWorkflowRunNode::compensation_completed_at>("compensation_completed_at", "Unix milliseconds, or None."),
      field<&PyWorkflowRunNode::compensation_error>("compensation_error", "The compensation's error text, or None."),
  };
  return items;
}

namespace {

// Values go between the quotes without escaping, so the text is for reading rather than parsing.
// Run id r1 with name etl gives PyWorkflowHandle(run_id='r1', name='etl').
PyResult<std::string> handle_repr(const PyWorkflowHandle& h) {
  return fmt::format("PyWorkflowHandle(run_id='{}', name='{}')", h.run_id, h.name);
}

PyResult<std::string> run_repr(const PyWorkflowRun& r) {
  return fmt::format("PyWorkflowRun(id='{}', state='{}')", r.id, r.state);
}

PyResult<std::string> node_repr(const PyWorkflowRunNode& n) {
  return fmt::format("PyWorkflowRunNode(node_name='{}', status='{}')", n.node_name, n.status);
}

// Shows how many nodes there are instead of listing them, which keeps the text short for a large
// workflow: three nodes end it with nodes=3).
PyResult<std::string> status_repr(const PyWorkflowRunStatus& s) {
  return fmt::format("PyWorkflowRunStatus(run_id='{}', state='{}', nodes={})", s.run_id, s.state, s.nodes.size());
}

// A new dict on every call, iterating in the store's node order.
PyResult<PyRef> node_statuses(const PyWorkflowRunStatus& s) {
  PyRef outer = checked(PyDict_New());
  // If a node name occurs twice, the key keeps its first position and takes the later entry's
  // values, because setting an existing dict key replaces its value.
  for (const NodeStatusEntry& entry : s.nodes) {
    PyRef inner =
        DictBuilder().set("status", entry.status).set("job_id", entry.job_id).set("error", entry.error).finish();
    PyRef key = into_py(entry.node_name);
    // PyDict_SetItem takes its own references, so key and inner may be released at the end of each
    // turn. A nonzero result means a Python exception is set; it is fetched and returned, and the
    // partly filled dict is not handed out.
    if (PyDict_SetItem(outer.get(), key.get(), inner.get()) != 0) return std::unexpected(PyErr::fetch());
  }
  return outer;
}

const PyMethodDef status_methods[] = {
    method_noargs<PyWorkflowRunStatus, &node_statuses>(
        "node_statuses",
        "node_statuses($self)\n--\n\n"
        "Return per-node status as a dict keyed by node name.\n\n"
        "Each value is a dict with keys `status`, `job_id`, and `error`."),
};

// Objects in one file are initialized in the order they are declared, so each block stands before
// the registration that takes it.
MethodBlock handle_block{.ordinal = 1, .repr = repr<PyWorkflowHandle, &handle_repr>()};
MethodBlock status_block{.ordinal = 1, .methods = status_methods, .repr = repr<PyWorkflowRunStatus, &status_repr>()};
MethodBlock run_block{.ordinal = 1, .repr = repr<PyWorkflowRun, &run_repr>()};
MethodBlock node_block{.ordinal = 1, .repr = repr<PyWorkflowRunNode, &node_repr>()};
const BlockRegistration handle_registration{PyClass<PyWorkflowHandle>::registry, handle_block};
const BlockRegistration status_registration{PyClass<PyWorkflowRunStatus>::registry, status_block};
const BlockRegistration run_registration{PyClass<PyWorkflowRun>::registry, run_block};
const BlockRegistration node_registration{PyClass<PyWorkflowRunNode>::registry, node_block};

}  // namespace

}  // namespace tarvok::py

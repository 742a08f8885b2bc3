// The workflow queries: a run's state with its nodes, as a compact status or in full detail. The
// store reads run with Python released; the result objects are built after it is taken back.
#include <fmt/format.h>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/workflow_ops/mod.hpp"
#include "py_workflow/results.hpp"

namespace tarvok::py {

namespace {

constexpr const char* run_id_params[] = {"run_id"};
constexpr FunctionDescription status_desc{"get_workflow_run_status", "ZeRezur", run_id_params, 1};
constexpr FunctionDescription detail_desc{"get_workflow_run_detail", "ZeRezur", run_id_params, 1};

// The run and its nodes (two reads, not one transaction), or none for a run the store does not show.
struct RunWithNodes {
  workflow::WorkflowRun run;
  std::vector<workflow::WorkflowNode> nodes;
};
PyResult<RunWithNodes> read_run_with_nodes(const ZeRezur& q, const std::string& run_id) {
  const workflow::WorkflowStore store = TRY(open_workflow_store(q));
  auto read = TRY(from_engine(without_gil([&]() -> Result<std::optional<RunWithNodes>> {
    std::optional<workflow::WorkflowRun> run = TRY(workflow::get_workflow_run(store, run_id));
    if (!run) return std::optional<RunWithNodes>();
    std::vector<workflow::WorkflowNode> nodes = TRY(workflow::list_workflow_nodes(store, run_id));
    return RunWithNodes{std::move(*run), std::move(nodes)};
  })));
  if (!read) return std::unexpected(value_error(fmt::format("workflow run '{}' not found", run_id)));
  return std::move(*read);
}

PyResult<PyRef> get_workflow_run_status(const ZeRezur& q, const Args& a) {
  auto run_id = TRY(a.get<std::string>(0));
  RunWithNodes read = TRY(read_run_with_nodes(q, run_id));
  return create_workflow_run_status_object(py_workflow_run_status_from(read.run, read.nodes));
}

PyResult<PyRef> get_workflow_run_detail(const ZeRezur& q, const Args& a) {
  auto run_id = TRY(a.get<std::string>(0));
  RunWithNodes read = TRY(read_run_with_nodes(q, run_id));
  PyRef run = TRY(PyClass<PyWorkflowRun>::create(py_workflow_run_from_run(read.run)));
  PyRef nodes = TRY(list_of(read.nodes, [](const workflow::WorkflowNode& node) {
    return PyClass<PyWorkflowRunNode>::create(py_workflow_run_node_from_node(node));
  }));
  PyRef pair = checked(PyTuple_New(2));
  PyTuple_SET_ITEM(pair.get(), 0, run.release());
  PyTuple_SET_ITEM(pair.get(), 1, nodes.release());
  return pair;
}

}  // namespace

PyMethodDef get_workflow_run_status_def() {
  return method<ZeRezur, status_desc, &get_workflow_run_status>(
      "get_workflow_run_status($self, run_id)\n--\n\n"
      "Fetch a snapshot of a workflow run's state and per-node status.");
}

PyMethodDef get_workflow_run_detail_def() {
  return method<ZeRezur, detail_desc, &get_workflow_run_detail>(
      "get_workflow_run_detail($self, run_id)\n--\n\n"
      "Fetch a workflow run with full per-node detail including compensation fields.\n\n"
      "Serves the dashboard's run detail and, unlike the flat `get_workflow_run_status`, exposes\n"
      "every node's compensation times and error texts. Returns `(run, nodes)`.");
}

}  // namespace tarvok::py

// The workflow queries: a run's state with its nodes (a compact status or the full detail), pages
// of runs by offset or keyset cursor, a run's sub-workflow runs, a prior run's node results, its
// trace context and its definition's DAG. The store reads run with Python released; the result
// objects are built after it is taken back. Nothing is written.
#include <fmt/format.h>

#include <algorithm>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "py_queue/admin_common.hpp"
#include "py_queue/names.hpp"
#include "py_queue/workflow_ops/mod.hpp"
#include "py_workflow/results.hpp"
#include "storage/sql_common/list_cursor.hpp"
#include "trace/trace_context.hpp"

namespace tarvok::py {

namespace {

// Answers Python calls about stored workflow runs along one path: arguments are read by position,
// the store is opened, the query runs inside `without_gil`, `from_engine` turns an engine error
// into a Python one, and the rows then become Python objects. `read_run_with_nodes` feeds the
// status and detail calls, `read_run` the trace carrier and the DAG, and `run_list` the three
// calls that return runs. A run id with no run is a ValueError in those first four calls, while
// the child and base-run calls pass on what the store lists. The `_def` functions at the end pair
// a description with its handler and docstring for Python's method table.
constexpr const char* run_id_params[] = {"run_id"};
// The last number is how many leading parameters the caller must give: 1 here, 0 for the two run
// listings, whose arguments can all be left out.
constexpr FunctionDescription status_desc{"get_workflow_run_status", "ZeRezur", run_id_params, 1};
constexpr FunctionDescription detail_desc{"get_workflow_run_detail", "ZeRezur", run_id_params, 1};
constexpr FunctionDescription carrier_desc{"get_workflow_trace_carrier", "ZeRezur", run_id_params, 1};
constexpr FunctionDescription dag_desc{"get_workflow_definition_dag", "ZeRezur", run_id_params, 1};
constexpr const char* parent_params[] = {"parent_run_id"};
constexpr FunctionDescription children_desc{"get_child_workflow_runs", "ZeRezur", parent_params, 1};
constexpr const char* base_params[] = {"base_run_id"};
constexpr FunctionDescription base_desc{"get_base_run_node_data", "ZeRezur", base_params, 1};
// A name's position here is the index its handler reads: `limit` is argument 2 and `offset`
// argument 3. Reordering the names without the handler would silently swap arguments.
constexpr const char* list_params[] = {"definition_name", "state", "limit", "offset"};
constexpr FunctionDescription list_desc{"list_workflow_runs", "ZeRezur", list_params, 0};
// Same order as `list_params` but for index 3, which holds the cursor text instead of a number.
constexpr const char* after_params[] = {"definition_name", "state", "limit", "after"};
constexpr FunctionDescription after_desc{"list_workflow_runs_after", "ZeRezur", after_params, 0};

// Shared by both run listings through `clamp_runs_limit`; the docstrings below state the same
// number and must change with it.
constexpr std::int64_t kMaxRunsPage = 500;

// The run and its nodes (two reads, not one transaction), or none for a run the store does not show.
struct RunWithNodes {
  workflow::WorkflowRun run;
  std::vector<workflow::WorkflowNode> nodes;
};
PyResult<RunWithNodes> read_run_with_nodes(const ZeRezur& q, const std::string& run_id) {
  const workflow::WorkflowStore store = TRY(open_workflow_store(q));
  // The lambda touches no Python object, since the interpreter lock is not held while it runs. Its
  // return type is spelled out because `TRY` and the two returns yield different types that must
  // all convert to one.
  auto read = TRY(from_engine(without_gil([&]() -> Result<std::optional<RunWithNodes>> {
    std::optional<workflow::WorkflowRun> run = TRY(workflow::get_workflow_run(store, run_id));
    // A missing run ends the read here, so the node query is not made for it. It is returned as an
    // empty value and not as an error, because the Python exception can be made only once the lock
    // is held again.
    if (!run) return std::optional<RunWithNodes>();
    std::vector<workflow::WorkflowNode> nodes = TRY(workflow::list_workflow_nodes(store, run_id));
    // The nodes are read after the run, so a change between the two reads can show nodes newer
    // than the run's own state.
    return RunWithNodes{std::move(*run), std::move(nodes)};
  })));
  if (!read) return std::unexpected(value_error(fmt::format("workflow run '{}' not found", run_id)));
  return std::move(*read);
}

PyResult<PyRef> get_workflow_run_status(const ZeRezur& q, const Args& a) {
  auto run_id = TRY(a.get<std::string>(0));
  RunWithNodes read = TRY(read_run_with_nodes(q, run_id));
  // The run and its nodes are folded into a single status object, whereas the detail call returns
  // them as two separate items.
  return create_workflow_run_status_object(py_workflow_run_status_from(read.run, read.nodes));
}

PyResult<PyRef> get_workflow_run_detail(const ZeRezur& q, const Args& a) {
  auto run_id = TRY(a.get<std::string>(0));
  RunWithNodes read = TRY(read_run_with_nodes(q, run_id));
  PyRef run = TRY(PyClass<PyWorkflowRun>::create(py_workflow_run_from_run(read.run)));
  PyRef nodes = TRY(list_of(read.nodes, [](const workflow::WorkflowNode& node) {
    return PyClass<PyWorkflowRunNode>::create(py_workflow_run_node_from_node(node));
  }));
  // The run and the node list are finished before the tuple is made, so a failed conversion
  // returns early without leaving a half-filled tuple.
  PyRef pair = checked(PyTuple_New(2));
  // `PyTuple_SET_ITEM` steals the reference it is given, hence `release()`: with `get()` both the
  // tuple and the `PyRef` would drop the same reference.
  PyTuple_SET_ITEM(pair.get(), 0, run.release());
  PyTuple_SET_ITEM(pair.get(), 1, nodes.release());
  return pair;
}

// The run within the queue's namespace, or ValueError `not_found` filled with the run id.
PyResult<workflow::WorkflowRun> read_run(const workflow::WorkflowStore& store, const std::string& run_id,
                                         std::string_view not_found) {
  auto run = TRY(from_engine(without_gil([&] { return workflow::get_workflow_run(store, run_id); })));
  // `fmt::runtime` is needed because the message arrives as a parameter and cannot be checked at
  // compile time. A caller's text must therefore be a valid format with at most one placeholder,
  // or fmt throws when the run is missing.
  if (!run) return std::unexpected(value_error(fmt::format(fmt::runtime(not_found), run_id)));
  return std::move(*run);
}

PyResult<PyRef> run_list(const std::vector<workflow::WorkflowRun>& runs) {
  return list_of(runs, [](const workflow::WorkflowRun& run) {
    return PyClass<PyWorkflowRun>::create(py_workflow_run_from_run(run));
  });
}

// Silent clamps: a page holds 1 to 500 runs.
std::int64_t clamp_runs_limit(std::int64_t limit) {
  // For example 0 and -5 become 1, 50 stays 50 and 1000 becomes 500. The lower bound also keeps
  // the full-page test in `list_workflow_runs_after` from being met by a limit of zero.
  return std::clamp<std::int64_t>(limit, 1, kMaxRunsPage);
}

PyResult<std::optional<workflow::WorkflowState>> state_filter(const std::optional<std::string>& text) {
  // No text means no filter, which differs from a text that names no known state: that one is a
  // ValueError, not an empty result.
  if (!text) return std::nullopt;
  auto state = workflow::parse_workflow_state(*text);
  if (!state) return std::unexpected(value_error(fmt::format("invalid workflow state: {}", *text)));
  return *state;
}

PyResult<PyRef> list_workflow_runs(const ZeRezur& q, const Args& a) {
  const auto definition_name = TRY(optional_name_arg(a, 0));
  const auto state_text = TRY(a.get<std::optional<std::string>>(1));
  const std::int64_t limit = clamp_runs_limit(TRY(a.get_or<std::int64_t>(2, 50)));
  // A negative offset becomes 0, the first page. There is no upper bound here.
  const std::int64_t offset = std::max<std::int64_t>(TRY(a.get_or<std::int64_t>(3, 0)), 0);
  const workflow::WorkflowStore store = TRY(open_workflow_store(q));
  // Checked before the query, so an unknown state never reaches it.
  const auto state = TRY(state_filter(state_text));
  auto runs = TRY(from_engine(
      without_gil([&] { return workflow::list_workflow_runs(store, definition_name, state, limit, offset); })));
  return run_list(runs);
}

PyResult<PyRef> list_workflow_runs_after(const ZeRezur& q, const Args& a) {
  const auto definition_name = TRY(optional_name_arg(a, 0));
  const auto state_text = TRY(a.get<std::optional<std::string>>(1));
  const std::int64_t limit = clamp_runs_limit(TRY(a.get_or<std::int64_t>(2, 50)));
  const auto after = TRY(a.get<std::optional<std::string>>(3));
  const workflow::WorkflowStore store = TRY(open_workflow_store(q));
  // The state is checked before the cursor: a call with both wrong reports the state.
  const auto state = TRY(state_filter(state_text));
  // Stays empty when `after` is not given, which asks the store for the first page.
  std::optional<workflow::RunCursor> cursor;
  if (after) {
    auto parsed = parse_list_cursor(*after);
    // A cursor that does not parse is refused; falling back to the first page would make a paging
    // caller start over unnoticed.
    if (!parsed) return std::unexpected(value_error(invalid_cursor_message(*after)));
    cursor = workflow::RunCursor{parsed->at, std::move(parsed->id)};
  }
  auto runs = TRY(from_engine(
      without_gil([&] { return workflow::list_workflow_runs_after(store, definition_name, state, limit, cursor); })));
  std::optional<std::string> next;
  // Only a full page gets a next cursor, measured against the clamped limit: a request for 1000 is
  // compared with 500. With 100 matching runs and a limit of 50, the second page is also full and
  // gives a cursor, and the page after it is empty and ends the paging.
  if (!runs.empty() && std::cmp_greater_equal(runs.size(), limit)) {
    // The cursor is made of the last run's creation time and id; the id tells apart runs created
    // at the same time.
    next = format_list_cursor(runs.back().created_at, runs.back().id);
  }
  return page_tuple(TRY(run_list(runs)), next);
}

PyResult<PyRef> get_child_workflow_runs(const ZeRezur& q, const Args& a) {
  const auto parent_run_id = TRY(a.get<std::string>(0));
  const workflow::WorkflowStore store = TRY(open_workflow_store(q));
  // The parent itself is not looked up, so this function raises no "not found" error of its own
  // for an unknown id.
  auto runs = TRY(from_engine(without_gil([&] { return workflow::list_child_workflow_runs(store, parent_run_id); })));
  return run_list(runs);
}

PyResult<PyRef> get_base_run_node_data(const ZeRezur& q, const Args& a) {
  const auto base_run_id = TRY(a.get<std::string>(0));
  const workflow::WorkflowStore store = TRY(open_workflow_store(q));
  auto nodes = TRY(from_engine(without_gil([&] { return workflow::list_workflow_nodes(store, base_run_id); })));
  return list_of(nodes, [](const workflow::WorkflowNode& node) -> PyResult<PyRef> {
    // Each node becomes a three-item tuple in the order the docstring promises, with the status as
    // its text and not as a number.
    return into_py(std::tuple(node.node_name, std::string(workflow::node_status_text(node.status)), node.result_hash));
  });
}

PyResult<PyRef> get_workflow_trace_carrier(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const workflow::WorkflowStore store = TRY(open_workflow_store(q));
  const workflow::WorkflowRun run = TRY(read_run(store, run_id, "workflow run '{}' not found"));
  DictBuilder carrier;
  // Stays empty both for a run without a traceparent and for a stored one that
  // `trace_context_from` does not accept; either way the caller gets an empty dict. A tracestate
  // stored without a traceparent is ignored.
  std::optional<TraceContext> context;
  if (run.traceparent) {
    context = trace_context_from(std::string_view(*run.traceparent),
                                 run.tracestate ? std::optional<std::string_view>(*run.tracestate) : std::nullopt);
  }
  if (context) {
    carrier.set("traceparent", context->traceparent);
    // The key is left out when there is no tracestate, so the carrier never holds a None for it.
    if (context->tracestate) carrier.set("tracestate", *context->tracestate);
  }
  return carrier.finish();
}

PyResult<PyRef> get_workflow_definition_dag(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const workflow::WorkflowStore store = TRY(open_workflow_store(q));
  const workflow::WorkflowRun run = TRY(read_run(store, run_id, "run '{}' not found"));
  // The run has to be read first, because its `definition_id` is the key for this second query.
  auto definition =
      TRY(from_engine(without_gil([&] { return workflow::get_workflow_definition(store, run.definition_id); })));
  // A RuntimeError, unlike the ValueError for an unknown run: the caller's id was good, but the
  // definition the run points to was not found.
  if (!definition) return std::unexpected(runtime_error(fmt::format("definition '{}' not found", run.definition_id)));
  return into_py(definition->dag_data);
}

}  // namespace

PyMethodDef get_workflow_run_status_def() {
  // The docstring's first line up to `--` follows CPython's convention for a text signature, which
  // `inspect.signature` reads. It must match the parameter table by hand.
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

namespace tarvok::py {

PyMethodDef get_workflow_trace_carrier_def() {
  // The escaped bytes are a dash in UTF-8. A hex escape takes in every hex digit that follows, so
  // the space after it matters.
  return method<ZeRezur, carrier_desc, &get_workflow_trace_carrier>(
      "get_workflow_trace_carrier($self, run_id)\n--\n\n"
      "The run's stored W3C trace context as a carrier \xe2\x80\x94 `traceparent` and,\n"
      "when present, `tracestate`; an empty dict for a run without a trace context. A job enqueued\n"
      "on the run's behalf (a compensation) carries that context.");
}

PyMethodDef get_base_run_node_data_def() {
  return method<ZeRezur, base_desc, &get_base_run_node_data>(
      "get_base_run_node_data($self, base_run_id)\n--\n\n"
      "Fetch node data from a prior run for incremental caching.\n\n"
      "Returns a list of `(node_name, status, result_hash)` tuples.");
}

PyMethodDef list_workflow_runs_def() {
  // The defaults shown here are repeated from the handler, which supplies 50 and 0 itself;
  // changing one without the other would make the signature wrong.
  return method<ZeRezur, list_desc, &list_workflow_runs>(
      "list_workflow_runs($self, definition_name=None, state=None, limit=50, offset=0)\n--\n\n"
      "List workflow runs, optionally filtered by definition name and / or state.\n\n"
      "Serves the dashboard's run listing; `limit` is clamped to 1..500 and `offset` floored at 0\n"
      "so that the endpoint cannot be used for unbounded scans.");
}

PyMethodDef list_workflow_runs_after_def() {
  return method<ZeRezur, after_desc, &list_workflow_runs_after>(
      "list_workflow_runs_after($self, definition_name=None, state=None, limit=50, after=None)\n--\n\n"
      "Keyset-paginated `list_workflow_runs`. Returns `(runs, next_cursor)`;\n"
      "pass `next_cursor` back as `after` for the next page. `limit` is clamped to 1..500.");
}

PyMethodDef get_child_workflow_runs_def() {
  return method<ZeRezur, children_desc, &get_child_workflow_runs>(
      "get_child_workflow_runs($self, parent_run_id)\n--\n\n"
      "List sub-workflow runs spawned by a parent run.");
}

PyMethodDef get_workflow_definition_dag_def() {
  return method<ZeRezur, dag_desc, &get_workflow_definition_dag>(
      "get_workflow_definition_dag($self, run_id)\n--\n\n"
      "Return the DAG JSON bytes for a workflow run's definition.\n\n"
      "Serves the visualisation layer's diagrams.");
}

}  // namespace tarvok::py

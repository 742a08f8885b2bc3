/*
 * Builds a workflow graph from Python calls and turns it into the pair of values used for
 * submission. Three pieces of state grow together: the graph, the list of names in insertion
 * order, and the metadata keyed by name. Adding a step converts the arguments, tests the name and
 * its predecessors, and only then updates all three. Since predecessors must already be present,
 * steps have to be added in dependency order. Counting and listing read the name list, while
 * serializing reads the graph and the metadata.
 */
#include "py_workflow/builder.hpp"

#include <fmt/format.h>

#include "binding/methods.hpp"
#include "graph/construction.hpp"
#include "graph/serialization.hpp"

namespace tarvok::py {

namespace {

constexpr const char* add_step_params[] = {
    "name",     "task_name",     "after",           "queue",   "max_retries", "timeout_ms",
    "priority", "args_template", "kwargs_template", "fan_out", "fan_in",      "condition",
};
// The trailing 2 is the number of leading parameters that are required: name and task_name. The
// other ten default to None.
constexpr FunctionDescription add_step_desc{"add_step", "PyWorkflowBuilder", add_step_params, 2};
constexpr FunctionDescription builder_new_desc{"__new__", "PyWorkflowBuilder", {}, 0};

// The graph starts empty, so the first step added cannot name a predecessor.
PyResult<PyWorkflowBuilder> builder_new(const Args& /*unused*/) {
  return PyWorkflowBuilder{std::make_unique<vindel::Dag>(vindel::new_dag()), {}, {}};
}

PyErr add_edge_failed(const vindel::GraphError& error) {
  return value_error(fmt::format("add_edge failed: {}", error.display()));
}

// The error add_edge(from, name) would give once `name` is added, found without changing the
// graph: a predecessor must exist, and naming the step itself closes a cycle.
std::optional<vindel::GraphError> predecessor_fault(const vindel::Dag& dag, const std::string& name,
                                                    const std::string& from) {
  // Tested before the lookup below: the step is not in the graph yet, so a lookup would report a
  // missing node instead of the cycle.
  if (from == name) {
    // The graph library's own self-loop text, from a scratch graph of the one node.
    vindel::Dag scratch = vindel::new_dag();
    (void)vindel::add_node(scratch, name);
    auto looped = vindel::add_edge(scratch, name, name);
    return looped ? std::nullopt : std::optional<vindel::GraphError>(looped.error());
  }
  if (auto found = vindel::node_index_by_name(dag, from); !found) return found.error();
  return std::nullopt;
}

// Holds the builder exclusively from the first conversion on: Python code run while `after` is
// read (a sequence's __getitem__) cannot reach the builder. Every check runs before the first
// change, so a refused call leaves the builder as it was.
PyResult<PyRef> add_step(PyWorkflowBuilder& b, const Args& a) {
  // Each index is a position in add_step_params, from 0 for name to 11 for condition, so
  // reordering that list means changing these numbers too.
  auto name = TRY(a.get<std::string>(0));
  workflow::StepMetadata metadata;
  metadata.task_name = TRY(a.get<std::string>(1));
  auto after = TRY(a.get<std::optional<std::vector<std::string>>>(2));
  metadata.queue = TRY(a.get<std::optional<std::string>>(3));
  metadata.max_retries = TRY(a.get<std::optional<std::int32_t>>(4));
  metadata.timeout_ms = TRY(a.get<std::optional<std::int64_t>>(5));
  metadata.priority = TRY(a.get<std::optional<std::int32_t>>(6));
  metadata.args_template = TRY(a.get<std::optional<std::string>>(7));
  metadata.kwargs_template = TRY(a.get<std::optional<std::string>>(8));
  metadata.fan_out = TRY(a.get<std::optional<std::string>>(9));
  metadata.fan_in = TRY(a.get<std::optional<std::string>>(10));
  metadata.condition = TRY(a.get<std::optional<std::string>>(11));
  // None and an empty list mean the same here: a step with no predecessors.
  const std::vector<std::string> predecessors = after.value_or(std::vector<std::string>{});

  // The name is tested before the predecessors, so a repeated name is reported as an add_node
  // failure even when `after` is wrong as well.
  if (vindel::node_index_by_name(*b.dag, name)) {
    auto duplicate = vindel::add_node(*b.dag, name);  // refused, and changes nothing
    return std::unexpected(value_error(fmt::format("add_node failed: {}", duplicate.error().display())));
  }
  // With a and b present, adding c after ['a', 'x'] stops here at x, before c or the edge from a
  // exists.
  for (const std::string& from : predecessors) {
    if (auto fault = predecessor_fault(*b.dag, name, from)) return std::unexpected(add_edge_failed(*fault));
  }

  if (auto added = vindel::add_node(*b.dag, name); !added) {
    return std::unexpected(value_error(fmt::format("add_node failed: {}", added.error().display())));
  }
  // Edges run from predecessor to new step. The new node has no outgoing edges, so none of these
  // can close a cycle.
  for (const std::string& from : predecessors) {
    if (auto edge = vindel::add_edge(*b.dag, from, name); !edge) return std::unexpected(add_edge_failed(edge.error()));
  }
  // The name is copied as the map key first and moved into the order list last; swapping the two
  // lines would file the metadata under a moved-from string.
  b.metadata_by_step.insert_or_assign(name, std::move(metadata));
  b.step_order.push_back(std::move(name));
  return into_py(None{});
}

PyResult<PyRef> step_count(const PyWorkflowBuilder& b) {
  return into_py(b.step_order.size());
}

PyResult<PyRef> step_names(const PyWorkflowBuilder& b) {
  return into_py(b.step_order);
}

// The graph JSON is copied into Bytes so that Python receives a bytes object, while the metadata
// stays a string. A graph that cannot be written raises RuntimeError, unlike the ValueError of a
// refused step.
PyResult<PyRef> serialize(const PyWorkflowBuilder& b) {
  auto dag_bytes = vindel::write_workflow_dag_json(*b.dag);
  if (!dag_bytes)
    return std::unexpected(runtime_error(fmt::format("DAG to_json failed: {}", dag_bytes.error().display())));
  const std::string metadata = workflow::encode_step_metadata_map_json(b.metadata_by_step);
  const Bytes bytes(dag_bytes->begin(), dag_bytes->end());
  return into_py(std::make_tuple(bytes, metadata));
}

const PyMethodDef builder_methods[] = {
    method_mut<PyWorkflowBuilder, add_step_desc, &add_step>(
        "add_step($self, name, task_name, after=None, queue=None, max_retries=None, timeout_ms=None, priority=None, "
        "args_template=None, kwargs_template=None, fan_out=None, fan_in=None, condition=None)\n--\n\n"
        "Add a step to the workflow.\n\n"
        "`after` lists the names of predecessor steps that must complete before\n"
        "this step runs. All predecessors must already have been added."),
    method_noargs<PyWorkflowBuilder, &step_count>("step_count",
                                                  "step_count($self)\n--\n\nReturn the number of steps added."),
    method_noargs<PyWorkflowBuilder, &step_names>(
        "step_names", "step_names($self)\n--\n\nReturn the names of steps in insertion order."),
    method_noargs<PyWorkflowBuilder, &serialize>(
        "serialize",
        "serialize($self)\n--\n\n"
        "Serialize the DAG and its step metadata for storage.\n\n"
        "Returns `(dag_bytes, step_metadata_json)` where:\n"
        "- `dag_bytes` is the UTF-8 encoded JSON of the `SerializableGraph` (no payloads)\n"
        "- `step_metadata_json` is the JSON-encoded map of step name to `StepMetadata`"),
};

MethodBlock builder_block{.ordinal = 1,
                          .methods = builder_methods,
                          .constructor = constructor<PyWorkflowBuilder, builder_new_desc, &builder_new>()};
const BlockRegistration builder_registration{PyClass<PyWorkflowBuilder>::registry, builder_block};

}  // namespace

}  // namespace tarvok::py

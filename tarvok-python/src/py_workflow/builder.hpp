#pragma once
// PyWorkflowBuilder: a workflow assembled step by step in Python, checked by the graph library as
// it grows, and serialized into the DAG bytes and step metadata text that submit_workflow takes.
#include <memory>
#include <string>
#include <vector>

#include "binding/class.hpp"
#include "graph/mod.hpp"
#include "workflow/step_metadata.hpp"

namespace tarvok::py {

struct PyWorkflowBuilder {
  std::unique_ptr<vindel::Dag> dag;  // behind a pointer: the graph's cache holds a lock
  std::vector<std::string> step_order;
  workflow::StepMetadataMap metadata_by_step;
};

template <>
struct ClassInfo<PyWorkflowBuilder> {
  static constexpr const char* name = "PyWorkflowBuilder";
  static constexpr const char* module = "_tarvok";
  static constexpr const char* doc =
      "PyWorkflowBuilder()\n--\n\n"
      "Builder for a workflow DAG.\n\n"
      "Construct in Python, add steps, then call `serialize()` to produce\n"
      "`(dag_json_bytes, step_metadata_json)` for submission.";
};

}  // namespace tarvok::py

#pragma once
// Stored rows to workflow records, every column read by name. A row that cannot be read (a column
// missing, NULL where a value is required, a value of another kind) fails the whole read with the
// Storage error; a state or status text outside the known ones reads as pending.
#include <vector>

#include "job/core_error.hpp"
#include "storage/sql_connection.hpp"
#include "workflow/records.hpp"

namespace tarvok::workflow {

// A step_metadata text that does not parse is the Serialization error "failed to deserialize
// step_metadata: {}" with the reader's message.
Result<std::vector<WorkflowDefinition>> workflow_definitions_from_rows(const SqlRows& rows);
Result<std::vector<WorkflowRun>> workflow_runs_from_rows(const SqlRows& rows);
Result<std::vector<WorkflowNode>> workflow_nodes_from_rows(const SqlRows& rows);

}  // namespace tarvok::workflow

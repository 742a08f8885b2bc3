/*
 * Turns SQL result rows into workflow records. Each public function passes its own row reader to
 * one shared loop, which yields the records in row order, or the first error and no records. The
 * readers hold no state and look at one row at a time, so a query feeding them must select every
 * column they name, including those that may be NULL.
 */
#include "workflow/rows.hpp"

#include <fmt/format.h>

namespace tarvok::workflow {

namespace {

// TRY leaves the function at the first row that fails, dropping the records already built. Zero
// rows give an empty vector, not an error.
template <class T, class F>
Result<std::vector<T>> each_row(const SqlRows& rows, F&& read) {
  std::vector<T> out;
  out.reserve(rows.rows.size());
  for (std::size_t i = 0; i < rows.rows.size(); ++i) out.push_back(TRY(read(SqlRowReader(rows, i))));
  return out;
}

Result<WorkflowDefinition> definition_from_row(const SqlRowReader& row) {
  WorkflowDefinition d;
  d.id = TRY(row.text("id"));
  d.name = TRY(row.text("name"));
  d.version = TRY(row.int4("version"));
  d.dag_data = TRY(row.bytes("dag_data"));
  const std::string metadata = TRY(row.text("step_metadata"));
  d.created_at = TRY(row.int8("created_at"));
  // Not wrapped in TRY, because the parser's error gets a prefix naming the column before it is
  // returned.
  auto parsed = parse_step_metadata_map(metadata);
  if (!parsed) {
    return std::unexpected(
        core_error::Serialization{fmt::format("failed to deserialize step_metadata: {}", parsed.error().display())});
  }
  d.step_metadata = std::move(*parsed);
  return d;
}

// The namespace column is not read, so filtering by namespace has to happen in the query.
Result<WorkflowRun> run_from_row(const SqlRowReader& row) {
  WorkflowRun r;
  r.id = TRY(row.text("id"));
  r.definition_id = TRY(row.text("definition_id"));
  r.params = TRY(row.opt_text("params"));
  // TRY covers only reading the column; the conversion of the text itself cannot fail.
  r.state = stored_workflow_state(TRY(row.text("state")));
  r.started_at = TRY(row.opt_int8("started_at"));
  r.completed_at = TRY(row.opt_int8("completed_at"));
  r.error = TRY(row.opt_text("error"));
  r.parent_run_id = TRY(row.opt_text("parent_run_id"));
  r.parent_node_name = TRY(row.opt_text("parent_node_name"));
  r.created_at = TRY(row.int8("created_at"));
  r.traceparent = TRY(row.opt_text("traceparent"));
  r.tracestate = TRY(row.opt_text("tracestate"));
  return r;
}

// Columns read with the opt_ calls may be NULL, as for a node with no job or compensation yet.
Result<WorkflowNode> node_from_row(const SqlRowReader& row) {
  WorkflowNode n;
  n.id = TRY(row.text("id"));
  n.run_id = TRY(row.text("run_id"));
  n.node_name = TRY(row.text("node_name"));
  n.job_id = TRY(row.opt_text("job_id"));
  n.status = stored_node_status(TRY(row.text("status")));
  n.result_hash = TRY(row.opt_text("result_hash"));
  n.fan_out_count = TRY(row.opt_int4("fan_out_count"));
  n.started_at = TRY(row.opt_int8("started_at"));
  n.completed_at = TRY(row.opt_int8("completed_at"));
  n.error = TRY(row.opt_text("error"));
  n.compensation_job_id = TRY(row.opt_text("compensation_job_id"));
  n.compensation_started_at = TRY(row.opt_int8("compensation_started_at"));
  n.compensation_completed_at = TRY(row.opt_int8("compensation_completed_at"));
  n.compensation_error = TRY(row.opt_text("compensation_error"));
  return n;
}

}  // namespace

Result<std::vector<WorkflowDefinition>> workflow_definitions_from_rows(const SqlRows& rows) {
  return each_row<WorkflowDefinition>(rows, definition_from_row);
}

Result<std::vector<WorkflowRun>> workflow_runs_from_rows(const SqlRows& rows) {
  return each_row<WorkflowRun>(rows, run_from_row);
}

Result<std::vector<WorkflowNode>> workflow_nodes_from_rows(const SqlRows& rows) {
  return each_row<WorkflowNode>(rows, node_from_row);
}

}  // namespace tarvok::workflow

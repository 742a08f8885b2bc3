/*
 * Defines the SQL tables for workflow definitions, runs and nodes as a sequence of migrations.
 * Each function turns a dialect into the statements of one step, and the list at the end names the
 * steps and fixes their order. The current schema is the sum of all steps, since later ones add to
 * or drop from the tables that the first creates. Column names and nullability here must agree
 * with the row readers in rows.cpp.
 */
#include "workflow/schema.hpp"

#include "migrations/columns.hpp"

namespace tarvok::workflow {

using namespace migration_columns;

// Statements are in dependency order: tables first, then the indexes and added columns that need
// them. The two indexes passed true are unique: one definition per name and version, one node per
// run and node name. A row inserted without a version gets 1, and one without a state or status
// gets pending.
std::vector<MigrationStatement> m0001_workflow_initial(SqlDialect d) {
  // fan_in_data belonged to the first schema; 0004 drops it again.
  return {
      create_table_statement(
          d, "workflow_definitions",
          {key("id"), required("name", K::Text), required("version", K::Int32, integer(1)),
           required("dag_data", K::Bytes), required("step_metadata", K::Text), required("created_at", K::Int64)}),
      create_table_statement(
          d, "workflow_runs",
          {key("id"), required("definition_id", K::Text), optional("params", K::Text),
           required("state", K::Text, text("pending")), optional("started_at", K::Int64),
           optional("completed_at", K::Int64), optional("error", K::Text), optional("parent_run_id", K::Text),
           optional("parent_node_name", K::Text), required("created_at", K::Int64)}),
      create_table_statement(
          d, "workflow_nodes",
          {key("id"), required("run_id", K::Text), required("node_name", K::Text), optional("job_id", K::Text),
           required("status", K::Text, text("pending")), optional("result_hash", K::Text),
           optional("fan_out_count", K::Int32), optional("fan_in_data", K::Text), optional("started_at", K::Int64),
           optional("completed_at", K::Int64), optional("error", K::Text)}),
      create_index_statement("idx_wf_def_name_version", "workflow_definitions", {{"name"}, {"version"}}, true),
      create_index_statement("idx_wf_node_run_name", "workflow_nodes", {{"run_id"}, {"node_name"}}, true),
      create_index_statement("idx_wf_def_name", "workflow_definitions", {{"name"}}),
      create_index_statement("idx_wf_run_def", "workflow_runs", {{"definition_id"}}),
      create_index_statement("idx_wf_run_state", "workflow_runs", {{"state"}}),
      create_index_statement("idx_wf_node_run", "workflow_nodes", {{"run_id"}}),
      create_index_statement("idx_wf_node_status", "workflow_nodes", {{"run_id"}, {"status"}}),
      add_column_statement(d, "workflow_nodes", optional("compensation_job_id", K::Text)),
      add_column_statement(d, "workflow_nodes", optional("compensation_started_at", K::Int64)),
      add_column_statement(d, "workflow_nodes", optional("compensation_completed_at", K::Int64)),
      add_column_statement(d, "workflow_nodes", optional("compensation_error", K::Text)),
  };
}

// The dialect is unnamed because the index statement does not depend on it; the parameter stays so
// that the function has the same signature as the other steps.
std::vector<MigrationStatement> m0002_workflow_indexes(SqlDialect) {
  return {create_index_statement("idx_workflow_runs_created_at", "workflow_runs", {{"created_at"}})};
}

// The column must exist before the index that uses it. It is nullable, so runs stored earlier keep
// NULL, which an equality test on a namespace does not match. With namespace first, the index can
// serve one namespace's runs in created_at order.
std::vector<MigrationStatement> m0003_workflow_run_namespace(SqlDialect d) {
  return {
      add_column_statement(d, "workflow_runs", optional("namespace", K::Text)),
      create_index_statement("idx_workflow_runs_namespace_created_at", "workflow_runs",
                             {{"namespace"}, {"created_at"}}),
  };
}

// Needs the column created by 0001, so it cannot run before that step. The node reader does not
// ask for this column.
std::vector<MigrationStatement> m0004_workflow_drop_fan_in_data(SqlDialect d) {
  return {drop_column_statement(d, "workflow_nodes", "fan_in_data")};
}

// Both columns are nullable, so runs stored before this step read back with no trace context.
std::vector<MigrationStatement> m0005_workflow_run_trace_context(SqlDialect d) {
  return {
      add_column_statement(d, "workflow_runs", optional("traceparent", K::Text)),
      add_column_statement(d, "workflow_runs", optional("tracestate", K::Text)),
  };
}

// A new step belongs at the end, as steps build on earlier ones: 0003 alters a table from 0001.
MigrationList workflow_migrations() {
  MigrationList list;
  // Name and function are paired by hand, and a mismatched pair would still compile.
  list.push_back(make_migration("0001_workflow_initial", &m0001_workflow_initial));
  list.push_back(make_migration("0002_workflow_indexes", &m0002_workflow_indexes));
  list.push_back(make_migration("0003_workflow_run_namespace", &m0003_workflow_run_namespace));
  list.push_back(make_migration("0004_workflow_drop_fan_in_data", &m0004_workflow_drop_fan_in_data));
  list.push_back(make_migration("0005_workflow_run_trace_context", &m0005_workflow_run_trace_context));
  return checked_migration_list(std::move(list));
}

}  // namespace tarvok::workflow

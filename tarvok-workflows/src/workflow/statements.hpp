#pragma once
// The statements of the SQL workflow store, one function per statement, each written once for both
// dialects with the SQL builder (identifiers quoted, PostgreSQL placeholders numbered by the
// builder). Every value is a bind; the binds follow the placeholders in the order the comments
// give.
//
// The namespace filter of the run statements, "(CAST(ns AS TEXT) IS NULL OR namespace = ns)",
// binds the store's namespace twice (NULL twice without one): a store without a namespace sees
// every run, one with a namespace only the runs stored with exactly that namespace.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sql/statement.hpp"
#include "workflow/records.hpp"

namespace tarvok::workflow {

using Namespace = std::optional<std::string>;

// A keyset position: runs strictly after (created_at, id) in (created_at DESC, id DESC) order.
struct RunCursor {
  std::int64_t created_at = 0;
  std::string id;
};

// ---- Runs and definitions ----------------------------------------------------------------------

// The runs with `run_id` stored with exactly `namespace_name`, as column "n": the ownership check
// of a store that has a namespace. Binds: run id, namespace.
sql::Rendered count_owned_workflow_runs(SqlDialect d, std::string_view run_id, std::string_view namespace_name);

// One run. Binds: id, ns, ns.
sql::Rendered select_workflow_run(SqlDialect d, std::string_view run_id, const Namespace& ns);
// The runs whose parent is `parent_run_id`, in no promised order. Binds: parent id, ns, ns.
sql::Rendered select_child_workflow_runs(SqlDialect d, std::string_view parent_run_id, const Namespace& ns);
// A page by offset, newest created first. A definition name joins the definitions and keeps the
// runs of every version of that name; a state keeps the runs in it. Binds: name (when given),
// state text (when given), ns, ns, limit, offset.
sql::Rendered select_workflow_runs_page(SqlDialect d, const std::optional<std::string>& definition_name,
                                        std::optional<WorkflowState> state, const Namespace& ns, std::int64_t limit,
                                        std::int64_t offset);
// A keyset page ordered by created_at DESC, id DESC, strictly after the cursor; without one the
// cursor is (9223372036854775807, ""), before every run. Binds: as the offset page up to ns, then
// cursor time, cursor time, cursor id, limit.
sql::Rendered select_workflow_runs_after(SqlDialect d, const std::optional<std::string>& definition_name,
                                         std::optional<WorkflowState> state, const Namespace& ns, std::int64_t limit,
                                         const std::optional<RunCursor>& cursor);
// Binds: id, definition_id, params, state text, started_at, completed_at, error, parent_run_id,
// parent_node_name, created_at, ns (the store's, whatever the run), traceparent, tracestate.
sql::Rendered insert_workflow_run(SqlDialect d, const WorkflowRun& run, const Namespace& ns);
// Binds: state text, error, id, ns, ns.
Result<sql::Rendered> update_workflow_run_state(SqlDialect d, std::string_view run_id, WorkflowState state,
                                                const std::optional<std::string>& error, const Namespace& ns);
// Binds: completed_at, id, ns, ns.
Result<sql::Rendered> update_workflow_run_completed_at(SqlDialect d, std::string_view run_id, std::int64_t completed_at,
                                                       const Namespace& ns);
// State and error, and completed_at when given, written only while the stored state is one of
// `allowed` (none allowed: nothing is ever written). Binds: state text, error, completed_at (when
// given), id, ns, ns, the allowed state texts.
Result<sql::Rendered> update_workflow_run_transition(SqlDialect d, std::string_view run_id,
                                                     const std::vector<WorkflowState>& allowed, WorkflowState state,
                                                     const std::optional<std::string>& error,
                                                     std::optional<std::int64_t> completed_at, const Namespace& ns);

// Binds: name, version.
sql::Rendered select_workflow_definition_by_version(SqlDialect d, std::string_view name, std::int32_t version);
// The highest version of the name. Binds: name.
sql::Rendered select_latest_workflow_definition(SqlDialect d, std::string_view name);
// Binds: id.
sql::Rendered select_workflow_definition(SqlDialect d, std::string_view definition_id);
// Binds: id, name, version, dag_data (bytes), the step metadata's JSON text, created_at.
sql::Rendered insert_workflow_definition(SqlDialect d, const WorkflowDefinition& definition,
                                         std::string_view step_metadata_json);

// ---- Nodes -------------------------------------------------------------------------------------

// Binds: run, node name.
sql::Rendered select_workflow_node(SqlDialect d, std::string_view run_id, std::string_view node_name);
// Every node of the run, in the database's order. Binds: run.
sql::Rendered select_workflow_nodes(SqlDialect d, std::string_view run_id);
// The run's nodes whose name begins with exactly the bytes of `prefix` (no pattern characters, no
// case folding): substr(node_name, 1, length(prefix)) = prefix on SQLite, starts_with(node_name,
// prefix) on PostgreSQL. Binds: run, prefix (twice on SQLite).
sql::Rendered select_workflow_nodes_by_prefix(SqlDialect d, std::string_view run_id, std::string_view prefix);
// Binds: the node's fourteen fields in column order, absent ones as NULL.
sql::Rendered insert_workflow_node(SqlDialect d, const WorkflowNode& node);

// The single-node updates; each ends with the binds run, node name. Before them:
// job id
Result<sql::Rendered> update_workflow_node_job_id(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                  std::string_view job_id);
// the status text
Result<sql::Rendered> update_workflow_node_status(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                  NodeStatus status);
// started_at; writes status running
Result<sql::Rendered> update_workflow_node_running(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                   std::int64_t started_at);
// completed_at, result hash (NULL when none, over an earlier hash); writes status completed
Result<sql::Rendered> update_workflow_node_completed(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                     std::int64_t completed_at,
                                                     const std::optional<std::string>& result_hash);
// error; writes status failed, completed_at left alone
Result<sql::Rendered> update_workflow_node_failed(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                  std::string_view error);
// count; writes status running, whatever the node's status was
Result<sql::Rendered> update_workflow_node_fan_out_count(SqlDialect d, std::string_view run_id,
                                                         std::string_view node_name, std::int32_t count);
// compensation job id, started_at; writes status compensating
Result<sql::Rendered> update_workflow_node_compensating(SqlDialect d, std::string_view run_id,
                                                        std::string_view node_name,
                                                        std::string_view compensation_job_id, std::int64_t started_at);
// completed_at; writes status compensated
Result<sql::Rendered> update_workflow_node_compensated(SqlDialect d, std::string_view run_id,
                                                       std::string_view node_name, std::int64_t completed_at);
// completed_at, then error; writes status compensation_failed
Result<sql::Rendered> update_workflow_node_compensation_failed(SqlDialect d, std::string_view run_id,
                                                               std::string_view node_name, std::string_view error,
                                                               std::int64_t completed_at);
// The settling of a fan-out parent, written only while its status is none of the six settled ones
// (completed, failed, skipped, cache_hit, compensated, compensation_failed). All succeeded:
// completed with completed_at (binds completed_at, run, node); otherwise failed with the error
// (binds error, run, node), completed_at left alone.
Result<sql::Rendered> update_fan_out_parent_completed(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                      std::int64_t completed_at);
Result<sql::Rendered> update_fan_out_parent_failed(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                   std::string_view error);

}  // namespace tarvok::workflow

#pragma once
// The workflow store: the one handle through which the workflow engine reads and writes workflow
// definitions, runs and nodes beside the queue's own data, under the queue's namespace.
//
// Namespaces: a run belongs to the namespace its inserting store had (none when it had none);
// nodes belong to their run's namespace; definitions are shared by every namespace. A store
// without a namespace sees and changes every run and node; one with a namespace treats the runs
// of any other namespace, or of none, and their nodes as absent. Before every node operation the
// store checks the run's namespace on a checkout of its own (no transaction joins the check and
// the statement), and for a foreign run writes nothing: a read gives none or an empty list, an
// insert "workflow run not found: {run}", an update "node '{node}' not found in workflow run
// {run}", the fan-out settling false.
//
// Every operation is synchronous, may run on any thread, checks its connections out per step and
// gives them back on every path; no state is kept between calls. Times are the caller's
// milliseconds: no operation reads the clock. Failures are core errors: the Pool error of a
// checkout, the Storage error of a statement, the StepUnavailable texts above. The Redis store's
// own guarantees and texts are in workflow/redis_store.hpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sql_connection.hpp"
#include "storage/storage.hpp"
#include "workflow/records.hpp"
#include "workflow/redis_store.hpp"
#include "workflow/statements.hpp"

namespace tarvok::workflow {

// The store on an SQL backend (SQLite or PostgreSQL): its connections come from `checkout`, which
// sql_workflow_store points at a copy of the queue's Storage, so the store shares the queue's pool
// and (on PostgreSQL) reaches the queue's schema.
struct SqlWorkflowStore {
  std::function<Result<SqlConnection>()> checkout;
  Namespace namespace_;
};

// On a copy of `storage` (pools shared, nothing opened).
SqlWorkflowStore sql_workflow_store(const Storage& storage, Namespace namespace_name);

struct SqliteWorkflowStore {
  SqlWorkflowStore sql;
};
struct PgWorkflowStore {
  SqlWorkflowStore sql;
};
using WorkflowStore = std::variant<SqliteWorkflowStore, PgWorkflowStore, RedisWorkflowStore>;

// The store of the queue whose storage is `storage`, by its backend; with `migrate`, the workflow
// schema is brought up to date first (its error fails the opening).
Result<WorkflowStore> open_workflow_store(const Storage& storage, Namespace namespace_name, bool migrate);

// ---- Schema ------------------------------------------------------------------------------------

// Applies the workflow migrations the database lacks (ledger "workflow_schema_migrations") on one
// connection; the names applied by this call, in order, empty when the schema is current.
Result<std::vector<std::string>> sql_applied_workflow_migrations(const SqlWorkflowStore& store);
Result<void> sql_migrate_workflow_schema(const SqlWorkflowStore& store);
// The same on any store; the Redis store has no schema and applies nothing.
Result<std::vector<std::string>> applied_workflow_migrations(const WorkflowStore& store);

// ---- Shared routines ---------------------------------------------------------------------------

// True when the run is foreign to the store's namespace (absent, or stored with another namespace
// or none); always false, without a statement, for a store without a namespace.
Result<bool> sql_check_run_namespace(const SqlWorkflowStore& store, std::string_view run_id);
// No changed row is the NodeNotFound error of `node_name` in `run_id`.
Result<void> require_node_updated(std::int64_t changed, std::string_view run_id, std::string_view node_name);

// ---- Definitions and runs ----------------------------------------------------------------------

Result<void> sql_insert_workflow_definition(const SqlWorkflowStore& store, const WorkflowDefinition& definition);
// With a version that exact version, without one the highest version of the name.
Result<std::optional<WorkflowDefinition>> sql_find_workflow_definition(const SqlWorkflowStore& store,
                                                                       std::string_view name,
                                                                       std::optional<std::int32_t> version);
Result<std::optional<WorkflowDefinition>> sql_get_workflow_definition(const SqlWorkflowStore& store,
                                                                      std::string_view definition_id);
// Writes the store's namespace beside the run. A run with a parent first checks the parent's
// namespace: a foreign parent is "parent workflow run not found: {parent}", nothing written.
Result<void> sql_insert_workflow_run(const SqlWorkflowStore& store, const WorkflowRun& run);
Result<std::optional<WorkflowRun>> sql_get_workflow_run(const SqlWorkflowStore& store, std::string_view run_id);
// Newest created first; limit and offset bound unchanged.
Result<std::vector<WorkflowRun>> sql_list_workflow_runs(const SqlWorkflowStore& store,
                                                        const std::optional<std::string>& definition_name,
                                                        std::optional<WorkflowState> state, std::int64_t limit,
                                                        std::int64_t offset);
// Keyset pages: created_at DESC, id DESC, strictly after the cursor.
Result<std::vector<WorkflowRun>> sql_list_workflow_runs_after(const SqlWorkflowStore& store,
                                                              const std::optional<std::string>& definition_name,
                                                              std::optional<WorkflowState> state, std::int64_t limit,
                                                              const std::optional<RunCursor>& cursor);
Result<std::vector<WorkflowRun>> sql_list_child_workflow_runs(const SqlWorkflowStore& store,
                                                              std::string_view parent_run_id);
// A missing or foreign run is not reported: nothing changes and the call succeeds.
Result<void> sql_set_workflow_run_state(const SqlWorkflowStore& store, std::string_view run_id, WorkflowState state,
                                        const std::optional<std::string>& error);
Result<void> sql_set_workflow_run_completed_at(const SqlWorkflowStore& store, std::string_view run_id,
                                               std::int64_t completed_at);
// One conditional UPDATE: state, error and (when given) completed_at, written only while the
// stored state is one of `allowed` and the run is the store's; true when it wrote. Of concurrent
// callers moving one run out of the same states, one gets true.
Result<bool> sql_transition_workflow_run(const SqlWorkflowStore& store, std::string_view run_id,
                                         const std::vector<WorkflowState>& allowed, WorkflowState state,
                                         const std::optional<std::string>& error,
                                         std::optional<std::int64_t> completed_at);

// ---- Nodes -------------------------------------------------------------------------------------

Result<std::optional<WorkflowNode>> sql_get_workflow_node(const SqlWorkflowStore& store, std::string_view run_id,
                                                          std::string_view node_name);
Result<std::vector<WorkflowNode>> sql_list_workflow_nodes(const SqlWorkflowStore& store, std::string_view run_id);
// The run's nodes whose name begins with the exact bytes of `prefix` (no wildcards, case kept).
Result<std::vector<WorkflowNode>> sql_list_workflow_nodes_by_prefix(const SqlWorkflowStore& store,
                                                                    std::string_view run_id, std::string_view prefix);
Result<void> sql_insert_workflow_node(const SqlWorkflowStore& store, const WorkflowNode& node);
// All or none: every distinct run id is checked before anything is written, then one transaction
// inserts the nodes in order (an empty batch commits an empty transaction).
Result<void> sql_insert_workflow_nodes(const SqlWorkflowStore& store, const std::vector<WorkflowNode>& nodes);

// The plain setters write whatever the node's status; no changed row is NodeNotFound.
Result<void> sql_set_workflow_node_job_id(const SqlWorkflowStore& store, std::string_view run_id,
                                          std::string_view node_name, std::string_view job_id);
Result<void> sql_set_workflow_node_status(const SqlWorkflowStore& store, std::string_view run_id,
                                          std::string_view node_name, NodeStatus status);
Result<void> sql_mark_workflow_node_running(const SqlWorkflowStore& store, std::string_view run_id,
                                            std::string_view node_name, std::int64_t started_at);
// Without a hash, result_hash becomes NULL.
Result<void> sql_mark_workflow_node_completed(const SqlWorkflowStore& store, std::string_view run_id,
                                              std::string_view node_name, std::int64_t completed_at,
                                              const std::optional<std::string>& result_hash);
Result<void> sql_mark_workflow_node_failed(const SqlWorkflowStore& store, std::string_view run_id,
                                           std::string_view node_name, std::string_view error);
Result<void> sql_set_workflow_node_fan_out_count(const SqlWorkflowStore& store, std::string_view run_id,
                                                 std::string_view node_name, std::int32_t count);
Result<void> sql_mark_workflow_node_compensating(const SqlWorkflowStore& store, std::string_view run_id,
                                                 std::string_view node_name, std::string_view compensation_job_id,
                                                 std::int64_t started_at);
Result<void> sql_mark_workflow_node_compensated(const SqlWorkflowStore& store, std::string_view run_id,
                                                std::string_view node_name, std::int64_t completed_at);
Result<void> sql_mark_workflow_node_compensation_failed(const SqlWorkflowStore& store, std::string_view run_id,
                                                        std::string_view node_name, std::string_view error,
                                                        std::int64_t completed_at);
// Settles a fan-out parent while it is in none of the six settled statuses: completed with
// completed_at when all children succeeded, else failed with the error ("fan-out child failed"
// when none). True when this call changed the node; a settled, missing or foreign node is false.
Result<bool> sql_finalize_fan_out_parent(const SqlWorkflowStore& store, std::string_view run_id,
                                         std::string_view node_name, bool all_succeeded,
                                         const std::optional<std::string>& error, std::int64_t completed_at);

// ---- On the store itself, by its backend ---------------------------------------------------------
// Each is the sql_ or redis_ operation of the same name, as the store's variant says.

Result<void> insert_workflow_definition(const WorkflowStore& store, const WorkflowDefinition& definition);
Result<std::optional<WorkflowDefinition>> find_workflow_definition(const WorkflowStore& store, std::string_view name,
                                                                   std::optional<std::int32_t> version);
Result<std::optional<WorkflowDefinition>> get_workflow_definition(const WorkflowStore& store,
                                                                  std::string_view definition_id);
Result<void> insert_workflow_run(const WorkflowStore& store, const WorkflowRun& run);
Result<std::optional<WorkflowRun>> get_workflow_run(const WorkflowStore& store, std::string_view run_id);
Result<std::vector<WorkflowRun>> list_workflow_runs(const WorkflowStore& store,
                                                    const std::optional<std::string>& definition_name,
                                                    std::optional<WorkflowState> state, std::int64_t limit,
                                                    std::int64_t offset);
Result<std::vector<WorkflowRun>> list_workflow_runs_after(const WorkflowStore& store,
                                                          const std::optional<std::string>& definition_name,
                                                          std::optional<WorkflowState> state, std::int64_t limit,
                                                          const std::optional<RunCursor>& cursor);
Result<std::vector<WorkflowRun>> list_child_workflow_runs(const WorkflowStore& store, std::string_view parent_run_id);
Result<void> set_workflow_run_state(const WorkflowStore& store, std::string_view run_id, WorkflowState state,
                                    const std::optional<std::string>& error);
Result<void> set_workflow_run_completed_at(const WorkflowStore& store, std::string_view run_id,
                                           std::int64_t completed_at);
Result<bool> transition_workflow_run(const WorkflowStore& store, std::string_view run_id,
                                     const std::vector<WorkflowState>& allowed, WorkflowState state,
                                     const std::optional<std::string>& error, std::optional<std::int64_t> completed_at);
Result<std::optional<WorkflowNode>> get_workflow_node(const WorkflowStore& store, std::string_view run_id,
                                                      std::string_view node_name);
Result<std::vector<WorkflowNode>> list_workflow_nodes(const WorkflowStore& store, std::string_view run_id);
Result<std::vector<WorkflowNode>> list_workflow_nodes_by_prefix(const WorkflowStore& store, std::string_view run_id,
                                                                std::string_view prefix);
Result<void> insert_workflow_node(const WorkflowStore& store, const WorkflowNode& node);
Result<void> insert_workflow_nodes(const WorkflowStore& store, const std::vector<WorkflowNode>& nodes);
Result<void> set_workflow_node_job_id(const WorkflowStore& store, std::string_view run_id, std::string_view node_name,
                                      std::string_view job_id);
Result<void> set_workflow_node_status(const WorkflowStore& store, std::string_view run_id, std::string_view node_name,
                                      NodeStatus status);
Result<void> mark_workflow_node_running(const WorkflowStore& store, std::string_view run_id, std::string_view node_name,
                                        std::int64_t started_at);
Result<void> mark_workflow_node_completed(const WorkflowStore& store, std::string_view run_id,
                                          std::string_view node_name, std::int64_t completed_at,
                                          const std::optional<std::string>& result_hash);
Result<void> mark_workflow_node_failed(const WorkflowStore& store, std::string_view run_id, std::string_view node_name,
                                       std::string_view error);
Result<void> set_workflow_node_fan_out_count(const WorkflowStore& store, std::string_view run_id,
                                             std::string_view node_name, std::int32_t count);
Result<void> mark_workflow_node_compensating(const WorkflowStore& store, std::string_view run_id,
                                             std::string_view node_name, std::string_view compensation_job_id,
                                             std::int64_t started_at);
Result<void> mark_workflow_node_compensated(const WorkflowStore& store, std::string_view run_id,
                                            std::string_view node_name, std::int64_t completed_at);
Result<void> mark_workflow_node_compensation_failed(const WorkflowStore& store, std::string_view run_id,
                                                    std::string_view node_name, std::string_view error,
                                                    std::int64_t completed_at);
Result<bool> finalize_fan_out_parent(const WorkflowStore& store, std::string_view run_id, std::string_view node_name,
                                     bool all_succeeded, const std::optional<std::string>& error,
                                     std::int64_t completed_at);

}  // namespace tarvok::workflow

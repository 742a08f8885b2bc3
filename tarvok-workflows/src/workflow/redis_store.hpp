#pragma once
// The workflow store on Redis: definitions, runs and nodes as hashes under the queue's key prefix
// (layout and encoding: workflow/redis_fields.hpp), indexed by sorted sets and sets, reached
// through the Redis seam of the queue's Storage.
//
// Guarantees, beside the store's general ones (workflow/store.hpp):
// - Every write that touches several keys, or that depends on what is stored, is one MULTI/EXEC
//   transaction or one Lua script, so no other client's command runs inside it. Scripts go by
//   their SHA-1 digest and are loaded again when the server has forgotten them.
// - No write creates a hash that was not there: node updates, the fan-out settling and the run
//   state, completion and transition writes change nothing for a missing record (an update is
//   then NodeNotFound, the run writes succeed or answer false).
// - A run's state, error, completion time and by-state index change together, so concurrent
//   changes leave the run in exactly the by-state index of its state.
// - Inserts refuse what exists and write nothing: a definition with a taken id or (name,
//   version), a run with a taken id, a batch of nodes of which one exists (or comes twice).
// - Listings read every candidate, then filter (namespace, state) and order by created_at
//   descending, then id descending by bytes; an offset page is cut after the filters. Listing by
//   definition name takes the runs of every version of the name.
//
// Failures: a checkout that fails is StepUnavailable "redis conn: {checkout error}"; an error of
// the Redis client is StepUnavailable with the client's text; decoding failures are Serialization.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/redis_connection.hpp"
#include "storage/storage.hpp"
#include "workflow/records.hpp"
#include "workflow/redis_fields.hpp"
#include "workflow/statements.hpp"

namespace tarvok::workflow {

struct RedisWorkflowStore {
  Storage storage;         // the queue's handle: pools shared, connections through its Redis seam
  std::string key_prefix;  // the queue's key prefix; every workflow key is it followed by "wf:"
  Namespace namespace_;
};

// On a copy of `storage` (pools shared, nothing opened); `storage` must be on Redis.
RedisWorkflowStore redis_workflow_store(const Storage& storage, Namespace namespace_name);

// The scripts, as the server caches them by digest. NODE_UPDATE writes field/value pairs (ARGV)
// into an existing hash (KEYS[1]): 1, or 0 with nothing written when the hash does not exist.
const RedisScript& node_update_script();
// Settles a fan-out parent (KEYS[1]) that exists and is in none of the six settled statuses:
// ARGV[1] "1" completes it at ARGV[2], else it fails with the error ARGV[3]; 1 when written.
const RedisScript& fan_out_finalize_script();

// The Redis client's error as StepUnavailable with the client's text; other errors unchanged.
CoreError redis_error_into_core(CoreError error);
// The script by its digest (SCRIPT LOAD and once more on NOSCRIPT); its integer reply.
Result<std::int32_t> redis_invoke_script(RedisStoreConnection& conn, const RedisScript& script,
                                         const std::vector<std::string>& keys, const std::vector<std::string>& args);
// True when the run is not visible in the store's namespace: no "namespace" field (or no run) or
// another one, compared by bytes. A store without a namespace answers false without a request.
Result<bool> redis_check_run_namespace(const RedisWorkflowStore& store, std::string_view run_id);
Result<std::optional<WorkflowDefinition>> redis_load_workflow_definition(const RedisWorkflowStore& store,
                                                                         RedisStoreConnection& conn,
                                                                         std::string_view definition_id);
// None for a missing hash, and in a namespaced store for a run of another namespace or of none.
Result<std::optional<WorkflowRun>> redis_load_workflow_run(const RedisWorkflowStore& store, RedisStoreConnection& conn,
                                                           std::string_view run_id);

// ---- Definitions and runs ----------------------------------------------------------------------

// Refused with Storage "workflow definition id already taken: {id}" or "workflow definition '{name}'
// version {version} already exists"; the hash and the by-name index are written together.
Result<void> redis_insert_workflow_definition(const RedisWorkflowStore& store, const WorkflowDefinition& definition);
// With a version that version, without one the highest version of the name.
Result<std::optional<WorkflowDefinition>> redis_find_workflow_definition(const RedisWorkflowStore& store,
                                                                         std::string_view name,
                                                                         std::optional<std::int32_t> version);
Result<std::optional<WorkflowDefinition>> redis_get_workflow_definition(const RedisWorkflowStore& store,
                                                                        std::string_view definition_id);
// A foreign parent is "parent workflow run not found: {parent}" (a store without a namespace
// accepts any parent id); a taken id is "workflow run id already taken: {id}". Then the hash, the
// parent's children set and the three run indexes in one transaction.
Result<void> redis_insert_workflow_run(const RedisWorkflowStore& store, const WorkflowRun& run);
Result<std::optional<WorkflowRun>> redis_get_workflow_run(const RedisWorkflowStore& store, std::string_view run_id);
Result<std::vector<WorkflowRun>> redis_list_workflow_runs(const RedisWorkflowStore& store,
                                                          const std::optional<std::string>& definition_name,
                                                          std::optional<WorkflowState> state, std::int64_t limit,
                                                          std::int64_t offset);
Result<std::vector<WorkflowRun>> redis_list_workflow_runs_after(const RedisWorkflowStore& store,
                                                                const std::optional<std::string>& definition_name,
                                                                std::optional<WorkflowState> state, std::int64_t limit,
                                                                const std::optional<RunCursor>& cursor);
// In the order of the parent's children set.
Result<std::vector<WorkflowRun>> redis_list_child_workflow_runs(const RedisWorkflowStore& store,
                                                                std::string_view parent_run_id);
Result<void> redis_set_workflow_run_state(const RedisWorkflowStore& store, std::string_view run_id, WorkflowState state,
                                          const std::optional<std::string>& error);
Result<void> redis_set_workflow_run_completed_at(const RedisWorkflowStore& store, std::string_view run_id,
                                                 std::int64_t completed_at);
Result<bool> redis_transition_workflow_run(const RedisWorkflowStore& store, std::string_view run_id,
                                           const std::vector<WorkflowState>& allowed, WorkflowState state,
                                           const std::optional<std::string>& error,
                                           std::optional<std::int64_t> completed_at);

// ---- Nodes -------------------------------------------------------------------------------------

Result<std::optional<WorkflowNode>> redis_get_workflow_node(const RedisWorkflowStore& store, std::string_view run_id,
                                                            std::string_view node_name);
// In the order of the run's node set; a listed name whose hash is gone is left out.
Result<std::vector<WorkflowNode>> redis_list_workflow_nodes(const RedisWorkflowStore& store, std::string_view run_id);
Result<std::vector<WorkflowNode>> redis_list_workflow_nodes_by_prefix(const RedisWorkflowStore& store,
                                                                      std::string_view run_id, std::string_view prefix);
// One script checks and writes the whole batch: a node that exists (or comes twice) is Storage
// "node '{node}' already exists in workflow run {run}" and nothing is written.
Result<void> redis_insert_workflow_node(const RedisWorkflowStore& store, const WorkflowNode& node);
Result<void> redis_insert_workflow_nodes(const RedisWorkflowStore& store, const std::vector<WorkflowNode>& nodes);
// Writes the pairs in order into the existing node; a missing or foreign one is NodeNotFound.
Result<void> redis_update_workflow_node(const RedisWorkflowStore& store, std::string_view run_id,
                                        std::string_view node_name, const RedisFieldPairs& update);
Result<void> redis_set_workflow_node_job_id(const RedisWorkflowStore& store, std::string_view run_id,
                                            std::string_view node_name, std::string_view job_id);
Result<void> redis_set_workflow_node_status(const RedisWorkflowStore& store, std::string_view run_id,
                                            std::string_view node_name, NodeStatus status);
Result<void> redis_mark_workflow_node_running(const RedisWorkflowStore& store, std::string_view run_id,
                                              std::string_view node_name, std::int64_t started_at);
// Without a hash, an earlier "result_hash" is removed in the same script.
Result<void> redis_mark_workflow_node_completed(const RedisWorkflowStore& store, std::string_view run_id,
                                                std::string_view node_name, std::int64_t completed_at,
                                                const std::optional<std::string>& result_hash);
Result<void> redis_mark_workflow_node_failed(const RedisWorkflowStore& store, std::string_view run_id,
                                             std::string_view node_name, std::string_view error);
Result<void> redis_set_workflow_node_fan_out_count(const RedisWorkflowStore& store, std::string_view run_id,
                                                   std::string_view node_name, std::int32_t count);
Result<void> redis_mark_workflow_node_compensating(const RedisWorkflowStore& store, std::string_view run_id,
                                                   std::string_view node_name, std::string_view compensation_job_id,
                                                   std::int64_t started_at);
Result<void> redis_mark_workflow_node_compensated(const RedisWorkflowStore& store, std::string_view run_id,
                                                  std::string_view node_name, std::int64_t completed_at);
Result<void> redis_mark_workflow_node_compensation_failed(const RedisWorkflowStore& store, std::string_view run_id,
                                                          std::string_view node_name, std::string_view error,
                                                          std::int64_t completed_at);
Result<bool> redis_finalize_fan_out_parent(const RedisWorkflowStore& store, std::string_view run_id,
                                           std::string_view node_name, bool all_succeeded,
                                           const std::optional<std::string>& error, std::int64_t completed_at);

}  // namespace tarvok::workflow

/*
 * Gives the workflow methods their store and the routines they share. The first successful opening
 * fills a mutex-guarded cell on the queue, and later calls copy the store out of it, so no lock is
 * held during store work. Migration opens its own store and offers it to the same cell. On top of
 * that sit the run lookup, the skip cascade and the check that ends a run once its nodes are done.
 */
#include "py_queue/workflow_ops/mod.hpp"

#include <fmt/format.h>

#include "binding/gil.hpp"
#include "workflow/skip_cascade.hpp"

namespace tarvok::py {

namespace {

// Keeps the first store offered; the caller's copy is unaffected either way.
void offer_to_cell(const ZeRezur& q, const workflow::WorkflowStore& store) {
  // Takes the cell's mutex itself, so a caller must not already hold it: std::mutex is not
  // recursive.
  std::lock_guard lock(q.workflow_store_cell->mu);
  if (!q.workflow_store_cell->store) q.workflow_store_cell->store = store;
}

}  // namespace

std::shared_ptr<WorkflowStoreCell> make_workflow_store_cell() {
  return std::make_shared<WorkflowStoreCell>();
}

workflow::WorkflowStore clone_workflow_store(const workflow::WorkflowStore& store) {
  return store;
}

PyResult<workflow::WorkflowStore> open_workflow_store(const ZeRezur& q) {
  {
    // The inner block releases the mutex before the slow opening below; holding it longer would
    // deadlock in offer_to_cell. The copy is made while the lock is still held.
    std::lock_guard lock(q.workflow_store_cell->mu);
    if (q.workflow_store_cell->store) return clone_workflow_store(*q.workflow_store_cell->store);
  }
  // Two threads may both make a first opening (a wait on the network lets the other thread run);
  // opening twice is safe, and the cell keeps the first store offered.
  workflow::WorkflowStore store =
      TRY(from_engine(workflow::open_workflow_store(q.storage, q.namespace_, q.auto_migrate)));
  offer_to_cell(q, store);
  // Returns this call's own store, even when another thread's was kept in the cell.
  return store;
}

Result<workflow::WorkflowRun> load_workflow_run(const workflow::WorkflowStore& store, std::string_view run_id) {
  std::optional<workflow::WorkflowRun> run = TRY(workflow::get_workflow_run(store, run_id));
  if (!run) {
    return std::unexpected(core_error::StepUnavailable{fmt::format("workflow run not found: {}", run_id)});
  }
  return std::move(*run);
}

PyResult<std::vector<std::string>> migrate_workflow_store(const ZeRezur& q) {
  struct Migrated {
    workflow::WorkflowStore store;
    std::vector<std::string> applied;
  };
  Migrated migrated = TRY(from_engine(without_gil([&]() -> Result<Migrated> {
    // Opened with migration off, so the next call finds the pending migrations and can return
    // their names.
    workflow::WorkflowStore store = TRY(workflow::open_workflow_store(q.storage, q.namespace_, false));
    std::vector<std::string> applied = TRY(workflow::applied_workflow_migrations(store));
    return Migrated{std::move(store), std::move(applied)};
  })));
  // Reached only when both steps succeeded, since TRY returns earlier on failure.
  offer_to_cell(q, migrated.store);
  return std::move(migrated.applied);
}

CancelledJobs skip_nodes_and_cancel_jobs(const Storage& storage, const workflow::WorkflowStore& store,
                                         std::string_view run_id, const std::vector<workflow::WorkflowNode>& nodes,
                                         const std::optional<std::string>& namespace_name) {
  return workflow::skip_nodes_and_cancel_jobs(storage, store, run_id, nodes, namespace_name, kWorkflowOpsTarget);
}

Result<std::optional<workflow::WorkflowState>> end_run_if_settled(const workflow::WorkflowStore& store,
                                                                  std::string_view run_id, bool reported_failure,
                                                                  const std::optional<std::string>& failure_error,
                                                                  std::int64_t now) {
  bool failed = reported_failure;
  for (const workflow::WorkflowNode& node : TRY(workflow::list_workflow_nodes(store, run_id))) {
    // The first open node settles the answer: nothing is written. A run without nodes skips the
    // loop and counts as settled.
    if (!workflow::is_terminal(node.status)) return std::nullopt;
    if (node.status == workflow::NodeStatus::Failed) failed = true;
  }
  const auto state = failed ? workflow::WorkflowState::Failed : workflow::WorkflowState::Completed;
  // For example, statuses Completed and Failed with nothing reported give Failed plus
  // `failure_error`; two Completed ones give Completed and no error.
  const bool wrote = TRY(workflow::transition_workflow_run(store, run_id, workflow::non_terminal_workflow_states(),
                                                           state, failed ? failure_error : std::nullopt, now));
  // False means the run was no longer live, so this caller must not claim to have ended it.
  if (!wrote) return std::nullopt;
  return state;
}

}  // namespace tarvok::py

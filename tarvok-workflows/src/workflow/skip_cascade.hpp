#pragma once
// The skip cascade: a run's pending nodes set skipped and their jobs cancelled, the routine a
// failed submission and the Python node and lifecycle methods share.
#include <string_view>
#include <vector>

#include "storage/records.hpp"
#include "storage/storage.hpp"
#include "workflow/records.hpp"
#include "workflow/store.hpp"

namespace tarvok::workflow {

// For each node of `nodes` in order whose status is pending: cancels its job, if it has one, in
// `storage` within `namespace_name` (a pending job's waiting dependents are cancelled with it;
// whether the job was still pending is not examined), then sets the node skipped. Never fails: a
// failed cancellation logs "[tarvok] cancel_job({job}) failed during cascade skip for run {run}:
// {error}" and a failed skip "[tarvok] skip node '{node}' failed for run {run}: {error}", both
// warnings under `log_target`, and the remaining nodes are still processed. Runs no Python.
// Returns every job the cancellations closed, in node order, for their events: each job appears
// once, since a job a cascade already closed is no longer pending when its own node comes.
CancelledJobs skip_nodes_and_cancel_jobs(const Storage& storage, const WorkflowStore& store, std::string_view run_id,
                                         const std::vector<WorkflowNode>& nodes, const Namespace& namespace_name,
                                         std::string_view log_target);

}  // namespace tarvok::workflow

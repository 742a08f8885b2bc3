#include "workflow/skip_cascade.hpp"

#include <utility>

#include "util/log.hpp"

namespace tarvok::workflow {

CancelledJobs skip_nodes_and_cancel_jobs(const Storage& storage, const WorkflowStore& store, std::string_view run_id,
                                         const std::vector<WorkflowNode>& nodes, const Namespace& namespace_name,
                                         std::string_view log_target) {
  CancelledJobs closed;
  for (const WorkflowNode& node : nodes) {
    if (node.status != NodeStatus::Pending) continue;
    if (node.job_id) {
      if (auto cancelled = storage.cancel_job(*node.job_id, namespace_name); !cancelled) {
        logf(LogLevel::Warn, log_target, "[tarvok] cancel_job({}) failed during cascade skip for run {}: {}",
             *node.job_id, run_id, cancelled.error().display());
      } else {
        append_cancelled_jobs(closed, std::move(*cancelled));
      }
    }
    if (auto skipped = set_workflow_node_status(store, run_id, node.node_name, NodeStatus::Skipped); !skipped) {
      logf(LogLevel::Warn, log_target, "[tarvok] skip node '{}' failed for run {}: {}", node.node_name, run_id,
           skipped.error().display());
    }
  }
  return closed;
}

}  // namespace tarvok::workflow

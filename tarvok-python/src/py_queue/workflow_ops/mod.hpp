#pragma once
// The frame every workflow method of ZeRezur works in: the queue's workflow store (built, and
// migrated when auto_migrate is on, by the first workflow call), copies of it for each call, and
// the shared routines built on it. Store errors reach Python as RuntimeError with the core error's
// display (the default mapping, although they travel as StepUnavailable).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/gil.hpp"
#include "py_queue/queue_events.hpp"
#include "py_queue/zerezur.hpp"
#include "storage/records.hpp"
#include "workflow/records.hpp"
#include "workflow/store.hpp"

namespace tarvok::py {

inline constexpr std::string_view kWorkflowOpsTarget = "_tarvok::py_queue::workflow_ops";
inline constexpr std::string_view kWorkflowNodesTarget = "_tarvok::py_queue::workflow_ops::nodes";
inline constexpr std::string_view kWorkflowLifecycleTarget = "_tarvok::py_queue::workflow_ops::lifecycle";

// The queue's store, filled at most once and shared by every thread using the queue; never
// emptied or replaced. The mutex guards the slot alone.
struct WorkflowStoreCell {
  std::mutex mu;
  std::optional<workflow::WorkflowStore> store;
};

// A copy of the queue's store. The first call builds it (migrating the workflow tables when
// auto_migrate is on) while holding Python, so concurrent first calls of one process migrate
// once; a failed migration is RuntimeError and caches nothing, so the next call tries again. Of
// two stores offered to the cell the first stays.
PyResult<workflow::WorkflowStore> open_workflow_store(const ZeRezur& q);

// A copy sharing the store's pools; owns nothing exclusively.
workflow::WorkflowStore clone_workflow_store(const workflow::WorkflowStore& store);

// The run within the store's namespace, or the StepUnavailable error "workflow run not found: {id}".
Result<workflow::WorkflowRun> load_workflow_run(const workflow::WorkflowStore& store, std::string_view run_id);

// The workflow half of ZeRezur.migrate(): applies the pending workflow migrations with Python
// released on a fresh store (none on Redis) and returns their names in order; on success the store
// is offered to the cell. A failure is RuntimeError and leaves the cell alone.
PyResult<std::vector<std::string>> migrate_workflow_store(const ZeRezur& q);

// The skip cascade of the node and lifecycle methods, its warnings under kWorkflowOpsTarget. Call
// it without Python held; it never fails. The jobs it closed are the caller's to publish once it
// holds Python again (run_publishing_cancellations does).
CancelledJobs skip_nodes_and_cancel_jobs(const Storage& storage, const workflow::WorkflowStore& store,
                                         std::string_view run_id, const std::vector<workflow::WorkflowNode>& nodes,
                                         const std::optional<std::string>& namespace_name);

// `work(closed)` run with Python released, where `closed` gathers the jobs the work cancels; once
// Python is held again they are published through publish_cancelled_jobs as "cancelled by
// request", also when the work then failed. The work's result, its error as RuntimeError with the
// core error's display.
template <class Work>
auto run_publishing_cancellations(const ZeRezur& q, Work&& work) {
  CancelledJobs closed;
  auto done = without_gil([&] { return work(closed); });
  publish_cancelled_jobs(q, closed, kCancelledByRequest);
  return from_engine(std::move(done));
}

// The body of a method that returns None: `work(store)` on a copy of the queue's store, run with
// Python released; its error is RuntimeError with the core error's display.
template <class Work>
PyResult<PyRef> run_on_workflow_store(const ZeRezur& q, Work&& work) {
  const workflow::WorkflowStore store = TRY(open_workflow_store(q));
  TRY(from_engine(without_gil([&]() -> Result<void> { return work(store); })));
  return into_py(None{});
}

// Ends the run when every node of it is terminal: failed when `reported_failure` or any node is
// failed (with `failure_error` as the run's error), else completed (error cleared), with
// completed_at = `now`, in one write made only while the run is still live. The state written;
// none when a node is still open or the run had already ended (another caller ended it, or it
// was cancelled), so of concurrent callers at most one learns that the run ended. Call it without
// Python held.
Result<std::optional<workflow::WorkflowState>> end_run_if_settled(const workflow::WorkflowStore& store,
                                                                  std::string_view run_id, bool reported_failure,
                                                                  const std::optional<std::string>& failure_error,
                                                                  std::int64_t now);

}  // namespace tarvok::py

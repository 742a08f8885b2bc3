// The run lifecycle methods: cancellation of a run and its live sub-workflow runs, finalisation
// from the nodes' statuses, and the compensation setters of runs and nodes. The store work runs
// with Python released; warnings go to kWorkflowLifecycleTarget.
#include <set>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "py_queue/names.hpp"
#include "py_queue/workflow_ops/mod.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

using workflow::WorkflowState;
using workflow::WorkflowStore;

// Python-facing methods that move a run, or one node of it, into another state. Arguments are read
// while Python is held, a copy of the queue's store is opened, and the store work then runs with
// Python released. Cancelling goes through run_publishing_cancellations because it closes jobs
// that must be announced afterwards; finalising calls without_gil directly because it needs the
// resulting state; the plain setters share run_on_workflow_store and return None. The cancel and
// finalise paths touch only live runs, while the setters write whatever state they are told. The
// *_def functions at the end pair an implementation with its argument description and docstring.
constexpr std::string_view kFanOutChildFailed = "fan-out child failed";

// Cancels the run and, through an explicit stack and a visited set (a parent_run_id cycle ends),
// every live sub-workflow run below it: each visited run's pending nodes are skipped with their
// jobs cancelled, and the run itself is written cancelled with the one call time only while it is
// live, so a run that ended meanwhile keeps its end. A child run that ended is not descended into.
// `closed` gathers the jobs cancelled, also those of a walk that then fails.
Result<void> cancel_run_tree(const ZeRezur& q, const WorkflowStore& store, const std::string& run_id,
                             CancelledJobs& closed) {
  // Read once before the walk, so a run and its descendants carry the same cancellation time
  // however long the walk takes.
  const std::int64_t now = now_ms();
  // The states a run may be cancelled from. The store gets this list with the write, so the check
  // and the change are one request and not a read followed by a write.
  const std::vector<WorkflowState> live = workflow::non_terminal_workflow_states();
  std::set<std::string> visited;
  // Last in, first out: if run R has children A and B, they are pushed in that order, B is popped
  // first, and B's own descendants are handled before A.
  std::vector<std::string> stack{run_id};
  while (!stack.empty()) {
    // The id has to be moved out before pop_back, which destroys the element that back() refers
    // to.
    std::string id = std::move(stack.back());
    stack.pop_back();
    // This insert is the real guard against repeats. The contains test further down only keeps
    // known ids off the stack; an id pushed twice before its first visit is still caught here.
    if (!visited.insert(id).second) continue;
    // A failed node listing ends the whole walk with an error. Runs handled earlier stay
    // cancelled, and their jobs are already in `closed`, so they are still published.
    const auto nodes = TRY(workflow::list_workflow_nodes(store, id));
    // Appended and not assigned, because `closed` collects over several runs. The nodes are closed
    // before the run is written as cancelled.
    append_cancelled_jobs(closed, skip_nodes_and_cancel_jobs(q.storage, store, id, nodes, q.namespace_));
    // The returned flag is dropped on purpose: false only means the run was no longer live. The
    // walk still goes on to its children, which may be live even when the parent has ended.
    TRY(workflow::transition_workflow_run(store, id, live, WorkflowState::Cancelled, std::nullopt, now));
    // Not wrapped in TRY, unlike the calls above: by now this run is cancelled, so a failed child
    // listing costs only this branch. The warning names the run, and the remaining stack is still
    // worked through.
    auto children = workflow::list_child_workflow_runs(store, id);
    if (!children) {
      logf(LogLevel::Warn, kWorkflowLifecycleTarget, "[tarvok] get_child_workflow_runs({}) failed during cancel: {}",
           id, children.error().display());
      continue;
    }
    for (workflow::WorkflowRun& child : *children) {
      // An ended child is dropped together with whatever lies below it. The test reads child.id,
      // so it must come before the move on the next line.
      if (workflow::is_terminal(child.state) || visited.contains(child.id)) continue;
      stack.push_back(std::move(child.id));
    }
  }
  return {};
}

// The order of names in these arrays is the order of the indexes the methods pass to `a.get`, so a
// reordered or inserted name means changing the matching reads too.
constexpr const char* run_params[] = {"run_id"};
constexpr FunctionDescription cancel_desc{"cancel_workflow_run", "ZeRezur", run_params, 1};
constexpr FunctionDescription finalize_desc{"finalize_run_if_terminal", "ZeRezur", run_params, 1};
constexpr FunctionDescription with_failures_desc{"set_workflow_run_completed_with_failures", "ZeRezur", run_params, 1};
constexpr FunctionDescription compensating_desc{"set_workflow_run_compensating", "ZeRezur", run_params, 1};
constexpr const char* run_at_params[] = {"run_id", "completed_at", "error"};
constexpr FunctionDescription compensated_desc{"set_workflow_run_compensated", "ZeRezur", run_at_params, 2};
// Two of the three arguments are required, which agrees with `error=None` in the docstring's
// signature.
constexpr FunctionDescription run_compensation_failed_desc{"set_workflow_run_compensation_failed", "ZeRezur",
                                                           run_at_params, 2};
constexpr const char* node_job_params[] = {"run_id", "node_name", "compensation_job_id", "started_at"};
constexpr FunctionDescription node_job_desc{"set_workflow_node_compensation_job", "ZeRezur", node_job_params, 4};
constexpr const char* node_at_params[] = {"run_id", "node_name", "completed_at"};
constexpr FunctionDescription node_compensated_desc{"set_workflow_node_compensated", "ZeRezur", node_at_params, 3};
constexpr const char* node_failed_params[] = {"run_id", "node_name", "error", "completed_at"};
constexpr FunctionDescription node_compensation_failed_desc{"set_workflow_node_compensation_failed", "ZeRezur",
                                                            node_failed_params, 4};

PyResult<PyRef> cancel_workflow_run(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const WorkflowStore store = TRY(open_workflow_store(q));
  // The lambda borrows `store` and `run_id` from this frame, which works because the helper runs
  // it to its end before returning. It publishes the cancelled jobs before TRY sees an error, so a
  // walk that broke off halfway still announces what it closed.
  TRY(run_publishing_cancellations(q,
                                   [&](CancelledJobs& closed) { return cancel_run_tree(q, store, run_id, closed); }));
  return into_py(None{});
}

PyResult<PyRef> finalize_run_if_terminal(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const WorkflowStore store = TRY(open_workflow_store(q));
  auto ended = TRY(from_engine(without_gil([&]() -> Result<std::optional<WorkflowState>> {
    // Called only for its error; the loaded run is dropped. Without it an unknown run id would
    // give an empty node list, which end_run_if_settled treats as settled, instead of the
    // "workflow run not found" error.
    TRY(load_workflow_run(store, run_id));
    // Nothing is reported as failed here, so the outcome rests on the stored nodes alone: one
    // Failed node makes the run failed with this text, otherwise the text goes unused and the run
    // is completed.
    return end_run_if_settled(store, run_id, false, std::string(kFanOutChildFailed), now_ms());
  })));
  // None covers two cases the caller cannot tell apart: a node is still open, or the run had ended
  // before this call.
  if (!ended) return into_py(None{});
  return into_py(std::string(workflow::workflow_state_text(*ended)));
}

// The unconditional run writes: these move runs out of end states on purpose.
PyResult<PyRef> set_workflow_run_completed_with_failures(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    // Unlike transition_workflow_run, this call takes no list of allowed starting states, which is
    // what lets a run already finalised as Failed be relabelled.
    return workflow::set_workflow_run_state(store, run_id, WorkflowState::CompletedWithFailures, std::nullopt);
  });
}

PyResult<PyRef> set_workflow_run_compensating(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    return workflow::set_workflow_run_state(store, run_id, WorkflowState::Compensating, std::nullopt);
  });
}

// The state with its error, then completed_at; a failed state write leaves completed_at alone.
Result<void> end_compensation(const WorkflowStore& store, const std::string& run_id, WorkflowState state,
                              const std::optional<std::string>& error, std::int64_t completed_at) {
  // The two writes are separate store calls. If the second fails, the new state stays in place and
  // the caller gets the error; repeating the call with the same arguments writes both again.
  TRY(workflow::set_workflow_run_state(store, run_id, state, error));
  return workflow::set_workflow_run_completed_at(store, run_id, completed_at);
}

PyResult<PyRef> set_workflow_run_compensated(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto completed_at = TRY(a.get<std::int64_t>(1));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    // A compensated run is written without an error text; only the failed variant below passes one
    // on.
    return end_compensation(store, run_id, WorkflowState::Compensated, std::nullopt, completed_at);
  });
}

PyResult<PyRef> set_workflow_run_compensation_failed(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto completed_at = TRY(a.get<std::int64_t>(1));
  // Here the error is the last argument and may be None. In set_workflow_node_compensation_failed
  // it is required and comes before completed_at, so the two argument lists are not
  // interchangeable.
  const auto error = TRY(a.get<std::optional<std::string>>(2));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    return end_compensation(store, run_id, WorkflowState::CompensationFailed, error, completed_at);
  });
}

PyResult<PyRef> set_workflow_node_compensation_job(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto node_name = TRY(name_arg(a, 1));
  const auto job_id = TRY(a.get<std::string>(2));
  // The compensation methods take their times from the caller, whereas cancelling and finalising
  // read now_ms() themselves.
  const auto started_at = TRY(a.get<std::int64_t>(3));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    // Writes the node only. The run's own move to Compensating is a separate call,
    // set_workflow_run_compensating, so the caller decides the order of the two.
    return workflow::mark_workflow_node_compensating(store, run_id, node_name, job_id, started_at);
  });
}

PyResult<PyRef> set_workflow_node_compensated(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto node_name = TRY(name_arg(a, 1));
  const auto completed_at = TRY(a.get<std::int64_t>(2));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    return workflow::mark_workflow_node_compensated(store, run_id, node_name, completed_at);
  });
}

PyResult<PyRef> set_workflow_node_compensation_failed(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto node_name = TRY(name_arg(a, 1));
  const auto error = TRY(a.get<std::string>(2));
  const auto completed_at = TRY(a.get<std::int64_t>(3));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    // One failed node does not change the run here; the caller reports that through
    // set_workflow_run_compensation_failed.
    return workflow::mark_workflow_node_compensation_failed(store, run_id, node_name, error, completed_at);
  });
}

}  // namespace

// Ties the Python name, the argument description and the implementation together. The docstring
// opens with a signature line closed by "--" and a blank line, the form from which CPython takes
// the text signature shown by help(); without that marker the line would be plain documentation.
// The other *_def functions follow the same pattern.
PyMethodDef cancel_workflow_run_def() {
  return method<ZeRezur, cancel_desc, &cancel_workflow_run>(
      "cancel_workflow_run($self, run_id)\n--\n\n"
      "Cancel a workflow run and all of its sub-workflow descendants.\n\n"
      "Each visited run is marked cancelled (unless it already ended), its pending nodes skipped\n"
      "and their jobs cancelled; nodes already running are left alone. The walk is iterative with a\n"
      "visited set, so an accidental cycle in `parent_run_id` links ends instead of recursing.");
}

PyMethodDef set_workflow_run_completed_with_failures_def() {
  return method<ZeRezur, with_failures_desc, &set_workflow_run_completed_with_failures>(
      "set_workflow_run_completed_with_failures($self, run_id)\n--\n\n"
      "Override a run that finalized as `Failed` to `CompletedWithFailures`.\n\n"
      "For runs that continue past failures and finished with a mix of completed and failed\n"
      "nodes: the tracker calls it after `mark_workflow_node_result` returned \"failed\" and before\n"
      "it hands the run to its compensation.");
}

PyMethodDef finalize_run_if_terminal_def() {
  return method<ZeRezur, finalize_desc, &finalize_run_if_terminal>(
      "finalize_run_if_terminal($self, run_id)\n--\n\n"
      "Check whether all workflow nodes are terminal and finalize the run.\n\n"
      "The tracker calls it after updating a fan-out parent's status (for example after a failed\n"
      "fan-out). When all nodes are terminal it moves a live run to completed or failed and returns\n"
      "that state's text; it returns None when not all nodes are terminal yet, or when the run had\n"
      "already ended.");
}

PyMethodDef set_workflow_run_compensating_def() {
  return method<ZeRezur, compensating_desc, &set_workflow_run_compensating>(
      "set_workflow_run_compensating($self, run_id)\n--\n\n"
      "Set a workflow run's state to `Compensating`.");
}

PyMethodDef set_workflow_run_compensated_def() {
  return method<ZeRezur, compensated_desc, &set_workflow_run_compensated>(
      "set_workflow_run_compensated($self, run_id, completed_at)\n--\n\n"
      "Set a workflow run's state to `Compensated` and stamp `completed_at`.");
}

PyMethodDef set_workflow_run_compensation_failed_def() {
  return method<ZeRezur, run_compensation_failed_desc, &set_workflow_run_compensation_failed>(
      "set_workflow_run_compensation_failed($self, run_id, completed_at, error=None)\n--\n\n"
      "Set a workflow run's state to `CompensationFailed` and stamp\n"
      "`completed_at`. Optionally records an error string on the run.");
}

// All four arguments are required, so the signature shows no defaults. A change to it has to be
// made in node_job_params, in the indexes read by the method and in this text.
PyMethodDef set_workflow_node_compensation_job_def() {
  return method<ZeRezur, node_job_desc, &set_workflow_node_compensation_job>(
      "set_workflow_node_compensation_job($self, run_id, node_name, compensation_job_id, started_at)\n--\n\n"
      "Mark a node as `Compensating`, recording the compensation job id\n"
      "and start timestamp.");
}

PyMethodDef set_workflow_node_compensated_def() {
  return method<ZeRezur, node_compensated_desc, &set_workflow_node_compensated>(
      "set_workflow_node_compensated($self, run_id, node_name, completed_at)\n--\n\n"
      "Mark a node as `Compensated`.");
}

PyMethodDef set_workflow_node_compensation_failed_def() {
  return method<ZeRezur, node_compensation_failed_desc, &set_workflow_node_compensation_failed>(
      "set_workflow_node_compensation_failed($self, run_id, node_name, error, completed_at)\n--\n\n"
      "Mark a node as `CompensationFailed`, recording the error and\n"
      "completion timestamp.");
}

}  // namespace tarvok::py

// The node methods: a node job's result (with fail-fast and the run's end), the single-node
// transitions, approval gates, fan-out expansion and completion, and deferred jobs. The store and
// job work runs with Python released; warnings go to kWorkflowNodesTarget.
#include <fmt/format.h>

#include <tuple>
#include <utility>
#include <variant>

#include "binding/gil.hpp"
#include "binding/methods.hpp"
#include "job/new_job.hpp"
#include "json/value.hpp"
#include "py_queue/names.hpp"
#include "py_queue/payload.hpp"
#include "py_queue/workflow_ops/mod.hpp"
#include "trace/trace_context.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"
#include "workflow/submit.hpp"

namespace tarvok::py {

namespace {

using workflow::NodeStatus;
using workflow::WorkflowNode;
using workflow::WorkflowState;
using workflow::WorkflowStore;

// Carries a workflow from one node to the next: job results are written to their nodes, gates are
// resolved, fan-out children are created and collected, and late jobs are enqueued. Jobs made here
// carry metadata naming their run and node; when such a job ends, that claim is read back, checked
// against the store and turned into a node status, which may also end the run. Node rows get their
// job id before the job is enqueued, so a fast result finds its node. Jobs cancelled on the way
// are gathered in a CancelledJobs and published once Python is held again.
constexpr std::size_t kMaxFanOutChildren = 10000;

// ---- mark_workflow_node_result -----------------------------------------------------------------

struct NodeRef {
  std::string run_id;
  std::string node_name;
};

// What a job's metadata says about it: the node its two string members name (none when there is
// no metadata, it is not a JSON object, or a member is missing or not a string) and whether it
// calls itself a replay ("replayed_from").
struct NodeClaim {
  // Empty means the job makes no usable claim, and mark_workflow_node_result then answers None.
  std::optional<NodeRef> node;
  bool replay = false;
};
// Reads the claim without judging it; reports_for_node does the checking. Unreadable metadata
// yields an empty claim and not an error, because ordinary jobs may carry metadata of their own.
NodeClaim claim_of(const Job& job) {
  if (!job.metadata) return {};
  auto parsed = json::parse_value(*job.metadata);
  if (!parsed || !parsed->is_object()) return {};
  const json::Value* run = parsed->find("workflow_run_id");
  const json::Value* node = parsed->find("workflow_node_name");
  const json::Value* replayed_from = parsed->find("replayed_from");
  NodeClaim claim;
  // Set independently of the node, so a job can be a replay without naming one. A "replayed_from"
  // that is not a string does not count.
  claim.replay = replayed_from != nullptr && replayed_from->is_string();
  if (run != nullptr && run->is_string() && node != nullptr && node->is_string()) {
    claim.node = NodeRef{*run->as_string(), *node->as_string()};
  }
  return claim;
}

// Whether `job` may report for `node`: it is the node's job, or a copy of it made by a dead-letter
// retry (its recorded origin is the node's job, or the origin of the copy the node already holds)
// or by a replay (the node's job's replay history names it). The metadata alone proves nothing:
// any job may carry any metadata, so a claim is checked against the stored jobs and history.
Result<bool> reports_for_node(const ZeRezur& q, const Job& job, bool replay, const WorkflowNode& node) {
  // A node that has no job yet accepts no report, whatever the job claims.
  if (!node.job_id) return false;
  const std::string& node_job = *node.job_id;
  if (job.id == node_job) return true;
  // Example of the next checks: the node holds A, and B is a dead-letter retry whose origin is A,
  // so B is accepted and the node then holds B. A later retry C, also with origin A, no longer
  // matches the node's job, but B's own origin is A as well, so C is accepted too.
  const std::string origin = origin_job_id_from_metadata(job);
  if (origin == node_job) return true;
  // An origin equal to the job's own id says nothing about a retry, so the extra job lookup is
  // skipped.
  if (origin != job.id) {
    std::optional<Job> held = TRY(q.storage.get_job(node_job, q.namespace_));
    // The held job may be gone from storage; that is no error, and the replay check still gets its
    // turn.
    if (held && origin_job_id_from_metadata(*held) == origin) return true;
  }
  // The history is read only for a job that calls itself a replay, which spares other jobs the
  // query. The claim alone is not enough: the history of the node's job must list this very job
  // id.
  if (!replay) return false;
  for (const ReplayHistoryEntry& entry : TRY(q.storage.get_replay_history(node_job))) {
    if (entry.replay_job_id == job.id) return true;
  }
  return false;
}

// The three outcomes of a report, kept as plain C++ values because they are produced while Python
// is released. mark_workflow_node_result turns them into Python results afterwards: JobMissing
// into a ValueError, NotReported into None, Reported into a tuple.
struct JobMissing {};
struct NotReported {};
struct Reported {
  NodeRef node;
  // Set only when this report ended the run.
  std::optional<WorkflowState> ended;
};
using NodeReportOutcome = std::variant<JobMissing, NotReported, Reported>;

constexpr const char* mark_params[] = {"job_id", "succeeded", "error", "skip_cascade", "result_hash"};
// Only job_id and succeeded are required; the defaults of the other three are in the docstring's
// signature and in the reads below.
constexpr FunctionDescription mark_desc{"mark_workflow_node_result", "ZeRezur", mark_params, 2};

PyResult<PyRef> mark_workflow_node_result(const ZeRezur& q, const Args& a) {
  const auto job_id = TRY(a.get<std::string>(0));
  const bool succeeded = TRY(a.get<bool>(1));
  const auto error = TRY(a.get<std::optional<std::string>>(2));
  const bool skip_cascade = TRY(a.get_or<bool>(3, false));
  const auto result_hash = TRY(a.get<std::optional<std::string>>(4));
  const WorkflowStore store = TRY(open_workflow_store(q));

  // Everything from the job lookup to the end of the run happens in this one call, so a failure
  // halfway still publishes the jobs already collected in `closed`.
  NodeReportOutcome outcome =
      TRY(run_publishing_cancellations(q, [&](CancelledJobs& closed) -> Result<NodeReportOutcome> {
        std::optional<Job> job = TRY(q.storage.get_job(job_id, q.namespace_));
        if (!job) return JobMissing{};
        const NodeClaim claim = claim_of(*job);
        // An ordinary job stops here, before the workflow tables are queried for a node.
        if (!claim.node) return NotReported{};
        const std::optional<NodeRef>& ref = claim.node;
        std::optional<WorkflowNode> node = TRY(workflow::get_workflow_node(store, ref->run_id, ref->node_name));
        // The order matters: the node is dereferenced only after it is known to exist. A missing
        // node and an unproven claim both give None to the caller, not an error.
        if (!node || !TRY(reports_for_node(q, *job, claim.replay, *node))) return NotReported{};

        // One time for the node's completion and the run's end, so a run ended by this report
        // finishes at the same moment as its last node.
        const std::int64_t now = now_ms();
        // A copy reports for the node from now on.
        if (node->job_id != job->id)
          TRY(workflow::set_workflow_node_job_id(store, ref->run_id, ref->node_name, job->id));
        // By now the node holds this job's id, so a further retry is compared with this job and
        // not with the one it replaced.
        if (succeeded) {
          TRY(workflow::mark_workflow_node_completed(store, ref->run_id, ref->node_name, now, result_hash));
        } else {
          // The node gets "failed" when no error text was given. The run, written further down,
          // gets the argument as it came, so its error may stay empty.
          TRY(workflow::mark_workflow_node_failed(store, ref->run_id, ref->node_name, error.value_or("failed")));
          if (!skip_cascade) {
            // Listed after the failure is written, so the cascade sees this node as failed and not
            // in its earlier state.
            const auto nodes = TRY(workflow::list_workflow_nodes(store, ref->run_id));
            // Plain assignment is enough, as this is the only place in the call that closes jobs.
            closed = skip_nodes_and_cancel_jobs(q.storage, store, ref->run_id, nodes, q.namespace_);
          }
        }
        // Example: A is completed, B fails and C is pending. The cascade skips C, no node is left
        // open, and the run ends as failed. With `skip_cascade` C stays pending, so nothing is
        // returned here and the run remains live.
        std::optional<WorkflowState> ended = TRY(end_run_if_settled(store, ref->run_id, !succeeded, error, now));
        return Reported{*ref, ended};
      }));

  if (std::holds_alternative<JobMissing>(outcome)) {
    // Raised out here because building a Python exception needs Python held, which is not the case
    // inside the lambda.
    return std::unexpected(value_error(fmt::format("job '{}' not found", job_id)));
  }
  if (std::holds_alternative<NotReported>(outcome)) return into_py(None{});
  const Reported& reported = std::get<Reported>(outcome);
  std::optional<std::string> ended;
  if (reported.ended) ended = std::string(workflow::workflow_state_text(*reported.ended));
  // The third element is None while the run goes on, so the tracker can use it to tell "node done"
  // from "run done".
  return into_py(std::tuple(reported.node.run_id, reported.node.node_name, ended));
}

// ---- Single-node transitions -------------------------------------------------------------------

constexpr const char* node_params[] = {"run_id", "node_name"};
constexpr FunctionDescription waiting_desc{"set_workflow_node_waiting_approval", "ZeRezur", node_params, 2};
constexpr FunctionDescription running_desc{"set_workflow_node_running", "ZeRezur", node_params, 2};
constexpr FunctionDescription skip_desc{"skip_workflow_node", "ZeRezur", node_params, 2};
constexpr const char* fan_out_count_params[] = {"run_id", "node_name", "count"};
constexpr FunctionDescription fan_out_count_desc{"set_workflow_node_fan_out_count", "ZeRezur", fan_out_count_params, 3};
constexpr const char* node_fail_params[] = {"run_id", "node_name", "error"};
constexpr FunctionDescription node_fail_desc{"fail_workflow_node", "ZeRezur", node_fail_params, 3};
constexpr const char* gate_params[] = {"run_id", "node_name", "approved", "error"};
// `error` is the optional fourth argument; it matters only when the gate is rejected.
constexpr FunctionDescription gate_desc{"resolve_workflow_gate", "ZeRezur", gate_params, 3};

PyResult<PyRef> set_workflow_node_waiting_approval(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto node_name = TRY(name_arg(a, 1));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    // A bare status change without a timestamp, unlike the move to running below, which passes a
    // start time.
    return workflow::set_workflow_node_status(store, run_id, node_name, NodeStatus::WaitingApproval);
  });
}

PyResult<PyRef> set_workflow_node_running(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto node_name = TRY(name_arg(a, 1));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    // The clock is read inside the lambda, after the store has been opened, so a slow first
    // opening does not push the recorded start into the past.
    return workflow::mark_workflow_node_running(store, run_id, node_name, now_ms());
  });
}

PyResult<PyRef> set_workflow_node_fan_out_count(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto node_name = TRY(name_arg(a, 1));
  const auto count = TRY(a.get<std::int32_t>(2));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    return workflow::set_workflow_node_fan_out_count(store, run_id, node_name, count);
  });
}

PyResult<PyRef> fail_workflow_node(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto node_name = TRY(name_arg(a, 1));
  const auto error = TRY(a.get<std::string>(2));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    // Touches this node alone: no cascade over the other nodes and no attempt to end the run, both
    // of which mark_workflow_node_result does. A caller that wants the run settled afterwards
    // calls finalize_run_if_terminal.
    return workflow::mark_workflow_node_failed(store, run_id, node_name, error);
  });
}

PyResult<PyRef> skip_workflow_node(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto node_name = TRY(name_arg(a, 1));
  const WorkflowStore store = TRY(open_workflow_store(q));
  TRY(run_publishing_cancellations(q, [&](CancelledJobs& closed) -> Result<void> {
    std::optional<WorkflowNode> node = TRY(workflow::get_workflow_node(store, run_id, node_name));
    // Ends as a success before any write, so skipping an unknown node is a no-op for the caller.
    if (!node) return {};
    // Nodes whose job has not been created yet, such as deferred ones, only need the status
    // change.
    if (node->job_id) {
      // A failed cancellation is logged and the skip goes ahead, since a node left open would keep
      // the run from settling in end_run_if_settled.
      if (auto cancelled = q.storage.cancel_job(*node->job_id, q.namespace_); !cancelled) {
        logf(LogLevel::Warn, kWorkflowNodesTarget,
             "[tarvok] cancel_job({}) failed while skipping node '{}' in run {}: {}", *node->job_id, node_name, run_id,
             cancelled.error().display());
      } else {
        // cancel_job can hand back several jobs, not just the one named; they are all passed on
        // for publishing.
        closed = std::move(*cancelled);
      }
    }
    return workflow::set_workflow_node_status(store, run_id, node_name, NodeStatus::Skipped);
  }));
  return into_py(None{});
}

PyResult<PyRef> resolve_workflow_gate(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto node_name = TRY(name_arg(a, 1));
  const bool approved = TRY(a.get<bool>(2));
  const auto error = TRY(a.get<std::optional<std::string>>(3));
  return run_on_workflow_store(q, [&](const WorkflowStore& store) {
    // Approval completes the node with the current time and no result hash, as no job produced a
    // result. Any `error` passed along is ignored.
    if (approved) return workflow::mark_workflow_node_completed(store, run_id, node_name, now_ms(), std::nullopt);
    // As with fail_workflow_node, the rejection does not spread to other nodes from here.
    return workflow::mark_workflow_node_failed(store, run_id, node_name, error.value_or("rejected"));
  });
}

// ---- Fan-out and deferred jobs -----------------------------------------------------------------

// What every job made while a run is under way takes from the call.
struct RuntimeJobSpec {
  // Shared by the children of one fan-out; the job id, node name and payload differ per job and
  // are passed separately.
  std::string task_name;
  std::string queue;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::int32_t priority = 0;
};

// The spec from the five arguments at `first` on: task_name, queue, max_retries, timeout_ms,
// priority. Each is taken into a local first, so an argument of the wrong type leaks none before it.
PyResult<RuntimeJobSpec> runtime_job_spec(const Args& a, std::size_t first) {
  // `first` is the index of task_name. expand_fan_out passes 4 and reads arguments 4 to 8,
  // create_deferred_job passes 3 and reads 3 to 7, so the five must stay adjacent and in this
  // order in both parameter arrays.
  RuntimeJobSpec spec;
  spec.task_name = TRY(name_arg(a, first));
  spec.queue = TRY(name_arg(a, first + 1));
  spec.max_retries = TRY(a.get<std::int32_t>(first + 2));
  spec.timeout_ms = TRY(a.get<std::int64_t>(first + 3));
  spec.priority = TRY(a.get<std::int32_t>(first + 4));
  return spec;
}

// A job due at `now`, waiting for nothing, carrying the node job metadata of `node_name`.
EnqueueRequest runtime_job_request(const ZeRezur& q, const RuntimeJobSpec& spec, std::string job_id,
                                   std::string_view run_id, std::string_view node_name, Bytes payload,
                                   const std::optional<TraceContext>& trace, std::int64_t now) {
  // `job_id` and `payload` come by value and are moved into the request; `spec` is only copied
  // from, so one spec can serve many jobs.
  EnqueueRequest r;
  r.job_id = std::move(job_id);
  r.queue = spec.queue;
  r.task_name = spec.task_name;
  r.payload = std::move(payload);
  r.priority = spec.priority;
  r.max_retries = spec.max_retries;
  r.timeout_ms = spec.timeout_ms;
  // The caller supplies the time, which gives the children of one expansion the same due time.
  r.scheduled_at = now;
  r.result_ttl_ms = q.result_ttl_ms;
  // This is the link back from job to node: claim_of reads the run id and node name from the
  // metadata when the job reports. A job enqueued without it would be treated as an ordinary job,
  // and its node would stay open.
  r.metadata = workflow::workflow_job_metadata(run_id, node_name, trace);
  r.namespace_ = q.namespace_;
  return r;
}

std::optional<TraceContext> run_trace_context(const workflow::WorkflowRun& run) {
  // The traceparent decides: a tracestate stored without one is ignored, and the jobs are then
  // made without a trace.
  if (!run.traceparent) return std::nullopt;
  return trace_context_from(std::string_view(*run.traceparent),
                            run.tracestate ? std::optional<std::string_view>(*run.tracestate) : std::nullopt);
}

// Undoes a fan-out whose enqueue failed: the jobs already enqueued are cancelled and every child
// row written is marked failed with the failure's text, so nothing of the expansion stays live.
// Failures here are warnings; the caller reports the enqueue's error. The jobs cancelled go to
// `closed`.
void abandon_fan_out(const ZeRezur& q, const WorkflowStore& store, std::string_view run_id,
                     const std::vector<WorkflowNode>& children, std::size_t enqueued, const std::string& text,
                     CancelledJobs& closed) {
  // `enqueued` is the index of the child whose enqueue failed, so the loop covers exactly those
  // before it. With five children and a failure at index 2, jobs 0 and 1 are cancelled.
  for (std::size_t i = 0; i < enqueued; ++i) {
    // Dereferencing job_id relies on expand_fan_out having given every child an id before calling
    // here.
    if (auto cancelled = q.storage.cancel_job(*children[i].job_id, q.namespace_); !cancelled) {
      logf(LogLevel::Warn, kWorkflowNodesTarget, "[tarvok] cancel_job({}) failed while undoing fan-out of run {}: {}",
           *children[i].job_id, run_id, cancelled.error().display());
    } else {
      append_cancelled_jobs(closed, std::move(*cancelled));
    }
  }
  // Runs over all children, not just the enqueued ones: in the example of five, the three rows
  // without a job would otherwise wait for a result that cannot come.
  for (const WorkflowNode& child : children) {
    if (auto failed = workflow::mark_workflow_node_failed(store, run_id, child.node_name, text); !failed) {
      logf(LogLevel::Warn, kWorkflowNodesTarget, "[tarvok] failing fan-out child '{}' of run {} failed: {}",
           child.node_name, run_id, failed.error().display());
    }
  }
}

constexpr const char* expand_params[] = {"run_id", "parent_node_name", "child_names", "child_payloads", "task_name",
                                         "queue",  "max_retries",      "timeout_ms",  "priority"};
constexpr FunctionDescription expand_desc{"expand_fan_out", "ZeRezur", expand_params, 9};

PyResult<PyRef> expand_fan_out(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto parent = TRY(name_arg(a, 1));
  auto names = TRY(a.get<std::vector<std::string>>(2));
  // The index is handed along with the list's name, so a message about a bad name can point at the
  // element.
  for (std::size_t i = 0; i < names.size(); ++i) TRY(check_name(names[i], "child_names", i));
  auto payloads = TRY(a.get<std::vector<Payload>>(3));
  const RuntimeJobSpec spec = TRY(runtime_job_spec(a, 4));
  // Both size checks come before the store is opened, so a rejected call has written nothing.
  // Names and payloads are paired by position, which is why their lengths must agree.
  if (names.size() != payloads.size()) {
    return std::unexpected(value_error("child_names and child_payloads must have the same length"));
  }
  // Exactly 10000 children are accepted and 10001 are refused.
  if (names.size() > kMaxFanOutChildren) {
    return std::unexpected(
        value_error(fmt::format("fan-out of {} children exceeds the limit of {}", names.size(), kMaxFanOutChildren)));
  }
  const WorkflowStore store = TRY(open_workflow_store(q));

  auto ids = TRY(run_publishing_cancellations(q, [&](CancelledJobs& closed) -> Result<std::vector<std::string>> {
    // Fails for an unknown run before a row or job is made, and supplies the trace context that
    // the children share.
    const workflow::WorkflowRun run = TRY(load_workflow_run(store, run_id));
    const std::optional<TraceContext> trace = run_trace_context(run);
    const std::int64_t now = now_ms();
    // An empty fan-out must be completed here, because check_fan_out_completion answers None for a
    // parent without children and so would not finish it.
    if (names.empty()) {
      // The count comes first because setting it also makes the node running; in the reverse order
      // the completed parent would be put back to running.
      TRY(workflow::set_workflow_node_fan_out_count(store, run_id, parent, 0));
      TRY(workflow::mark_workflow_node_completed(store, run_id, parent, now, std::nullopt));
      return std::vector<std::string>();
    }
    // The rows come first, so a child's result always finds its node; a repeated expansion fails
    // here, on the run's unique node names, before any job exists.
    std::vector<WorkflowNode> children;
    std::vector<std::string> job_ids;
    children.reserve(names.size());
    job_ids.reserve(names.size());
    for (const std::string& name : names) {
      // The child's name is stored as given, but check_fan_out_completion finds children by the
      // prefix parent plus "[". Callers therefore have to name them in that form, for example
      // "map[0]" and "map[1]" for the parent "map".
      WorkflowNode child = workflow::new_workflow_node(run_id, name, NodeStatus::Pending);
      // The id is chosen before the insert so that the row can carry it, and the job is later
      // enqueued under the same id.
      child.job_id = new_uuid_v7();
      job_ids.push_back(*child.job_id);
      children.push_back(std::move(child));
    }
    TRY(workflow::insert_workflow_nodes(store, children));
    for (std::size_t i = 0; i < children.size(); ++i) {
      // `job_ids[i]` is copied, since the list is returned at the end, while the payload is moved,
      // as it is not needed again.
      auto job = q.storage.enqueue(runtime_job_request(q, spec, job_ids[i], run_id, children[i].node_name,
                                                       std::move(payloads[i].bytes), trace, now));
      if (!job) {
        // `i` is the number of jobs enqueued so far. The error's text is taken before the error
        // itself is moved into the return value on the next line.
        abandon_fan_out(q, store, run_id, children, i, job.error().display(), closed);
        return std::unexpected(std::move(job).error());
      }
    }
    // Written only after every enqueue succeeded, so a fan-out that was undone does not set the
    // parent running. The cast cannot overflow because the size was limited above.
    TRY(workflow::set_workflow_node_fan_out_count(store, run_id, parent, static_cast<std::int32_t>(children.size())));
    return job_ids;
  }));
  return into_py(ids);
}

constexpr const char* deferred_params[] = {"run_id", "node_name",   "payload",    "task_name",
                                           "queue",  "max_retries", "timeout_ms", "priority"};
constexpr FunctionDescription deferred_desc{"create_deferred_job", "ZeRezur", deferred_params, 8};

// Gives an existing node its job once the payload is known. Nothing is cancelled on this path, so
// it uses without_gil directly and has no CancelledJobs to publish.
PyResult<PyRef> create_deferred_job(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto node_name = TRY(name_arg(a, 1));
  auto payload = TRY(a.get<Payload>(2));
  const RuntimeJobSpec spec = TRY(runtime_job_spec(a, 3));
  const WorkflowStore store = TRY(open_workflow_store(q));

  auto job_id = TRY(from_engine(without_gil([&]() -> Result<std::string> {
    // An unknown run is reported here, before the node is touched.
    const workflow::WorkflowRun run = TRY(load_workflow_run(store, run_id));
    const std::optional<TraceContext> trace = run_trace_context(run);
    const std::int64_t now = now_ms();
    // The node holds the id before the job exists: its result always finds the node, and a
    // missing node enqueues nothing.
    std::string id = new_uuid_v7();
    TRY(workflow::set_workflow_node_job_id(store, run_id, node_name, id));
    // `id` is passed as a copy because it is still needed as the return value; the payload is
    // moved out of the enclosing frame, which does not use it again.
    TRY(q.storage.enqueue(runtime_job_request(q, spec, id, run_id, node_name, std::move(payload.bytes), trace, now)));
    return id;
  })));
  return into_py(job_id);
}

constexpr const char* completion_params[] = {"run_id", "parent_node_name"};
constexpr FunctionDescription completion_desc{"check_fan_out_completion", "ZeRezur", completion_params, 2};

PyResult<PyRef> check_fan_out_completion(const ZeRezur& q, const Args& a) {
  const auto run_id = TRY(a.get<std::string>(0));
  const auto parent = TRY(name_arg(a, 1));
  const WorkflowStore store = TRY(open_workflow_store(q));

  using Settled = std::optional<std::pair<bool, std::vector<std::string>>>;
  // An empty Settled means "not for this caller": no children, a child still open, or another
  // caller was first. A filled one holds the overall success and the children's job ids.
  Settled settled = TRY(from_engine(without_gil([&]() -> Result<Settled> {
    // The bracket belongs to the prefix so that a parent "map" picks up "map[0]" but not a child
    // of "map2", such as "map2[0]".
    const auto children = TRY(workflow::list_workflow_nodes_by_prefix(store, run_id, parent + "["));
    if (children.empty()) return Settled();
    bool all_succeeded = true;
    std::vector<std::string> job_ids;
    for (const WorkflowNode& child : children) {
      // One open child is enough to stop, before anything is written. The call is meant to be
      // repeated as children finish.
      if (!workflow::is_terminal(child.status)) return Settled();
      // Only Failed counts against the parent; a child in another terminal status leaves the
      // result successful.
      if (child.status == NodeStatus::Failed) all_succeeded = false;
      // Follows the order in which the store lists the children. A child without a job is left
      // out, so the list can be shorter than the number of children.
      if (child.job_id) job_ids.push_back(*child.job_id);
    }
    const std::optional<std::string> error =
        all_succeeded ? std::nullopt : std::optional<std::string>("fan-out child failed");
    // The store decides who finalises: false means this call did not make the transition. That
    // keeps two callers that both saw the last child finish from both starting the fan-in.
    if (!TRY(workflow::finalize_fan_out_parent(store, run_id, parent, all_succeeded, error, now_ms()))) {
      return Settled();
    }
    return Settled(std::pair(all_succeeded, std::move(job_ids)));
  })));
  // Python sees either None or the pair, so a caller can go straight on to collecting results when
  // it gets a value.
  return into_py(settled);
}

}  // namespace

// Binds the method to its description and docstring at compile time, since both are template
// arguments; the *_def functions below do the same. The first docstring line is the signature that
// Python shows, so its names and defaults must follow mark_params and the reads in the method.
PyMethodDef mark_workflow_node_result_def() {
  return method<ZeRezur, mark_desc, &mark_workflow_node_result>(
      "mark_workflow_node_result($self, job_id, succeeded, error=None, skip_cascade=False, result_hash=None)\n--\n\n"
      "Record the terminal outcome of a workflow node's job.\n\n"
      "Called on the job events completed, failed, dead and cancelled. A failure skips the run's\n"
      "remaining pending nodes and cancels their jobs unless `skip_cascade` is true (for runs the\n"
      "tracker manages itself: conditions or a continue-on-failure policy). Returns `None` for a\n"
      "job that is not a workflow node's job, else `(run_id, node_name, final_state)`, where\n"
      "`final_state` is \"completed\" or \"failed\" only for the call that ended the run and `None`\n"
      "otherwise, so the tracker then decides on fan-out expansion or fan-in collection.");
}

PyMethodDef set_workflow_node_waiting_approval_def() {
  return method<ZeRezur, waiting_desc, &set_workflow_node_waiting_approval>(
      "set_workflow_node_waiting_approval($self, run_id, node_name)\n--\n\n"
      "Transition a workflow node to `WaitingApproval` status.\n\n"
      "Used when a gate node becomes evaluable.");
}

PyMethodDef set_workflow_node_running_def() {
  return method<ZeRezur, running_desc, &set_workflow_node_running>(
      "set_workflow_node_running($self, run_id, node_name)\n--\n\n"
      "Transition a workflow node to `Running` with a `started_at` timestamp.\n\n"
      "Promotes a sub-workflow parent node after its child run was submitted.");
}

PyMethodDef set_workflow_node_fan_out_count_def() {
  return method<ZeRezur, fan_out_count_desc, &set_workflow_node_fan_out_count>(
      "set_workflow_node_fan_out_count($self, run_id, node_name, count)\n--\n\n"
      "Set a node's fan_out_count and transition to Running.");
}

PyMethodDef fail_workflow_node_def() {
  return method<ZeRezur, node_fail_desc, &fail_workflow_node>(
      "fail_workflow_node($self, run_id, node_name, error)\n--\n\n"
      "Mark a workflow node as `Failed` with an error message.\n\n"
      "Gives a terminal state to a sub-workflow parent whose child run failed to compile or to be\n"
      "submitted.");
}

// Both arguments are required. The method itself returns None whether or not the node existed, so
// a caller cannot learn that from the result.
PyMethodDef skip_workflow_node_def() {
  return method<ZeRezur, skip_desc, &skip_workflow_node>(
      "skip_workflow_node($self, run_id, node_name)\n--\n\n"
      "Mark a single workflow node as `Skipped` and cancel its job.\n\n"
      "Serves condition-based skip propagation; a failed job cancellation does not stop the skip.\n"
      "A node the run does not have is left alone.");
}

PyMethodDef resolve_workflow_gate_def() {
  return method<ZeRezur, gate_desc, &resolve_workflow_gate>(
      "resolve_workflow_gate($self, run_id, node_name, approved, error=None)\n--\n\n"
      "Approve or reject an approval gate node.\n\n"
      "Approved gates become completed; rejected ones failed with `error` (\"rejected\" when none).");
}

// The signature is split over two string literals that the compiler joins, so the space after
// "max_retries," has to stay inside the first one.
PyMethodDef expand_fan_out_def() {
  return method<ZeRezur, expand_desc, &expand_fan_out>(
      "expand_fan_out($self, run_id, parent_node_name, child_names, child_payloads, task_name, queue, max_retries, "
      "timeout_ms, priority)\n--\n\n"
      "Expand a fan-out node into N child nodes + jobs.\n\n"
      "Creates one `WorkflowNode` and one job per child, sets the parent's `fan_out_count` and\n"
      "makes it running; the parent of an empty expansion is completed at once. Returns the\n"
      "children's job ids in `child_names` order.");
}

PyMethodDef create_deferred_job_def() {
  return method<ZeRezur, deferred_desc, &create_deferred_job>(
      "create_deferred_job($self, run_id, node_name, payload, task_name, queue, max_retries, timeout_ms, "
      "priority)\n--\n\n"
      "Create a job for a deferred workflow node.\n\n"
      "Serves a fan-in node after the children's results are collected, and a static node\n"
      "downstream of dynamic nodes once all its predecessors are complete. Returns the job id.");
}

// The result drives the fan-in step: the job ids returned here are what a caller needs to collect
// the children's results before it calls create_deferred_job for the node that follows.
PyMethodDef check_fan_out_completion_def() {
  return method<ZeRezur, completion_desc, &check_fan_out_completion>(
      "check_fan_out_completion($self, run_id, parent_node_name)\n--\n\n"
      "Check whether all fan-out children of a parent node are terminal.\n\n"
      "Finalizes the parent exactly once even across concurrent callers: only the caller that\n"
      "made the transition gets `(all_succeeded, child_job_ids)`; every other caller, and every\n"
      "call while not all children are done, gets `None`.");
}

}  // namespace tarvok::py

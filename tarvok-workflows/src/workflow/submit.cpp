/*
 * Turns a submission into stored rows and queued jobs in one pass: parse the DAG, check its steps,
 * find or insert the definition, insert the run, then create nodes and jobs. Refusals travel as
 * Rejected and store, queue or DAG errors as Failed, in variants that callers unpack and return
 * early. Step names are the keys joining the submission's maps, the graph and the drawn job ids.
 * Later stages rely on the topological order from parse_workflow_dag, because a job can only
 * depend on ids already drawn. Failures before the run row exists simply return; later ones pass
 * through fail_submitted_run.
 */
#include "workflow/submit.hpp"

#include <fmt/format.h>

#include <utility>

#include "graph/construction.hpp"
#include "graph/serialization.hpp"
#include "graph/toposort.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/overloaded.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"
#include "workflow/skip_cascade.hpp"

namespace tarvok::workflow {

namespace {

using submit_outcome::Accepted;
using submit_outcome::Failed;
using submit_outcome::NodesCreated;
using submit_outcome::Rejected;
using RunFailure = std::variant<Rejected, Failed>;

constexpr std::string_view kLogTarget = "tarvok_workflows::workflow::submit";

CoreError serialization_error(std::string message) {
  return core_error::Serialization{std::move(message)};
}

bool is_cache_hit(const WorkflowSubmission& s, const std::string& step) {
  return s.cache_hit_nodes.contains(step);
}
bool is_deferred(const WorkflowSubmission& s, const std::string& step) {
  return s.deferred_node_names.contains(step);
}

// The metadata and payload of an ordinary step, or the rejection naming the first one missing.
struct StepInputs {
  // Both pointers refer to values inside the submission's maps, so they hold only while the
  // submission lives unchanged. The payload is copied once, when the job request is built.
  const StepMetadata* metadata;
  const std::vector<std::uint8_t>* payload;
};
std::variant<StepInputs, Rejected> step_inputs(const WorkflowSubmission& s, const std::string& step) {
  const auto metadata = s.step_metadata.find(step);
  if (metadata == s.step_metadata.end()) return Rejected{fmt::format("step '{}' missing from step_metadata", step)};
  const auto payload = s.node_payloads.find(step);
  if (payload == s.node_payloads.end()) return Rejected{fmt::format("step '{}' missing from node_payloads", step)};
  return StepInputs{&metadata->second, &payload->second};
}

// Walks the steps in the order given and stops at the first fault, so one submission reports one
// missing entry even when several are absent.
std::optional<Rejected> check_steps(const WorkflowSubmission& s, const std::vector<WorkflowStep>& steps) {
  for (const WorkflowStep& step : steps) {
    // These steps get no job from this submission, so neither metadata nor a payload is demanded
    // for them.
    if (is_cache_hit(s, step.name) || is_deferred(s, step.name)) continue;
    auto inputs = step_inputs(s, step.name);
    if (auto* rejected = std::get_if<Rejected>(&inputs)) return std::move(*rejected);
  }
  return std::nullopt;
}

// A step's own setting beats the submission's default whenever it is present, even if it is zero:
// max_retries of 0 with a default of 3 gives 0, while an unset one gives 3.
EnqueueRequest step_job_request(const WorkflowSubmission& s, const StepInputs& in, std::string job_id,
                                std::vector<std::string> depends_on, std::string metadata, std::int64_t now) {
  const StepMetadata& m = *in.metadata;
  EnqueueRequest r;
  r.job_id = std::move(job_id);
  r.task_name = m.task_name;
  r.payload = *in.payload;
  r.queue = m.queue.value_or(s.queue_default);
  r.priority = m.priority.value_or(s.default_priority);
  r.max_retries = m.max_retries.value_or(s.default_max_retries);
  r.timeout_ms = m.timeout_ms.value_or(s.default_timeout_ms);
  // Every job of the run gets the same time, so the order between steps comes from depends_on and
  // not from the schedule.
  r.scheduled_at = now;
  r.depends_on = std::move(depends_on);
  r.metadata = std::move(metadata);
  r.namespace_ = s.namespace_;
  r.result_ttl_ms = s.result_ttl_ms;
  return r;
}

// Leaves no live work behind a run whose submission failed (see the header); the jobs it closed.
CancelledJobs fail_submitted_run(const Storage& storage, const WorkflowStore& store, const WorkflowSubmission& s,
                                 std::string_view run_id, const std::string& text) {
  CancelledJobs closed;
  // The nodes are read back from the store because the failure may have struck before or after
  // their batch insert. If the listing fails, `closed` stays empty and the run is still marked
  // failed below.
  if (auto nodes = list_workflow_nodes(store, run_id)) {
    closed = skip_nodes_and_cancel_jobs(storage, store, run_id, *nodes, s.namespace_, kLogTarget);
  } else {
    logf(LogLevel::Warn, kLogTarget, "[tarvok] listing the nodes of failed workflow run {} failed: {}", run_id,
         nodes.error().display());
  }
  auto written =
      transition_workflow_run(store, run_id, non_terminal_workflow_states(), WorkflowState::Failed, text, now_ms());
  if (!written) {
    logf(LogLevel::Warn, kLogTarget, "[tarvok] marking workflow run {} failed failed: {}", run_id,
         written.error().display());
  }
  return closed;
}

// A variant does not convert to a wider variant by itself, so the held alternative is taken out
// and wrapped again. An alternative that SubmitOutcome lacks, such as NodesCreated, would not
// compile here.
template <class Outcome>
SubmitOutcome as_submit_outcome(Outcome failure) {
  return std::visit([](auto f) -> SubmitOutcome { return f; }, std::move(failure));
}

// The stored definition's id when it is the submitted graph and metadata byte for byte, else the
// different-graph rejection.
std::variant<std::string, Rejected, Failed> reuse_definition(const WorkflowDefinition& existing,
                                                             const WorkflowSubmission& s) {
  // The graph is compared as raw bytes, not by meaning: the same DAG JSON with one extra space
  // counts as a different graph and needs a new version.
  if (existing.dag_data != s.dag_bytes || !step_metadata_maps_equal(existing.step_metadata, s.step_metadata)) {
    return Rejected{fmt::format(
        "workflow '{}' version {} already exists with a different graph; submit under a new version instead of "
        "reusing this one",
        s.name, s.version)};
  }
  // Payloads, params and the queue defaults take no part in the comparison, so runs of one version
  // may differ in them.
  return existing.id;
}

// The definition to run under: the stored one when it matches the submission exactly, else a new
// one; a stored one that differs is the different-graph rejection.
std::variant<std::string, Rejected, Failed> definition_for(const WorkflowStore& store, const WorkflowSubmission& s) {
  auto found = find_workflow_definition(store, s.name, s.version);
  // Two layers are unpacked here: the outer result carries a store error, the inner optional is
  // empty when no such name and version is stored.
  if (!found) return Failed{std::move(found).error()};
  if (*found) return reuse_definition(**found, s);
  WorkflowDefinition definition;
  definition.id = new_uuid_v7();
  definition.name = s.name;
  definition.version = s.version;
  definition.dag_data = s.dag_bytes;
  definition.step_metadata = s.step_metadata;
  definition.created_at = now_ms();
  if (auto inserted = insert_workflow_definition(store, definition); !inserted) {
    // Another submitter may have stored this name and version since the lookup (the store refuses
    // a second one): its definition serves as if the lookup had found it.
    auto again = find_workflow_definition(store, s.name, s.version);
    if (again && *again) return reuse_definition(**again, s);
    // The insert's error is the one reported, even if the second lookup failed too or found
    // nothing, since the insert is what went wrong first.
    return Failed{std::move(inserted).error()};
  }
  return definition.id;
}

}  // namespace

// Only the "invalid JSON: " part of the message is added here; the text before it comes from the
// InvalidStepMetadata error.
Result<StepMetadataMap> parse_step_metadata(std::string_view json) {
  auto parsed = parse_step_metadata_map(json);
  if (!parsed) {
    return std::unexpected(workflow_error_into_core(
        WorkflowError{workflow_error::InvalidStepMetadata{fmt::format("invalid JSON: {}", parsed.error().display())}}));
  }
  return std::move(*parsed);
}

Result<std::vector<WorkflowStep>> parse_workflow_dag(std::span<const std::uint8_t> dag_bytes) {
  const std::string_view text(reinterpret_cast<const char*>(dag_bytes.data()), dag_bytes.size());
  // Checked ahead of the JSON reader so that a wrong encoding gets its own message instead of a
  // parse error.
  if (auto fault = utf8_fault(text)) {
    return std::unexpected(serialization_error(fmt::format("workflow DAG is not valid UTF-8: {}", *fault)));
  }
  auto graph = vindel::read_workflow_dag_json(text);
  if (!graph) {
    return std::unexpected(
        serialization_error(fmt::format("failed to deserialize workflow DAG: {}", graph.error().display())));
  }
  // Collected from the edge list because the sorted order yields nodes without their edges. Edges
  // a to c and b to c give c the list [a, b], while a and b keep the empty lists made for every
  // node first.
  std::map<std::string, std::vector<std::string>> predecessors;
  for (const auto& node : graph->nodes) predecessors.try_emplace(node.name);
  for (const auto& edge : graph->edges) predecessors[edge.to].push_back(edge.from);

  auto dag = vindel::graph_from_serializable(*graph);
  if (!dag) return std::unexpected(serialization_error(fmt::format("failed to build DAG: {}", dag.error().display())));
  auto order = vindel::topological_order(*dag);
  if (!order) {
    return std::unexpected(serialization_error(fmt::format("topological sort failed: {}", order.error().display())));
  }
  std::vector<WorkflowStep> steps;
  steps.reserve(order->size());
  for (const auto& node : *order) steps.push_back(WorkflowStep{node.name, predecessors[node.name]});
  return steps;
}

// Expects job_ids to hold the id of every ordinary step that comes before this one. With
// predecessors a (cache hit) and b (ordinary), the result is just b's id; if all are left out it
// is empty and the job depends on nothing.
std::variant<std::vector<std::string>, Rejected> resolve_predecessor_job_ids(
    const WorkflowStep& step, const WorkflowSubmission& submission, const std::map<std::string, std::string>& job_ids) {
  std::vector<std::string> ids;
  for (const std::string& predecessor : step.predecessors) {
    if (is_deferred(submission, predecessor) || is_cache_hit(submission, predecessor)) continue;
    const auto id = job_ids.find(predecessor);
    // Reached when the steps are not in topological order or the predecessor is not among them.
    // Rejecting keeps a job from being queued with a dependency silently dropped.
    if (id == job_ids.end()) {
      return Rejected{fmt::format("predecessor '{}' of step '{}' has no job id", predecessor, step.name)};
    }
    ids.push_back(id->second);
  }
  return ids;
}

Result<std::optional<TraceContext>> inherit_trace_context(const WorkflowStore& store,
                                                          const std::optional<TraceContext>& submitted,
                                                          const std::optional<std::string>& parent_run_id) {
  // A submitted context wins without touching the store, so an unreadable parent run cannot fail
  // such a submission.
  if (submitted) return submitted;
  if (!parent_run_id) return std::optional<TraceContext>();
  std::optional<WorkflowRun> parent = TRY(get_workflow_run(store, *parent_run_id));
  if (!parent || !parent->traceparent) return std::optional<TraceContext>();
  // The views point into `parent`, which stays alive through the call. A stored tracestate is used
  // only together with a traceparent.
  return trace_context_from(std::string_view(*parent->traceparent),
                            parent->tracestate ? std::optional<std::string_view>(*parent->tracestate) : std::nullopt);
}

// The placeholders have no quotes of their own, so json_quote must supply them along with the
// escaping; the doubled braces are fmt's way to print one brace.
std::string workflow_job_metadata(std::string_view run_id, std::string_view node_name,
                                  const std::optional<TraceContext>& trace_context) {
  std::string metadata =
      fmt::format(R"({{"workflow_node_name":{},"workflow_run_id":{}}})", json_quote(node_name), json_quote(run_id));
  if (!trace_context) return metadata;
  return inject_trace_context(*trace_context, metadata);
}

// Callers add what sets the kinds apart: result_hash and completed_at for a cache hit, job_id for
// an ordinary step, nothing for a deferred one.
WorkflowNode new_workflow_node(std::string_view run_id, const std::string& node_name, NodeStatus status) {
  WorkflowNode node;
  node.id = new_uuid_v7();
  node.run_id = std::string(run_id);
  node.node_name = node_name;
  node.status = status;
  return node;
}

std::string run_failure_text(const RunFailure& failure) {
  return std::visit(
      Overloaded{[](const Rejected& r) { return r.message; }, [](const Failed& f) { return f.error.display(); }},
      failure);
}

// Needs `steps` in topological order. For a to b to c with a cached and c deferred, it stores
// three nodes and enqueues one job, for b, with no dependencies.
NodesOutcome create_run_nodes(const Storage& storage, const WorkflowStore& store, const WorkflowSubmission& submission,
                              std::string_view run_id, const std::vector<WorkflowStep>& steps, std::int64_t now,
                              const std::optional<TraceContext>& trace_context) {
  // Plan first: every ordinary step's job id is drawn and its request built before any write, so
  // every node row (with its job id) is stored before the first job can be claimed.
  std::vector<WorkflowNode> nodes;
  std::vector<EnqueueRequest> requests;
  std::map<std::string, std::string> job_ids;
  nodes.reserve(steps.size());
  for (const WorkflowStep& step : steps) {
    // Tested before the deferred set, so a step named in both is stored as a cache hit.
    if (auto hit = submission.cache_hit_nodes.find(step.name); hit != submission.cache_hit_nodes.end()) {
      WorkflowNode node = new_workflow_node(run_id, step.name, NodeStatus::CacheHit);
      node.result_hash = hit->second;
      node.completed_at = now;
      nodes.push_back(std::move(node));
      continue;
    }
    if (is_deferred(submission, step.name)) {
      nodes.push_back(new_workflow_node(run_id, step.name, NodeStatus::Pending));
      continue;
    }
    auto inputs = step_inputs(submission, step.name);
    // submit_workflow_run has already checked this, but the function can be called on its own.
    // Both rejections in this loop return before anything is written.
    if (auto* rejected = std::get_if<Rejected>(&inputs)) return std::move(*rejected);
    auto predecessors = resolve_predecessor_job_ids(step, submission, job_ids);
    if (auto* rejected = std::get_if<Rejected>(&predecessors)) return std::move(*rejected);

    std::string job_id = new_uuid_v7();
    // The map and the node take copies of the id; the request built last moves it away, so it must
    // stay last.
    job_ids.emplace(step.name, job_id);
    WorkflowNode node = new_workflow_node(run_id, step.name, NodeStatus::Pending);
    node.job_id = job_id;
    nodes.push_back(std::move(node));
    requests.push_back(step_job_request(submission, std::get<StepInputs>(inputs), std::move(job_id),
                                        std::get<std::vector<std::string>>(std::move(predecessors)),
                                        workflow_job_metadata(run_id, step.name, trace_context), now));
  }

  if (auto inserted = insert_workflow_nodes(store, nodes); !inserted) return Failed{std::move(inserted).error()};
  // Stops at the first error. If the second of three requests fails, one job is queued but all
  // three nodes already carry job ids, so the cleanup meets ids that were never enqueued.
  for (EnqueueRequest& request : requests) {
    if (auto job = storage.enqueue(std::move(request)); !job) return Failed{std::move(job).error()};
  }
  return NodesCreated{};
}

SubmitOutcome submit_workflow_run(const Storage& storage, const WorkflowStore& store,
                                  const WorkflowSubmission& submission, CancelledJobs& closed) {
  auto steps = parse_workflow_dag(submission.dag_bytes);
  if (!steps) return Failed{std::move(steps).error()};
  if (auto rejected = check_steps(submission, *steps)) return std::move(*rejected);

  // The first step that may write. A definition inserted here stays stored if the submission fails
  // later, and an identical resubmission then reuses it.
  auto definition = definition_for(store, submission);
  if (auto* rejected = std::get_if<Rejected>(&definition)) return std::move(*rejected);
  if (auto* failed = std::get_if<Failed>(&definition)) return std::move(*failed);
  const std::string definition_id = std::get<std::string>(std::move(definition));

  // Read before the run is inserted, so an error here leaves no run to close.
  auto trace = inherit_trace_context(store, submission.trace_context, submission.parent_run_id);
  if (!trace) return Failed{std::move(trace).error()};

  // One timestamp serves the run's creation and start, the completion of cache hits and the
  // schedule of every job.
  const std::int64_t now = now_ms();
  WorkflowRun run;
  run.id = new_uuid_v7();
  run.definition_id = definition_id;
  run.params = submission.params;
  run.state = WorkflowState::Pending;
  run.started_at = now;
  run.parent_run_id = submission.parent_run_id;
  run.parent_node_name = submission.parent_node_name;
  run.created_at = now;
  if (*trace) {
    run.traceparent = (*trace)->traceparent;
    run.tracestate = (*trace)->tracestate;
  }
  // Returns directly, since without a stored run there are no nodes, jobs or run state to undo.
  if (auto inserted = insert_workflow_run(store, run); !inserted) return Failed{std::move(inserted).error()};

  NodesOutcome nodes = create_run_nodes(storage, store, submission, run.id, *steps, now, *trace);
  // Narrows the outcome to its two failing alternatives; it stays empty when the nodes were
  // created, and a failed transition below can still fill it.
  std::optional<RunFailure> failure;
  if (auto* rejected = std::get_if<Rejected>(&nodes)) failure = std::move(*rejected);
  if (auto* failed = std::get_if<Failed>(&nodes)) failure = std::move(*failed);
  if (!failure) {
    // From pending only: a job that ran and ended the run meanwhile keeps its state.
    auto started = transition_workflow_run(store, run.id, {WorkflowState::Pending}, WorkflowState::Running,
                                           std::nullopt, std::nullopt);
    if (started) return Accepted{run.id, definition_id};
    failure = Failed{std::move(started).error()};
  }
  // The text must be taken before the failure is moved into the return value. This is the only
  // place that writes `closed`.
  closed = fail_submitted_run(storage, store, submission, run.id, run_failure_text(*failure));
  return as_submit_outcome(std::move(*failure));
}

}  // namespace tarvok::workflow

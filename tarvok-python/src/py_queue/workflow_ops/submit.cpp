// submit_workflow: the Python arguments checked and converted, the queue's defaults filled in for
// the node jobs, and the engine's submission run, holding Python throughout (concurrent
// submissions of one process are serialised).
#include <fmt/format.h>

#include "binding/methods.hpp"
#include "py_queue/names.hpp"
#include "py_queue/payload.hpp"
#include "py_queue/queue_events.hpp"
#include "py_queue/workflow_ops/mod.hpp"
#include "py_workflow/results.hpp"
#include "util/clock.hpp"
#include "util/overloaded.hpp"
#include "workflow/submit.hpp"

namespace tarvok::py {

namespace {

// Turns one Python call into a `WorkflowSubmission` and hands it to the engine. Arguments are
// converted first, then the step metadata is parsed and the node names are checked, and only after
// that is the store opened, so malformed input is refused before the store is involved. The
// queue's namespace and job defaults are then copied in, and the submission runs. Its outcome
// becomes a workflow handle, a ValueError or an engine error, after any jobs it cancelled on the
// way have been published.
constexpr const char* submit_params[] = {
    "name",          "version",          "dag_bytes",       "step_metadata_json",
    "node_payloads", "queue_default",    "params_json",     "deferred_node_names",
    "parent_run_id", "parent_node_name", "cache_hit_nodes", "traceparent",
    "tracestate",
};
// The first five parameters, up to `node_payloads`, are required. The handler reads all thirteen
// by their position in the table, 0 to 12.
constexpr FunctionDescription submit_desc{"submit_workflow", "ZeRezur", submit_params, 5};

template <class T>
std::map<std::string, T> map_of(TextMap<T> given) {
  std::map<std::string, T> out;
  // The last entry wins for a repeated key: `a` given as 1 and then as 2 ends as 2.
  for (auto& [key, value] : given.entries) out.insert_or_assign(std::move(key), std::move(value));
  return out;
}

// Every node name the submission names, and the task and queue of every job it makes, under the
// name rule; a node of the graph that none of these names is refused by the submission itself.
PyResult<void> check_node_names(const workflow::WorkflowSubmission& s) {
  for (const auto& [step, m] : s.step_metadata) {
    TRY(check_name(step, "step_metadata_json node name"));
    TRY(check_name(m.task_name, "step_metadata_json task_name"));
    // A step may leave its queue out, and then there is no name to check here.
    if (m.queue) TRY(check_name(*m.queue, "step_metadata_json queue"));
  }
  for (const auto& [step, payload] : s.node_payloads) TRY(check_name(step, "node_payloads node name"));
  for (const auto& step : s.deferred_node_names) TRY(check_name(step, "deferred_node_names node name"));
  // Only the key is held to the name rule, here and for the payloads; the value is not looked at.
  for (const auto& [step, hit] : s.cache_hit_nodes) TRY(check_name(step, "cache_hit_nodes node name"));
  return {};
}

PyResult<PyRef> submit_workflow(const ZeRezur& q, const Args& a) {
  workflow::WorkflowSubmission s;
  s.name = TRY(name_arg(a, 0));
  s.version = TRY(a.get<std::int32_t>(1));
  s.dag_bytes = TRY(a.get<ByteBuffer>(2)).bytes;
  // Kept as text until the other arguments are converted, so an argument of the wrong type is
  // reported before a fault in the JSON.
  const auto metadata_json = TRY(a.get<std::string>(3));
  // `map_of` has already settled repeated names in favour of the last one; `emplace` by itself
  // would keep the first.
  for (auto& [step, payload] : map_of(TRY(a.get<TextMap<Bytes>>(4)))) s.node_payloads.emplace(step, std::move(payload));
  s.queue_default = TRY(name_arg_or(a, 5, "default"));
  s.params = TRY(a.get<std::optional<std::string>>(6));
  // None counts as an empty list, and a name given twice is stored once.
  for (auto& step : TRY(a.get<std::optional<std::vector<std::string>>>(7)).value_or(std::vector<std::string>{})) {
    s.deferred_node_names.insert(std::move(step));
  }
  s.parent_run_id = TRY(a.get<std::optional<std::string>>(8));
  s.parent_node_name = TRY(optional_name_arg(a, 9));
  // None leaves the map empty, the same as passing no hits.
  if (auto hits = TRY(a.get<std::optional<TextMap<std::string>>>(10))) s.cache_hit_nodes = map_of(std::move(*hits));
  const auto traceparent = TRY(a.get<std::optional<std::string>>(11));
  const auto tracestate = TRY(a.get<std::optional<std::string>>(12));

  auto metadata = workflow::parse_step_metadata(metadata_json);
  // Metadata that cannot be parsed is the caller's mistake, so it becomes a ValueError with the
  // parser's own message.
  if (!metadata) return std::unexpected(value_error(metadata.error().display()));
  s.step_metadata = std::move(*metadata);
  TRY(check_node_names(s));
  const workflow::WorkflowStore store = TRY(open_workflow_store(q));
  // An invalid traceparent is no error: the run then has no context of its own.
  if (traceparent) {
    // A tracestate counts only beside a traceparent; given alone it is dropped without an error.
    s.trace_context = trace_context_from(std::string_view(*traceparent),
                                         tracestate ? std::optional<std::string_view>(*tracestate) : std::nullopt);
  }
  // The namespace comes from the queue object and not from an argument, so a caller cannot choose
  // another one per submission.
  s.namespace_ = q.namespace_;
  s.result_ttl_ms = q.result_ttl_ms;
  // The queue's timeout is in seconds and the submission's in milliseconds: 300 becomes 300000.
  // The multiplication saturates, so a huge timeout stops at the type's limit and does not wrap to
  // a small or negative one.
  s.default_timeout_ms = saturating_mul(q.default_timeout, 1000);
  s.default_priority = q.default_priority;
  s.default_max_retries = q.default_retry;

  CancelledJobs undone;  // the jobs a failed submission cancelled again
  workflow::SubmitOutcome outcome = workflow::submit_workflow_run(q.storage, store, s, undone);
  // Runs before the outcome is examined, because the visit below returns directly and the
  // cancellations of a failed submission would otherwise go unannounced. It must also follow the
  // submission, which fills `undone`.
  publish_cancelled_jobs(q, undone, kCancelledByRequest);
  // `std::visit` needs a handler for each kind of outcome and one common return type, so a new
  // kind does not compile until it is handled here. The handlers move strings out of `outcome`,
  // which must not be read afterwards.
  return std::visit(Overloaded{[&](workflow::submit_outcome::Accepted& accepted) -> PyResult<PyRef> {
                                 return create_workflow_handle_object(PyWorkflowHandle{
                                     std::move(accepted.run_id), s.name, std::move(accepted.definition_id)});
                               },
                               [](workflow::submit_outcome::Rejected& rejected) -> PyResult<PyRef> {
                                 // A rejection is the caller's to correct and carries its own
                                 // message, while a failure below goes through the engine's error
                                 // mapping.
                                 return std::unexpected(value_error(std::move(rejected.message)));
                               },
                               [](workflow::submit_outcome::Failed& failed) -> PyResult<PyRef> {
                                 return std::unexpected(engine_error(failed.error));
                               }},
                    outcome);
}

}  // namespace

PyMethodDef submit_workflow_def() {
  // The optional parameters start at `queue_default`, in line with the five required ones in
  // `submit_desc`; the signature text has to be kept in the same order as the parameter table.
  return method<ZeRezur, submit_desc, &submit_workflow>(
      "submit_workflow($self, name, version, dag_bytes, step_metadata_json, node_payloads, queue_default=\"default\", "
      "params_json=None, deferred_node_names=None, parent_run_id=None, parent_node_name=None, cache_hit_nodes=None, "
      "traceparent=None, tracestate=None)\n--\n\n"
      "Submit a workflow for execution.\n\n"
      "Creates (or reuses) a `WorkflowDefinition` with the given name + version,\n"
      "inserts a `WorkflowRun`, pre-enqueues all step jobs in topological order\n"
      "with `depends_on` chains so tarvok's existing scheduler runs them in the\n"
      "correct order. Nodes listed in `deferred_node_names` get a\n"
      "`WorkflowNode` only (no job) \xe2\x80\x94 their jobs are created at runtime by the\n"
      "Python tracker (fan-out / fan-in orchestration).\n\n"
      "`traceparent`/`tracestate` are the submitter's W3C trace context; every\n"
      "node job carries them. A sub-workflow given none inherits its parent's.\n\n"
      "Returns a `PyWorkflowHandle` carrying the run id.");
}

}  // namespace tarvok::py

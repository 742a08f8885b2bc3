// Workflow submission on a real queue of each backend: what a submission stores and enqueues,
// what it refuses before writing, and what a submission that fails half-way leaves behind.
#include "workflow/submit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "graph/construction.hpp"
#include "graph/serialization.hpp"
#include "workflow/skip_cascade.hpp"
#include "workflow/store_fixture.hpp"

namespace tarvok::workflow::testing {
namespace {

using submit_outcome::Accepted;
using submit_outcome::Failed;
using submit_outcome::Rejected;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The builder's bytes of a graph of `names` with `edges` (from, to).
std::vector<std::uint8_t> dag_of(const std::vector<std::string>& names,
                                 const std::vector<std::pair<std::string, std::string>>& edges) {
  vindel::Dag dag = vindel::new_dag();
  for (const auto& n : names) EXPECT_TRUE(vindel::add_node(dag, n));
  for (const auto& [from, to] : edges) EXPECT_TRUE(vindel::add_edge(dag, from, to));
  return bytes_of(*vindel::write_workflow_dag_json(dag));
}

// A submission of `names` (every step task "t" with an empty payload) under the queue defaults a
// Python queue fills in.
WorkflowSubmission submission_of(const std::vector<std::string>& names,
                                 const std::vector<std::pair<std::string, std::string>>& edges) {
  WorkflowSubmission s;
  s.name = "wf";
  s.version = 1;
  s.dag_bytes = dag_of(names, edges);
  for (const auto& n : names) {
    s.step_metadata[n].task_name = "t";
    s.node_payloads[n] = {};
  }
  s.queue_default = "default";
  s.default_timeout_ms = 300000;
  s.default_priority = 0;
  s.default_max_retries = 3;
  return s;
}

std::string describe(const SubmitOutcome& outcome) {
  if (const auto* r = std::get_if<Rejected>(&outcome)) return "rejected: " + r->message;
  if (const auto* f = std::get_if<Failed>(&outcome)) return "failed: " + f->error.display();
  return "accepted";
}

class WorkflowSubmitTest : public WorkflowStoreTest {
 protected:
  CancelledJobs undone;  // what the last submit() cancelled again

  SubmitOutcome submit(const WorkflowSubmission& s) {
    undone = CancelledJobs{};
    return submit_workflow_run(storage(), store(), s, undone);
  }

  Accepted accept(const WorkflowSubmission& s) {
    SubmitOutcome outcome = submit(s);
    EXPECT_TRUE(std::holds_alternative<Accepted>(outcome)) << describe(outcome);
    return std::holds_alternative<Accepted>(outcome) ? std::get<Accepted>(outcome) : Accepted{};
  }

  WorkflowRun run_of(const std::string& id) {
    auto run = get_workflow_run(store(), id);
    EXPECT_TRUE(run && *run) << id;
    return run && *run ? **run : WorkflowRun{};
  }

  // The run's nodes by name.
  std::map<std::string, WorkflowNode> nodes_of(const std::string& run_id) {
    std::map<std::string, WorkflowNode> out;
    auto nodes = list_workflow_nodes(store(), run_id);
    EXPECT_TRUE(nodes) << nodes.error().display();
    if (nodes) {
      for (auto& n : *nodes) out.emplace(n.node_name, std::move(n));
    }
    return out;
  }

  Job job_of(const std::optional<std::string>& id) {
    EXPECT_TRUE(id);
    auto job = storage().get_job(id.value_or(""), std::nullopt);
    EXPECT_TRUE(job && *job) << id.value_or("(no job id)");
    return job && *job ? **job : Job{};
  }

  std::vector<std::string> dependencies_of(const std::string& job_id) {
    auto deps = storage().get_dependencies(job_id, std::nullopt);
    EXPECT_TRUE(deps) << deps.error().display();
    return deps ? *deps : std::vector<std::string>{};
  }

  std::int64_t stored(Stored kind) { return static_cast<std::int64_t>(stored_ids(kind).size()); }

  // Every job of the queue, whatever its state.
  std::int64_t jobs() {
    auto stats = storage().stats(std::nullopt);
    EXPECT_TRUE(stats) << stats.error().display();
    return stats ? stats->pending + stats->running + stats->completed + stats->failed + stats->dead + stats->cancelled
                 : -1;
  }
};

TEST_P(WorkflowSubmitTest, OrdinaryStepsGetPendingNodesAndJobsChainedInGraphOrder) {
  WorkflowSubmission s = submission_of({"a", "b"}, {{"a", "b"}});
  StepMetadata& b_metadata = s.step_metadata["b"];
  b_metadata.task_name = "tb";
  b_metadata.queue = "q2";
  b_metadata.max_retries = 1;
  b_metadata.timeout_ms = 10;
  b_metadata.priority = 5;
  s.node_payloads["b"] = {7, 8};
  s.params = R"({"p":1})";
  const Accepted accepted = accept(s);

  const WorkflowRun run = run_of(accepted.run_id);
  EXPECT_EQ(run.state, WorkflowState::Running);
  EXPECT_EQ(run.definition_id, accepted.definition_id);
  EXPECT_EQ(run.params, s.params);
  EXPECT_EQ(run.started_at, run.created_at);
  EXPECT_FALSE(run.completed_at || run.error || run.traceparent);

  auto nodes = nodes_of(accepted.run_id);
  ASSERT_EQ(nodes.size(), 2u);
  for (const auto& [name, node] : nodes) {
    EXPECT_EQ(node.status, NodeStatus::Pending) << name;
    EXPECT_TRUE(node.job_id) << name;
  }
  const Job a = job_of(nodes["a"].job_id);
  const Job b = job_of(nodes["b"].job_id);
  EXPECT_EQ(a.metadata, R"({"workflow_node_name":"a","workflow_run_id":")" + accepted.run_id + R"("})");
  EXPECT_EQ(b.metadata, R"({"workflow_node_name":"b","workflow_run_id":")" + accepted.run_id + R"("})");
  EXPECT_EQ(dependencies_of(a.id), std::vector<std::string>{});
  EXPECT_EQ(dependencies_of(b.id), std::vector<std::string>{a.id});
  // a has the queue's defaults, b its own metadata; both are due at the submission's instant.
  EXPECT_EQ(std::tie(a.task_name, a.queue, a.priority, a.max_retries, a.timeout_ms),
            std::make_tuple(std::string("t"), std::string("default"), 0, 3, std::int64_t{300000}));
  EXPECT_EQ(std::tie(b.task_name, b.queue, b.priority, b.max_retries, b.timeout_ms),
            std::make_tuple(std::string("tb"), std::string("q2"), 5, 1, std::int64_t{10}));
  EXPECT_EQ(b.payload, (std::vector<std::uint8_t>{7, 8}));
  EXPECT_EQ(a.scheduled_at, run.created_at);
  EXPECT_EQ(b.scheduled_at, run.created_at);
  EXPECT_EQ(stored(Stored::Definition), 1);
}

TEST_P(WorkflowSubmitTest, DeferredAndCacheHitStepsGetNodesWithoutJobs) {
  struct Case {
    const char* name;
    std::function<void(WorkflowSubmission&)> mark_a;
    NodeStatus a_status;
  };
  const Case cases[] = {
      {"deferred, without metadata or payload",
       [](WorkflowSubmission& s) {
         s.deferred_node_names.insert("a");
         s.step_metadata.erase("a");
         s.node_payloads.erase("a");
       },
       NodeStatus::Pending},
      {"cache hit", [](WorkflowSubmission& s) { s.cache_hit_nodes["a"] = "h"; }, NodeStatus::CacheHit},
      {"both: the cache hit wins",
       [](WorkflowSubmission& s) {
         s.cache_hit_nodes["a"] = "h";
         s.deferred_node_names.insert("a");
       },
       NodeStatus::CacheHit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSubmission s = submission_of({"a", "b"}, {{"a", "b"}});
    s.name = c.name;  // each case its own definition
    c.mark_a(s);
    const Accepted accepted = accept(s);
    const WorkflowRun run = run_of(accepted.run_id);
    auto nodes = nodes_of(accepted.run_id);
    EXPECT_EQ(nodes["a"].status, c.a_status);
    EXPECT_FALSE(nodes["a"].job_id);
    if (c.a_status == NodeStatus::CacheHit) {
      EXPECT_EQ(nodes["a"].result_hash, "h");
      EXPECT_EQ(nodes["a"].completed_at, run.created_at);
    } else {
      EXPECT_FALSE(nodes["a"].result_hash || nodes["a"].completed_at);
    }
    // b does not wait for a step that has no job.
    EXPECT_EQ(dependencies_of(job_of(nodes["b"].job_id).id), std::vector<std::string>{});
  }
}

TEST_P(WorkflowSubmitTest, RefusalsBeforeTheFirstWriteStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(WorkflowSubmission&)> spoil;
    std::string want;
  };
  const Case cases[] = {
      {"no metadata", [](WorkflowSubmission& s) { s.step_metadata.erase("b"); },
       "rejected: step 'b' missing from step_metadata"},
      {"no payload", [](WorkflowSubmission& s) { s.node_payloads.erase("b"); },
       "rejected: step 'b' missing from node_payloads"},
      {"the first failing step in graph order decides",
       [](WorkflowSubmission& s) {
         s.node_payloads.erase("b");
         s.step_metadata.erase("a");
       },
       "rejected: step 'a' missing from step_metadata"},
      {"not UTF-8",
       [](WorkflowSubmission& s) {
         s.dag_bytes = {'{', 0xff, '}'};
       },
       "failed: serialization error: workflow DAG is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"not a graph", [](WorkflowSubmission& s) { s.dag_bytes = bytes_of("[]"); },
       "failed: serialization error: failed to deserialize workflow DAG: "},
      {"an edge to an unknown node",
       [](WorkflowSubmission& s) {
         s.dag_bytes = bytes_of(R"({"nodes":[{"name":"a"}],"edges":[{"from":"a","to":"x","weight":1.0}]})");
       },
       "failed: serialization error: failed to build DAG: Node not found: x"},
      {"a cycle",
       [](WorkflowSubmission& s) {
         s.dag_bytes = bytes_of(R"({"nodes":[{"name":"a"},{"name":"b"}],"edges":[{"from":"a","to":"b","weight":1.0},)"
                                R"({"from":"b","to":"a","weight":1.0}]})");
       },
       "failed: serialization error: failed to build DAG: Cycle detected: Edge b -> a would create a cycle: a -> b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSubmission s = submission_of({"a", "b"}, {{"a", "b"}});
    c.spoil(s);
    const std::string got = describe(submit(s));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    for (Stored kind : {Stored::Definition, Stored::Run, Stored::Node}) {
      EXPECT_EQ(stored(kind), 0) << static_cast<int>(kind);
    }
    EXPECT_EQ(jobs(), 0);
  }
}

TEST_P(WorkflowSubmitTest, ResubmissionReusesTheDefinitionOnlyWhenNothingChanged) {
  const WorkflowSubmission s = submission_of({"a", "b"}, {{"a", "b"}});
  const Accepted first = accept(s);
  const Accepted second = accept(s);
  EXPECT_NE(first.run_id, second.run_id);
  EXPECT_EQ(first.definition_id, second.definition_id);

  const std::string different =
      "rejected: workflow 'wf' version 1 already exists with a different graph; submit under a new version instead "
      "of reusing this one";
  WorkflowSubmission spaced = s;
  spaced.dag_bytes.push_back(' ');  // the same graph, one more byte
  EXPECT_EQ(describe(submit(spaced)), different);
  WorkflowSubmission retuned = s;
  retuned.step_metadata["b"].priority = 1;
  EXPECT_EQ(describe(submit(retuned)), different);
  WorkflowSubmission next_version = spaced;
  next_version.version = 2;
  EXPECT_NE(accept(next_version).definition_id, first.definition_id);
  EXPECT_EQ(stored(Stored::Run), 3);
}

TEST_P(WorkflowSubmitTest, ASubWorkflowInheritsItsParentsTraceContext) {
  WorkflowSubmission parent = submission_of({"p"}, {});
  parent.trace_context = TraceContext{"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "k=v"};
  const Accepted parent_run = accept(parent);

  WorkflowSubmission child = submission_of({"c"}, {});
  child.name = "child";
  child.parent_run_id = parent_run.run_id;
  child.parent_node_name = "p";
  const Accepted child_run = accept(child);
  const WorkflowRun run = run_of(child_run.run_id);
  EXPECT_EQ(run.traceparent, parent.trace_context->traceparent);
  EXPECT_EQ(run.tracestate, "k=v");
  EXPECT_EQ(run.parent_node_name, "p");
  const Job job = job_of(nodes_of(child_run.run_id)["c"].job_id);
  EXPECT_EQ(job.metadata, workflow_job_metadata(child_run.run_id, "c", parent.trace_context));
  EXPECT_NE(job.metadata->find(parent.trace_context->traceparent), std::string::npos);

  // A parent the store does not know gives no context and no error.
  auto none = inherit_trace_context(store(), std::nullopt, std::string("no-such-run"));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
}

TEST_P(WorkflowSubmitTest, AFailedEnqueueLeavesNoLiveWorkAndTheRunFailed) {
  ASSERT_TRUE(storage().set_setting("quota:default", R"({"max_pending": 1})"));
  const WorkflowSubmission s = submission_of({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}});
  const SubmitOutcome outcome = submit(s);
  EXPECT_EQ(describe(outcome), "failed: queue 'default' is full: 1 pending >= max_pending 1");

  const std::string run_id = stored_ids(Stored::Run).at(0);
  const WorkflowRun run = run_of(run_id);
  EXPECT_EQ(run.state, WorkflowState::Failed);
  EXPECT_EQ(run.error, "queue 'default' is full: 1 pending >= max_pending 1");
  EXPECT_TRUE(run.completed_at);
  for (const auto& [name, node] : nodes_of(run_id)) EXPECT_EQ(node.status, NodeStatus::Skipped) << name;
  // a's job was enqueued and is cancelled, and handed back for its event; no job is left pending.
  const std::string a_job = *nodes_of(run_id)["a"].job_id;
  EXPECT_EQ(job_of(a_job).status, JobStatus::Cancelled);
  ASSERT_EQ(undone.cancelled.size(), 1u);
  EXPECT_EQ(undone.cancelled[0].id, a_job);
  EXPECT_TRUE(undone.dependents.empty());
  auto stats = storage().stats(std::nullopt);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->pending, 0);
}

TEST_P(WorkflowSubmitTest, AnEmptyGraphRunsWithNoNodes) {
  WorkflowSubmission s = submission_of({}, {});
  const Accepted accepted = accept(s);
  EXPECT_EQ(run_of(accepted.run_id).state, WorkflowState::Running);
  EXPECT_TRUE(nodes_of(accepted.run_id).empty());
}

TEST_P(WorkflowSubmitTest, TheSkipCascadeSkipsOnlyPendingNodesAndCancelsTheirJobs) {
  auto enqueue = [&](std::vector<std::string> depends_on = {}) {
    EnqueueRequest r;
    r.queue = std::string("q");
    r.task_name = std::string("t");
    r.depends_on = std::move(depends_on);
    auto job = storage().enqueue(std::move(r));
    EXPECT_TRUE(job) << job.error().display();
    return job ? job->id : std::string();
  };
  const std::string pending_job = enqueue(), running_job = enqueue();
  // Its node comes later: the cascade of pending_job has closed it by then.
  const std::string dependent_job = enqueue({pending_job});
  WorkflowRun run;
  run.id = "r";
  run.definition_id = "d";
  ASSERT_TRUE(insert_workflow_run(store(), run));
  auto node = [](std::string name, NodeStatus status, std::optional<std::string> job_id) {
    WorkflowNode n;
    n.id = "r/" + name;
    n.run_id = "r";
    n.node_name = std::move(name);
    n.status = status;
    n.job_id = std::move(job_id);
    return n;
  };
  const std::vector<WorkflowNode> nodes{
      node("pending", NodeStatus::Pending, pending_job),          node("no_job", NodeStatus::Pending, std::nullopt),
      node("unknown_job", NodeStatus::Pending, "never-enqueued"), node("running", NodeStatus::Running, running_job),
      node("done", NodeStatus::Completed, std::nullopt),          node("dependent", NodeStatus::Pending, dependent_job),
  };
  ASSERT_TRUE(insert_workflow_nodes(store(), nodes));

  const CancelledJobs closed = skip_nodes_and_cancel_jobs(storage(), store(), "r", nodes, std::nullopt, "test");
  std::map<std::string, NodeStatus> got;
  for (const auto& [name, n] : nodes_of("r")) got.emplace(name, n.status);
  EXPECT_EQ(got, (std::map<std::string, NodeStatus>{{"pending", NodeStatus::Skipped},
                                                    {"no_job", NodeStatus::Skipped},
                                                    {"unknown_job", NodeStatus::Skipped},
                                                    {"running", NodeStatus::Running},
                                                    {"done", NodeStatus::Completed},
                                                    {"dependent", NodeStatus::Skipped}}));
  EXPECT_EQ(job_of(pending_job).status, JobStatus::Cancelled);
  EXPECT_EQ(job_of(running_job).status, JobStatus::Pending);  // only pending nodes' jobs are cancelled
  // Every job closed is handed back once, the dependent as the cascade's.
  auto ids = [](const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& job : jobs) out.push_back(job.id);
    return out;
  };
  EXPECT_EQ(ids(closed.cancelled), std::vector<std::string>{pending_job});
  EXPECT_EQ(ids(closed.dependents), std::vector<std::string>{dependent_job});
}

TARVOK_STORAGE_BACKENDS(WorkflowSubmitTest, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

TEST(WorkflowDag, StepsComeInTopologicalOrderWithTheirPredecessorsInEdgeOrder) {
  const auto bytes = bytes_of(R"({"nodes":[{"name":"c"},{"name":"a"},{"name":"b"}],)"
                              R"("edges":[{"from":"b","to":"c","weight":1.0},{"from":"a","to":"c","weight":1.0}]})");
  auto steps = parse_workflow_dag(bytes);
  ASSERT_TRUE(steps) << steps.error().display();
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ(steps->back(), (WorkflowStep{"c", {"b", "a"}}));
}

TEST(WorkflowJobMetadata, NamesTheRunAndNodeAndCarriesTheTraceContext) {
  EXPECT_EQ(workflow_job_metadata("r1", "a", std::nullopt), R"({"workflow_node_name":"a","workflow_run_id":"r1"})");
  EXPECT_EQ(workflow_job_metadata("r1", "say \"hi\"", std::nullopt),
            R"({"workflow_node_name":"say \"hi\"","workflow_run_id":"r1"})");
  const TraceContext trace{"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", std::nullopt};
  EXPECT_EQ(workflow_job_metadata("r1", "a", trace),
            inject_trace_context(trace, R"({"workflow_node_name":"a","workflow_run_id":"r1"})"));
}

TEST(WorkflowStepMetadataText, AFaultIsInvalidStepMetadataWithTheReadersText) {
  auto parsed = parse_step_metadata("[]");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().display().rfind("invalid step_metadata: invalid JSON: ", 0), 0u) << parsed.error().display();
}

}  // namespace
}  // namespace tarvok::workflow::testing

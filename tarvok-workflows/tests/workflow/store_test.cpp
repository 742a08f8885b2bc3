// The workflow store on a real store of each backend: schema, namespaces, paging, the conditional
// writes, the all-or-none node batch and what concurrent processes leave behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/pg_test_schema.hpp"
#include "workflow/schema.hpp"
#include "workflow/store_fixture.hpp"

namespace tarvok::workflow::testing {
namespace {

template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r) << r.error().display();
  if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
}
void ok(Result<void> r) {
  EXPECT_TRUE(r) << r.error().display();
}
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "(success)" : r.error().display();
}

WorkflowRun run(std::string id, std::int64_t created_at = 100) {
  WorkflowRun r;
  r.id = std::move(id);
  r.definition_id = "def";
  r.state = WorkflowState::Running;
  r.started_at = created_at;
  r.created_at = created_at;
  return r;
}

WorkflowNode node(const std::string& run_id, const std::string& name, NodeStatus status = NodeStatus::Pending) {
  WorkflowNode n;
  n.id = run_id + "/" + name;
  n.run_id = run_id;
  n.node_name = name;
  n.status = status;
  return n;
}

std::vector<std::string> names(const std::vector<WorkflowNode>& nodes) {
  std::vector<std::string> out;
  for (const WorkflowNode& n : nodes) out.push_back(n.node_name);
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> ids(const std::vector<WorkflowRun>& runs) {
  std::vector<std::string> out;
  for (const WorkflowRun& r : runs) out.push_back(r.id);
  return out;
}

const std::vector<std::string> kMigrationNames{"0001_workflow_initial", "0002_workflow_indexes",
                                               "0003_workflow_run_namespace", "0004_workflow_drop_fan_in_data",
                                               "0005_workflow_run_trace_context"};

std::string tables_query(SqlDialect d) {
  return d == SqlDialect::Sqlite ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'workflow%'"
                                 : "SELECT table_name::text FROM information_schema.tables WHERE table_schema = "
                                   "current_schema() AND table_name LIKE 'workflow%'";
}
std::string indexes_query(SqlDialect d) {
  return d == SqlDialect::Sqlite ? "SELECT name FROM sqlite_master WHERE type = 'index' AND (name LIKE 'idx_wf%' OR "
                                   "name LIKE 'idx_workflow%')"
                                 : "SELECT indexname::text FROM pg_indexes WHERE schemaname = current_schema() AND "
                                   "(indexname LIKE 'idx_wf%' OR indexname LIKE 'idx_workflow%')";
}
std::string columns_query(SqlDialect d, const std::string& table) {
  return d == SqlDialect::Sqlite ? "SELECT name FROM pragma_table_info('" + table + "')"
                                 : "SELECT column_name::text FROM information_schema.columns WHERE table_schema = "
                                   "current_schema() AND table_name = '" +
                                       table + "' ORDER BY ordinal_position";
}
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The schema exists only on the SQL backends.
class WorkflowSchemaTest : public WorkflowStoreTest {
 protected:
  SqlDialect dialect() const { return backend() == TestBackend::Sqlite ? SqlDialect::Sqlite : SqlDialect::Postgres; }
};

TEST_P(WorkflowSchemaTest, MigrationsBuildTheSchemaOnceAndForgiveEarlierColumns) {
  EXPECT_EQ(sorted(strings(tables_query(dialect()))),
            (std::vector<std::string>{"workflow_definitions", "workflow_nodes", "workflow_runs",
                                      "workflow_schema_migrations"}));
  EXPECT_EQ(
      sorted(strings(indexes_query(dialect()))),
      (std::vector<std::string>{"idx_wf_def_name", "idx_wf_def_name_version", "idx_wf_node_run", "idx_wf_node_run_name",
                                "idx_wf_node_status", "idx_wf_run_def", "idx_wf_run_state",
                                "idx_workflow_runs_created_at", "idx_workflow_runs_namespace_created_at"}));
  EXPECT_EQ(sorted(strings("SELECT version FROM workflow_schema_migrations")), kMigrationNames);
  EXPECT_EQ(strings(columns_query(dialect(), "workflow_nodes")),
            (std::vector<std::string>{"id", "run_id", "node_name", "job_id", "status", "result_hash", "fan_out_count",
                                      "started_at", "completed_at", "error", "compensation_job_id",
                                      "compensation_started_at", "compensation_completed_at", "compensation_error"}));
  EXPECT_EQ(ok(sql_applied_workflow_migrations(sql_store())), std::vector<std::string>{});

  // A database whose node table already has a later column and never had fan_in_data.
  exec("DROP TABLE workflow_nodes");
  exec("DROP TABLE workflow_schema_migrations");
  exec(
      "CREATE TABLE workflow_nodes (id text NOT NULL PRIMARY KEY, run_id text NOT NULL, node_name text NOT NULL, "
      "job_id text, status text NOT NULL DEFAULT 'pending', result_hash text, fan_out_count integer, started_at "
      "bigint, completed_at bigint, error text, compensation_job_id text)");
  EXPECT_EQ(ok(sql_applied_workflow_migrations(sql_store())), kMigrationNames);
  EXPECT_EQ(sorted(strings(columns_query(dialect(), "workflow_nodes"))),
            sorted({"id", "run_id", "node_name", "job_id", "status", "result_hash", "fan_out_count", "started_at",
                    "completed_at", "error", "compensation_job_id", "compensation_started_at",
                    "compensation_completed_at", "compensation_error"}));
}

TEST_P(WorkflowStoreTest, ForeignRunsAreAbsentAndUntouched) {
  const WorkflowStore a = store(std::string("A")), b = store(std::string("B")), none = store();
  ok(insert_workflow_run(b, run("rB")));
  ok(insert_workflow_run(none, run("rN")));
  ok(insert_workflow_run(a, run("rA")));
  for (const char* r : {"rB", "rN", "rA"}) ok(insert_workflow_node(none, node(r, "x", NodeStatus::Running)));
  EXPECT_EQ(stored(Stored::Run, "rA", "namespace"), "A");
  EXPECT_EQ(stored(Stored::Run, "rB", "namespace"), "B");
  EXPECT_EQ(stored(Stored::Run, "rN", "namespace"), std::nullopt);

  for (const char* r : {"rB", "rN"}) {
    SCOPED_TRACE(r);
    const std::string not_found = std::string("node 'x' not found in workflow run ") + r;
    EXPECT_EQ(ok(get_workflow_node(a, r, "x")), std::nullopt);
    EXPECT_TRUE(ok(list_workflow_nodes(a, r)).empty());
    EXPECT_TRUE(ok(list_workflow_nodes_by_prefix(a, r, "x")).empty());
    EXPECT_EQ(error_of(insert_workflow_node(a, node(r, "y"))), std::string("workflow run not found: ") + r);
    EXPECT_EQ(error_of(insert_workflow_nodes(a, {node("rA", "y"), node(r, "y")})),
              std::string("workflow run not found: ") + r);
    const Result<void> updates[] = {
        set_workflow_node_job_id(a, r, "x", "j"),
        set_workflow_node_status(a, r, "x", NodeStatus::Skipped),
        mark_workflow_node_running(a, r, "x", 1),
        mark_workflow_node_completed(a, r, "x", 1, std::string("h")),
        mark_workflow_node_failed(a, r, "x", "e"),
        set_workflow_node_fan_out_count(a, r, "x", 2),
        mark_workflow_node_compensating(a, r, "x", "cj", 1),
        mark_workflow_node_compensated(a, r, "x", 1),
        mark_workflow_node_compensation_failed(a, r, "x", "e", 1),
    };
    for (const auto& u : updates) EXPECT_EQ(error_of(u), not_found);
    EXPECT_FALSE(ok(finalize_fan_out_parent(a, r, "x", true, std::nullopt, 1)));
    EXPECT_EQ(ok(get_workflow_run(a, r)), std::nullopt);
    ok(set_workflow_run_state(a, r, WorkflowState::Failed, std::string("e")));
    ok(set_workflow_run_completed_at(a, r, 5));
    EXPECT_FALSE(ok(transition_workflow_run(a, r, {WorkflowState::Running}, WorkflowState::Failed, {}, 5)));
    // Nothing changed: the store without a namespace still sees the run and node as written.
    const WorkflowRun seen = *ok(get_workflow_run(none, r));
    EXPECT_EQ(seen.state, WorkflowState::Running);
    EXPECT_EQ(seen.completed_at, std::nullopt);
    const WorkflowNode x = *ok(get_workflow_node(none, r, "x"));
    EXPECT_EQ(x.status, NodeStatus::Running);
    EXPECT_EQ(x.job_id, std::nullopt);
    EXPECT_EQ(names(ok(list_workflow_nodes(none, r))), std::vector<std::string>{"x"});
  }
  EXPECT_EQ(ids(ok(list_workflow_runs(a, {}, {}, 10, 0))), std::vector<std::string>{"rA"});
  EXPECT_EQ(ids(ok(list_workflow_runs_after(a, {}, {}, 10, {}))), std::vector<std::string>{"rA"});
  EXPECT_EQ(ok(list_workflow_runs(none, {}, {}, 10, 0)).size(), 3u);
  // The owned run changes; a missing node of it is NodeNotFound too.
  ok(mark_workflow_node_failed(a, "rA", "x", "e"));
  EXPECT_EQ(ok(get_workflow_node(a, "rA", "x"))->status, NodeStatus::Failed);
  EXPECT_EQ(error_of(mark_workflow_node_running(a, "rA", "nope", 1)), "node 'nope' not found in workflow run rA");
  EXPECT_EQ(ok(get_workflow_node(a, "rA", "nope")), std::nullopt);
}

TEST_P(WorkflowStoreTest, ChildRunsCheckTheirParentsNamespace) {
  const WorkflowStore a = store(std::string("A")), b = store(std::string("B")), none = store();
  ok(insert_workflow_run(b, run("parentB")));
  ok(insert_workflow_run(a, run("parentA")));
  auto child = [](std::string id, std::string parent) {
    WorkflowRun r = run(std::move(id));
    r.parent_run_id = std::move(parent);
    r.parent_node_name = "sub";
    return r;
  };
  EXPECT_EQ(error_of(insert_workflow_run(a, child("c1", "parentB"))), "parent workflow run not found: parentB");
  ok(insert_workflow_run(none, child("c2", "parentB")));
  ok(insert_workflow_run(none, child("c3", "missing")));
  ok(insert_workflow_run(a, child("c4", "parentA")));
  EXPECT_EQ(ok(get_workflow_run(none, "c1")), std::nullopt);
  EXPECT_EQ(ids(ok(list_child_workflow_runs(a, "parentA"))), std::vector<std::string>{"c4"});
  EXPECT_TRUE(ok(list_child_workflow_runs(a, "parentB")).empty());
  EXPECT_EQ(ids(ok(list_child_workflow_runs(none, "parentB"))), std::vector<std::string>{"c2"});
}

TEST_P(WorkflowStoreTest, PagesOrderNewestFirstAndKeysetNeverRepeats) {
  const WorkflowStore s = store();
  for (std::int32_t v : {1, 2}) {
    WorkflowDefinition d;
    d.id = "def" + std::to_string(v);
    d.name = "flow";
    d.version = v;
    d.created_at = 1;
    ok(insert_workflow_definition(s, d));
  }
  // r2 and r3 share created_at; r1 is older, rx belongs to another definition name.
  for (auto [id, at, def] : {std::tuple{"r1", 10, "def1"}, {"r2", 20, "def2"}, {"r3", 20, "def1"}, {"rx", 30, "x"}}) {
    WorkflowRun r = run(id, at);
    r.definition_id = def;
    ok(insert_workflow_run(s, r));
  }
  EXPECT_EQ(ids(ok(list_workflow_runs(s, std::string("flow"), {}, 10, 0))).size(), 3u);
  EXPECT_EQ(ids(ok(list_workflow_runs(s, std::string("flow"), {}, 1, 2))), std::vector<std::string>{"r1"});
  EXPECT_TRUE(ok(list_workflow_runs(s, std::string("nothing"), {}, 10, 0)).empty());
  EXPECT_TRUE(ok(list_workflow_runs(s, {}, WorkflowState::Paused, 10, 0)).empty());
  EXPECT_EQ(ids(ok(list_workflow_runs_after(s, {}, {}, 10, {}))), (std::vector<std::string>{"rx", "r3", "r2", "r1"}));
  // Walking one run per page visits each once.
  std::vector<std::string> walked;
  std::optional<RunCursor> cursor;
  while (true) {
    auto page = ok(list_workflow_runs_after(s, std::string("flow"), WorkflowState::Running, 1, cursor));
    if (page.empty()) break;
    walked.push_back(page[0].id);
    cursor = RunCursor{page[0].created_at, page[0].id};
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"r3", "r2", "r1"}));
}

TEST_P(WorkflowStoreTest, DefinitionsByVersionAndTheirStoredMetadata) {
  const WorkflowStore s = store(std::string("A"));
  for (std::int32_t v : {1, 2, 10}) {
    WorkflowDefinition d;
    d.id = "d" + std::to_string(v);
    d.name = "flow";
    d.version = v;
    d.dag_data = {'{', '}', 0, 255};
    d.step_metadata["a"].task_name = "t" + std::to_string(v);
    d.created_at = v;
    ok(insert_workflow_definition(s, d));
  }
  EXPECT_EQ(ok(find_workflow_definition(s, "flow", std::nullopt))->version, 10);
  const WorkflowDefinition two = *ok(find_workflow_definition(s, "flow", 2));
  EXPECT_EQ(two.id, "d2");
  EXPECT_EQ(two.dag_data, (std::vector<std::uint8_t>{'{', '}', 0, 255}));
  EXPECT_EQ(two.step_metadata.at("a").task_name, "t2");
  EXPECT_EQ(ok(find_workflow_definition(s, "other", std::nullopt)), std::nullopt);
  // Shared by every namespace.
  EXPECT_EQ(ok(get_workflow_definition(store(std::string("B")), "d10"))->name, "flow");
  WorkflowDefinition again;
  again.id = "d1";
  again.name = "new";
  EXPECT_FALSE(insert_workflow_definition(s, again));
  overwrite(Stored::Definition, "d1", "step_metadata", "{\"a\":[]}");
  EXPECT_EQ(error_of(get_workflow_definition(s, "d1")),
            std::string("serialization error: ") +
                (is_sql() ? "failed to deserialize step_metadata: " : "invalid workflow_definitions.step_metadata: ") +
                "invalid type: sequence, expected struct StepMetadata at line 1 column 6");
}

TEST_P(WorkflowStoreTest, UnknownStoredTextsReadAsPending) {
  const WorkflowStore s = store();
  ok(insert_workflow_run(s, run("r")));
  ok(insert_workflow_node(s, node("r", "a", NodeStatus::Running)));
  overwrite(Stored::Run, "r", "state", "Running");
  overwrite(Stored::Node, "r", "status", "exploded", "a");
  EXPECT_EQ(ok(get_workflow_run(s, "r"))->state, WorkflowState::Pending);
  EXPECT_EQ(ok(get_workflow_node(s, "r", "a"))->status, NodeStatus::Pending);
}

TEST_P(WorkflowStoreTest, FanOutParentSettlesOnceAndNeverOverSettledStatuses) {
  const WorkflowStore s = store();
  ok(insert_workflow_run(s, run("r")));
  const struct {
    NodeStatus from;
    bool settles;
  } cases[] = {
      {NodeStatus::Pending, true},         {NodeStatus::Running, true},
      {NodeStatus::WaitingApproval, true}, {NodeStatus::Compensating, true},
      {NodeStatus::Completed, false},      {NodeStatus::Failed, false},
      {NodeStatus::Skipped, false},        {NodeStatus::CacheHit, false},
      {NodeStatus::Compensated, false},    {NodeStatus::CompensationFailed, false},
  };
  for (const auto& c : cases) {
    const std::string name(node_status_text(c.from));
    SCOPED_TRACE(name);
    WorkflowNode n = node("r", name, c.from);
    n.completed_at = 3;
    ok(insert_workflow_node(s, n));
    EXPECT_EQ(ok(finalize_fan_out_parent(s, "r", name, false, std::nullopt, 9)), c.settles);
    const WorkflowNode after = *ok(get_workflow_node(s, "r", name));
    EXPECT_EQ(after.status, c.settles ? NodeStatus::Failed : c.from);
    EXPECT_EQ(after.error, c.settles ? std::optional<std::string>("fan-out child failed") : std::nullopt);
    EXPECT_EQ(after.completed_at, 3);
    EXPECT_FALSE(ok(finalize_fan_out_parent(s, "r", name, true, std::nullopt, 9)));
  }
  // Settling as completed keeps an earlier error.
  WorkflowNode p = node("r", "p", NodeStatus::Running);
  p.error = "earlier";
  ok(insert_workflow_node(s, p));
  EXPECT_TRUE(ok(finalize_fan_out_parent(s, "r", "p", true, std::nullopt, 9)));
  const WorkflowNode settled = *ok(get_workflow_node(s, "r", "p"));
  EXPECT_EQ(settled.status, NodeStatus::Completed);
  EXPECT_EQ(settled.completed_at, 9);
  EXPECT_EQ(settled.error, "earlier");
  EXPECT_FALSE(ok(finalize_fan_out_parent(s, "r", "missing", true, std::nullopt, 9)));
}

TEST_P(WorkflowStoreTest, NodeBatchesAreAllOrNone) {
  const WorkflowStore s = store();
  ok(insert_workflow_run(s, run("r")));
  ok(insert_workflow_node(s, node("r", "taken")));
  EXPECT_FALSE(insert_workflow_nodes(s, {node("r", "a"), node("r", "b"), node("r", "taken"), node("r", "c")}));
  EXPECT_EQ(names(ok(list_workflow_nodes(s, "r"))), std::vector<std::string>{"taken"});
  ok(insert_workflow_nodes(s, {}));
  ok(insert_workflow_nodes(s, {node("r", "a"), node("r", "b")}));
  EXPECT_EQ(names(ok(list_workflow_nodes(s, "r"))), (std::vector<std::string>{"a", "b", "taken"}));
  EXPECT_TRUE(ok(list_workflow_nodes(s, "no-such-run")).empty());
}

TEST_P(WorkflowStoreTest, PrefixListingComparesExactBytes) {
  const WorkflowStore s = store();
  ok(insert_workflow_run(s, run("r")));
  std::vector<WorkflowNode> nodes;
  for (const char* n : {"a", "a[0]", "a[1]", "ab[0]", "p[0]", "P[0]", "x%[0]", "xy[0]", "x_[0]", "xz[0]", "x\\[0]"}) {
    nodes.push_back(node("r", n));
  }
  ok(insert_workflow_nodes(s, nodes));
  const struct {
    const char* prefix;
    std::vector<std::string> expected;
  } cases[] = {
      {"a[", {"a[0]", "a[1]"}}, {"p[", {"p[0]"}},     {"P[", {"P[0]"}}, {"x%[", {"x%[0]"}},
      {"x_[", {"x_[0]"}},       {"x\\[", {"x\\[0]"}}, {"q[", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(names(ok(list_workflow_nodes_by_prefix(s, "r", c.prefix))), c.expected);
  }
}

TEST_P(WorkflowStoreTest, SettersWriteTheirColumns) {
  const WorkflowStore s = store();
  ok(insert_workflow_run(s, run("r")));
  ok(insert_workflow_node(s, node("r", "a")));
  ok(mark_workflow_node_completed(s, "r", "a", 5, std::string("h1")));
  EXPECT_EQ(ok(get_workflow_node(s, "r", "a"))->result_hash, "h1");
  ok(mark_workflow_node_completed(s, "r", "a", 6, std::nullopt));
  WorkflowNode a = *ok(get_workflow_node(s, "r", "a"));
  EXPECT_EQ(a.result_hash, std::nullopt);
  EXPECT_EQ(a.completed_at, 6);
  ok(set_workflow_node_fan_out_count(s, "r", "a", 4));
  ok(mark_workflow_node_compensation_failed(s, "r", "a", "E", 8));
  a = *ok(get_workflow_node(s, "r", "a"));
  EXPECT_EQ(a.fan_out_count, 4);
  EXPECT_EQ(a.status, NodeStatus::CompensationFailed);
  EXPECT_EQ(a.compensation_completed_at, 8);
  EXPECT_EQ(a.compensation_error, "E");
  // Run state writes ignore a missing run.
  ok(set_workflow_run_state(s, "missing", WorkflowState::Failed, std::nullopt));
}

TEST_P(WorkflowStoreTest, TransitionWritesOnlyFromAllowedStatesAndOnceUnderRace) {
  const WorkflowStore s = store();
  ok(insert_workflow_run(s, run("r")));
  EXPECT_FALSE(ok(transition_workflow_run(s, "r", {WorkflowState::Pending}, WorkflowState::Failed, {}, 1)));
  EXPECT_FALSE(ok(transition_workflow_run(s, "r", {}, WorkflowState::Failed, {}, 1)));
  EXPECT_TRUE(ok(transition_workflow_run(s, "r", {WorkflowState::Pending, WorkflowState::Running},
                                         WorkflowState::Compensating, std::string("why"), std::nullopt)));
  WorkflowRun r = *ok(get_workflow_run(s, "r"));
  EXPECT_EQ(r.state, WorkflowState::Compensating);
  EXPECT_EQ(r.error, "why");
  EXPECT_EQ(r.completed_at, std::nullopt);
  EXPECT_TRUE(
      ok(transition_workflow_run(s, "r", {WorkflowState::Compensating}, WorkflowState::Compensated, std::nullopt, 7)));
  r = *ok(get_workflow_run(s, "r"));
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.completed_at, 7);

  ok(insert_workflow_run(s, run("race")));
  std::atomic<int> won{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto got = transition_workflow_run(s, "race", {WorkflowState::Running}, WorkflowState::Cancelled, {}, 1);
      if (!got)
        ++failed;
      else if (*got)
        ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(won.load(), 1);
}

TARVOK_STORAGE_BACKENDS(WorkflowStoreTest, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);
TARVOK_STORAGE_BACKENDS(WorkflowSchemaTest, TestBackend::Sqlite, TestBackend::Postgres);

// Processes sharing one queue store: each child opens the queue itself, as another process of the
// deployment would, waits for the start signal, runs `body(store, its index)` and reports through
// its exit code. The workflow schema is not migrated beforehand.
class WorkflowStoreProcesses : public WorkflowStoreTest {
 protected:
  void SetUp() override { BackendStoreTest::SetUp(); }

  // `after_start` runs in the parent once every child is forked and signalled.
  template <class Body, class AfterStart = void (*)()>
  std::vector<int> run_children(
      int count, Body body, AfterStart after_start = [] {}) {
    int go[2];
    EXPECT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        const Storage storage = reopen();
        auto opened = open_workflow_store(storage, std::nullopt, false);
        if (!opened) _exit(90);
        char c;
        if (read(go[0], &c, 1) < 0) _exit(91);
        _exit(body(*opened, i));
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // every child starts at once
    after_start();
    std::vector<int> codes;
    for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
  }
  // Two children that meet before each of `rounds` rounds (each writes a byte to the other and
  // waits for one) and then run `body(store, child index, round)` at the same moment. A child's
  // code is the number of rounds whose body answered true, 99 after a failed call.
  template <class Body>
  std::vector<int> run_in_step(int rounds, Body body) {
    int meet[2][2];
    EXPECT_EQ(pipe(meet[0]), 0);
    EXPECT_EQ(pipe(meet[1]), 0);
    return run_children(
        2,
        [&](const WorkflowStore& child, int i) {
          // Only the ends this child uses stay open, so a child that dies ends the other's wait.
          close(meet[i][0]);
          close(meet[1 - i][1]);
          int wins = 0;
          for (int round = 0; round < rounds; ++round) {
            char c = 'x';
            if (write(meet[i][1], &c, 1) != 1 || read(meet[1 - i][0], &c, 1) != 1) return 98;
            Result<bool> won = body(child, i, round);
            if (!won) return 99;
            wins += *won ? 1 : 0;
          }
          return wins;
        },
        [&] {
          for (auto& ends : meet) {
            close(ends[0]);
            close(ends[1]);
          }
        });
  }
  // The migrated store of the parent.
  WorkflowStore migrated() {
    auto opened = open_workflow_store(storage(), std::nullopt, true);
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(*opened);
  }
};

TEST_P(WorkflowStoreProcesses, MigrateEachMigrationOnce) {
  const auto codes = run_children(2, [](const WorkflowStore& s, int) {
    auto applied = applied_workflow_migrations(s);
    return applied ? static_cast<int>(applied->size()) : 99;
  });
  ASSERT_EQ(codes.size(), 2u);
  // Redis keeps no schema and applies nothing.
  EXPECT_EQ(codes[0] + codes[1], is_sql() ? 5 : 0) << codes[0] << " + " << codes[1];
  EXPECT_EQ(ok(applied_workflow_migrations(store())).size(), 0u);
}

constexpr int kRounds = 50;
std::string numbered(const char* name, int round) {
  return name + std::to_string(round);
}

TEST_P(WorkflowStoreProcesses, OneFanOutSettlingWins) {
  const WorkflowStore s = migrated();
  ok(insert_workflow_run(s, run("r")));
  for (int round = 0; round < kRounds; ++round)
    ok(insert_workflow_node(s, node("r", numbered("p", round), NodeStatus::Running)));
  const auto codes = run_in_step(kRounds, [](const WorkflowStore& child, int i, int round) {
    return finalize_fan_out_parent(child, "r", numbered("p", round), i == 0, std::nullopt, 5);
  });
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0] + codes[1], kRounds) << codes[0] << " + " << codes[1];
}

TEST_P(WorkflowStoreProcesses, TwoInsertsOfOneNameAndVersionStoreOne) {
  const WorkflowStore s = migrated();
  const auto codes = run_in_step(kRounds, [](const WorkflowStore& child, int i, int round) -> Result<bool> {
    WorkflowDefinition d;
    d.id = numbered(i == 0 ? "a" : "b", round);
    d.name = numbered("flow", round);
    d.version = 3;
    return static_cast<bool>(insert_workflow_definition(child, d));
  });
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0] + codes[1], kRounds) << codes[0] << " + " << codes[1];
  for (int round = 0; round < kRounds; ++round) {
    const WorkflowDefinition found = *ok(find_workflow_definition(s, numbered("flow", round), 3));
    const std::string other = numbered(found.id[0] == 'a' ? "b" : "a", round);
    EXPECT_EQ(ok(get_workflow_definition(s, other)), std::nullopt) << other;
  }
}

TEST_P(WorkflowStoreProcesses, ConcurrentStateChangesLeaveARunInTheIndexOfItsState) {
  const WorkflowStore s = migrated();
  for (int round = 0; round < kRounds; ++round) ok(insert_workflow_run(s, run(numbered("r", round))));
  const auto codes = run_in_step(kRounds, [](const WorkflowStore& child, int i, int round) -> Result<bool> {
    const WorkflowState to = i == 0 ? WorkflowState::Completed : WorkflowState::Failed;
    TRY(set_workflow_run_state(child, numbered("r", round), to, std::nullopt));
    return true;
  });
  EXPECT_EQ(codes, (std::vector<int>{kRounds, kRounds}));
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = numbered("r", round);
    const WorkflowRun stored_run = *ok(get_workflow_run(s, id));
    EXPECT_EQ(indexed_states(id), std::vector<std::string>{std::string(workflow_state_text(stored_run.state))}) << id;
  }
}

TARVOK_STORAGE_BACKENDS(WorkflowStoreProcesses, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

// Two queues on two schemas of one PostgreSQL database: each schema gets its own workflow tables
// and ledger, and a store sees only its own queue's schema.
TEST(WorkflowStoreSchemas, TwoSchemasOfOneDatabaseKeepTheirOwnTablesAndLedger) {
  TARVOK_PG_TEST_SCHEMA(first);
  TARVOK_PG_TEST_SCHEMA(second);
  std::vector<Storage> queues;
  for (const auto* schema : {&first, &second}) {
    auto opened = Storage::open_postgres(::tarvok::testing::pg_test_url(), 2, schema->name(), true);
    ASSERT_TRUE(opened) << opened.error().display();
    queues.push_back(std::move(*opened));
  }
  const SqlWorkflowStore a = sql_workflow_store(queues[0], std::nullopt);
  const SqlWorkflowStore b = sql_workflow_store(queues[1], std::nullopt);
  EXPECT_EQ(ok(sql_applied_workflow_migrations(a)), kMigrationNames);
  EXPECT_EQ(ok(sql_applied_workflow_migrations(b)), kMigrationNames);
  EXPECT_EQ(ok(sql_applied_workflow_migrations(a)), std::vector<std::string>{});

  ok(sql_insert_workflow_run(a, run("only-in-first")));
  EXPECT_TRUE(ok(sql_get_workflow_run(a, "only-in-first")));
  EXPECT_FALSE(ok(sql_get_workflow_run(b, "only-in-first")));
  for (const auto* schema : {&first, &second}) {
    auto conn = schema->connect();
    ASSERT_TRUE(conn) << conn.error().display();
    auto tables =
        conn->query("SELECT COUNT(*)::text FROM information_schema.tables WHERE table_schema = '" + schema->name() +
                    "' AND table_name IN ('workflow_definitions', 'workflow_runs', 'workflow_nodes', "
                    "'workflow_schema_migrations')");
    ASSERT_TRUE(tables) << tables.error().display();
    EXPECT_EQ(std::string(tables->value(0, 0)), "4") << schema->name();
  }
}

}  // namespace
}  // namespace tarvok::workflow::testing

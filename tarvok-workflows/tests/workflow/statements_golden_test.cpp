// Golden texts and binds of every workflow store statement in both dialects (the PostgreSQL text is
// the SQLite one with double quotes and $n, unless a case spells it out).
#include <gtest/gtest.h>

#include <string>

#include "storage/sql/statements/statement_golden.hpp"
#include "workflow/statements.hpp"

namespace tarvok::workflow {
namespace {

using sql::BindType;
using sql::golden::Blob;
using sql::golden::I4;
using sql::golden::I8;
using sql::golden::Null;
using sql::golden::T;
using sql::golden::Texts;
using sql::golden::lite::Case;
using sql::golden::lite::cols;
using sql::golden::lite::pg_text_of;

// Texts compared exactly as written: the shared golden check re-quotes lower-case words, which
// would reach into the status literals these statements carry.
void check_all(std::initializer_list<Case> cases) {
  // Builds each statement once per dialect and compares text and binds separately. Expected
  // PostgreSQL texts are written in the same backtick and ? notation and translated by pg_text_of.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sql::Rendered lite = c.build(SqlDialect::Sqlite);
    EXPECT_EQ(lite.sql, c.sqlite);
    EXPECT_EQ(sql::debug_binds(lite.binds), sql::debug_binds(c.binds));
    const sql::Rendered pg = c.build(SqlDialect::Postgres);
    // A case without a PostgreSQL text of its own is held to the SQLite one, and the binds fall
    // back in the same way on the next line. Text and binds can therefore be overridden
    // independently.
    EXPECT_EQ(pg.sql, pg_text_of(c.pg.value_or(c.sqlite)));
    EXPECT_EQ(sql::debug_binds(pg.binds), sql::debug_binds(c.pg_binds.value_or(c.binds)));
  }
}

// Spelled out here rather than taken from tables::runs.all(), so that a changed column order fails
// these cases instead of moving the expected text along with it. Rows are read in this order, so
// such a change also concerns the code that decodes them.
const std::string kRunCols =
    cols("workflow_runs", {"id", "definition_id", "params", "state", "started_at", "completed_at", "error",
                           "parent_run_id", "parent_node_name", "created_at", "traceparent", "tracestate"});
// The same twelve columns under the alias r. They need the qualifier because the joined
// definitions table also has columns called id and created_at.
const std::string kJoinedCols =
    cols("r", {"id", "definition_id", "params", "state", "started_at", "completed_at", "error", "parent_run_id",
               "parent_node_name", "created_at", "traceparent", "tracestate"});
// Only listings filtered by workflow name need this join, since a run stores the id of its
// definition and not the name.
const std::string kJoin =
    " FROM `workflow_runs` `r` JOIN `workflow_definitions` `d` ON (`r`.`definition_id` = `d`.`id`)";
const std::string kDefCols =
    cols("workflow_definitions", {"id", "name", "version", "dag_data", "step_metadata", "created_at"});
const std::string kNodeCols =
    cols("workflow_nodes", {"id", "run_id", "node_name", "job_id", "status", "result_hash", "fan_out_count",
                            "started_at", "completed_at", "error", "compensation_job_id", "compensation_started_at",
                            "compensation_completed_at", "compensation_error"});
// The namespace is bound twice. When it is NULL the first half is true and every run passes; when
// it is "a" the first half is false and only runs whose namespace equals "a" pass, which leaves
// out runs without one. The cast gives the parameter a type, which PostgreSQL cannot infer from IS
// NULL alone.
const std::string kNs = "((CAST(? AS TEXT) IS NULL) OR (`workflow_runs`.`namespace` = ?))";
const std::string kJoinedNs = "((CAST(? AS TEXT) IS NULL) OR (`r`.`namespace` = ?))";
// Node statements address a node by its run and name, not by its id, and they carry no namespace
// condition of their own.
const std::string kNodeKey = "((`workflow_nodes`.`run_id` = ?) AND (`workflow_nodes`.`node_name` = ?))";
// These six are the node statuses that is_terminal calls settled. They stand in the text as
// literals and take no binds, so a new settled status has to be added to this list as well.
const std::string kUnsettled =
    "(`workflow_nodes`.`status` NOT IN ('completed', 'failed', 'skipped', 'cache_hit', 'compensated', "
    "'compensation_failed'))";

const Namespace kA = std::string("a");
const Namespace kNone;

// Binds follow the order of the question marks: the name, the state, the namespace twice, then the
// cursor if there is one, and the page limits last. A condition added in the middle of a statement
// therefore shifts the binds after it.
TEST(WorkflowStatementsGolden, RunReadsAndListings) {
  // A missing namespace is still bound, as two NULLs typed as text, so the statement is the same
  // text with and without one.
  const sql::Bind null_text = Null(BindType::Text);
  // The ownership check compares the namespace by plain equality and binds it once, because it is
  // always asked about a given namespace. In the last case no cursor is passed, yet the text keeps
  // its cursor condition: created_at is bound as 9223372036854775807, the largest 64-bit value, so
  // every smaller time passes.
  check_all({
      {"ownership check",
       [](SqlDialect d) { return count_owned_workflow_runs(d, "r1", "a"); },
       "SELECT COUNT(*) AS `n` FROM `workflow_runs` WHERE ((`workflow_runs`.`id` = ?) AND "
       "(`workflow_runs`.`namespace` = ?))",
       {T("r1"), T("a")}},
      {"one run under a namespace",
       [](SqlDialect d) { return select_workflow_run(d, "r1", kA); },
       "SELECT " + kRunCols + " FROM `workflow_runs` WHERE ((`workflow_runs`.`id` = ?) AND " + kNs + ")",
       {T("r1"), T("a"), T("a")}},
      {"child runs without a namespace",
       [](SqlDialect d) { return select_child_workflow_runs(d, "p", kNone); },
       "SELECT " + kRunCols + " FROM `workflow_runs` WHERE ((`workflow_runs`.`parent_run_id` = ?) AND " + kNs + ")",
       {T("p"), null_text, null_text}},
      {"page by name and state",
       [](SqlDialect d) { return select_workflow_runs_page(d, std::string("w"), WorkflowState::Running, kA, 10, 20); },
       "SELECT " + kJoinedCols + kJoin + " WHERE (((`d`.`name` = ?) AND (`r`.`state` = ?)) AND " + kJoinedNs +
           ") ORDER BY `r`.`created_at` DESC LIMIT ? OFFSET ?",
       {T("w"), T("running"), T("a"), T("a"), I8(10), I8(20)}},
      {"page by name",
       [](SqlDialect d) { return select_workflow_runs_page(d, std::string("w"), {}, kNone, 5, 0); },
       "SELECT " + kJoinedCols + kJoin + " WHERE ((`d`.`name` = ?) AND " + kJoinedNs +
           ") ORDER BY `r`.`created_at` DESC LIMIT ? OFFSET ?",
       {T("w"), null_text, null_text, I8(5), I8(0)}},
      {"page by state",
       [](SqlDialect d) { return select_workflow_runs_page(d, {}, WorkflowState::Paused, kA, 5, 1); },
       "SELECT " + kRunCols + " FROM `workflow_runs` WHERE ((`workflow_runs`.`state` = ?) AND " + kNs +
           ") ORDER BY `workflow_runs`.`created_at` DESC LIMIT ? OFFSET ?",
       {T("paused"), T("a"), T("a"), I8(5), I8(1)}},
      {"page of all runs",
       [](SqlDialect d) { return select_workflow_runs_page(d, {}, {}, kNone, 10, 20); },
       "SELECT " + kRunCols + " FROM `workflow_runs` WHERE " + kNs +
           " ORDER BY `workflow_runs`.`created_at` DESC LIMIT ? OFFSET ?",
       {null_text, null_text, I8(10), I8(20)}},
      {"keyset page by name and state after a cursor",
       [](SqlDialect d) {
         // The cursor names the last run already seen. Its time is bound twice, once for "earlier
         // than" and once for "same time with a smaller id". After {7, "x"} a run (6, "z") follows
         // and so does (7, "w"), while (7, "y") has been passed. The id also has to be in the
         // ORDER BY, or runs sharing a time could be repeated or lost between pages.
         return select_workflow_runs_after(d, std::string("w"), WorkflowState::Running, kA, 10, RunCursor{7, "x"});
       },
       "SELECT " + kJoinedCols + kJoin + " WHERE ((((`d`.`name` = ?) AND (`r`.`state` = ?)) AND " + kJoinedNs +
           ") AND ((`r`.`created_at` < ?) OR ((`r`.`created_at` = ?) AND (`r`.`id` < ?)))) ORDER BY "
           "`r`.`created_at` DESC, `r`.`id` DESC LIMIT ?",
       {T("w"), T("running"), T("a"), T("a"), I8(7), I8(7), T("x"), I8(10)}},
      {"keyset page by name",
       [](SqlDialect d) {
         // An absent state removes its condition from the text, whereas an absent namespace stays
         // in it as a bound NULL. The binds here go straight from the name to the two namespace
         // values.
         return select_workflow_runs_after(d, std::string("w"), {}, kNone, 3, RunCursor{7, "x"});
       },
       "SELECT " + kJoinedCols + kJoin + " WHERE (((`d`.`name` = ?) AND " + kJoinedNs +
           ") AND ((`r`.`created_at` < ?) OR ((`r`.`created_at` = ?) AND (`r`.`id` < ?)))) ORDER BY "
           "`r`.`created_at` DESC, `r`.`id` DESC LIMIT ?",
       {T("w"), null_text, null_text, I8(7), I8(7), T("x"), I8(3)}},
      {"keyset page by state",
       [](SqlDialect d) {
         // Without a name there is no join, so the columns carry the full table name instead of
         // the alias. The cursor condition and the order are otherwise those of the joined form.
         return select_workflow_runs_after(d, {}, WorkflowState::Failed, kA, 3, RunCursor{7, "x"});
       },
       "SELECT " + kRunCols + " FROM `workflow_runs` WHERE (((`workflow_runs`.`state` = ?) AND " + kNs +
           ") AND ((`workflow_runs`.`created_at` < ?) OR ((`workflow_runs`.`created_at` = ?) AND "
           "(`workflow_runs`.`id` < ?)))) ORDER BY `workflow_runs`.`created_at` DESC, `workflow_runs`.`id` DESC "
           "LIMIT ?",
       {T("failed"), T("a"), T("a"), I8(7), I8(7), T("x"), I8(3)}},
      {"first keyset page of all runs: the cursor before every run",
       [](SqlDialect d) { return select_workflow_runs_after(d, {}, {}, kNone, 10, std::nullopt); },
       "SELECT " + kRunCols + " FROM `workflow_runs` WHERE (" + kNs +
           " AND ((`workflow_runs`.`created_at` < ?) OR ((`workflow_runs`.`created_at` = ?) AND "
           "(`workflow_runs`.`id` < ?)))) ORDER BY `workflow_runs`.`created_at` DESC, `workflow_runs`.`id` DESC "
           "LIMIT ?",
       {null_text, null_text, I8(9223372036854775807), I8(9223372036854775807), T(""), I8(10)}},
  });
}

// Covers inserts, guarded updates and definition reads. In an update the SET values are bound
// before those of the WHERE clause, because the question marks are filled from left to right.
TEST(WorkflowStatementsGolden, RunWritesAndDefinitions) {
  // completed_at, error and tracestate are left unset on purpose. The insert still names all
  // thirteen columns, and these three must arrive as NULLs of the right type in their own places.
  WorkflowRun run;
  run.id = "r1";
  run.definition_id = "d1";
  run.params = "{}";
  run.state = WorkflowState::Running;
  run.started_at = 5;
  run.parent_run_id = "p";
  run.parent_node_name = "n";
  run.created_at = 5;
  run.traceparent = "tp";
  WorkflowDefinition def;
  def.id = "d1";
  def.name = "w";
  def.version = 2;
  // Two arbitrary bytes are enough, as the statement passes the DAG on as a blob without reading
  // it.
  def.dag_data = {1, 2};
  // step_metadata stays empty in the definition, while the insert case passes {"a":{}} as an
  // argument and expects that in the binds. The JSON comes from the argument and not from the
  // record.
  def.created_at = 9;
  const sql::Bind null_text = Null(BindType::Text);
  const sql::Bind null_int8 = Null(BindType::Int8);
  // Run updates are limited by namespace as well as id, so a store under another namespace matches
  // no row. The clause uses up three binds: the id and the namespace twice.
  const std::string run_update_where = " WHERE ((`workflow_runs`.`id` = ?) AND " + kNs + ")";
  check_all({
      {"insert a run: the store's namespace, not the run's",
       [&](SqlDialect d) { return insert_workflow_run(d, run, kA); },
       "INSERT INTO `workflow_runs` (`id`, `definition_id`, `params`, `state`, `started_at`, `completed_at`, `error`, "
       "`parent_run_id`, `parent_node_name`, `created_at`, `namespace`, `traceparent`, `tracestate`) VALUES (?, ?, "
       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {T("r1"), T("d1"), T("{}"), T("running"), I8(5), null_int8, null_text, T("p"), T("n"), I8(5), T("a"), T("tp"),
        null_text}},
      {"state and error",
       [](SqlDialect d) { return *update_workflow_run_state(d, "r1", WorkflowState::Failed, std::string("e"), kNone); },
       "UPDATE `workflow_runs` SET `state` = ?, `error` = ?" + run_update_where,
       {T("failed"), T("e"), T("r1"), null_text, null_text}},
      {"completion time",
       [](SqlDialect d) { return *update_workflow_run_completed_at(d, "r1", 3, kA); },
       "UPDATE `workflow_runs` SET `completed_at` = ?" + run_update_where,
       {I8(3), T("r1"), T("a"), T("a")}},
      {"transition with a completion time",
       [](SqlDialect d) {
         // The permitted starting states are part of the WHERE clause, so the check and the change
         // happen in one statement and a run that has moved on meanwhile is not touched. SQLite
         // gets one placeholder per state, eight binds here, while PostgreSQL gets the states as
         // one array, seven binds. The missing error is written as NULL and so clears an earlier
         // one.
         return *update_workflow_run_transition(d, "r1", {WorkflowState::Pending, WorkflowState::Running},
                                                WorkflowState::Cancelled, std::nullopt, 4, kNone);
       },
       "UPDATE `workflow_runs` SET `state` = ?, `error` = ?, `completed_at` = ? WHERE (((`workflow_runs`.`id` = ?) "
       "AND " +
           kNs + ") AND (`workflow_runs`.`state` IN (?, ?)))",
       {T("cancelled"), null_text, I8(4), T("r1"), null_text, null_text, T("pending"), T("running")},
       "UPDATE `workflow_runs` SET `state` = ?, `error` = ?, `completed_at` = ? WHERE (((`workflow_runs`.`id` = ?) "
       "AND " +
           kNs + ") AND (`workflow_runs`.`state` = ANY(?)))",
       std::vector<sql::Bind>{T("cancelled"), null_text, I8(4), T("r1"), null_text, null_text,
                              Texts({"pending", "running"})}},
      {"transition keeping completed_at",
       [](SqlDialect d) {
         // Without a completion time the column drops out of the SET list and the stored value
         // stays, unlike the error, which is set in either case. A single state still uses IN (?)
         // or ANY(?), so there is no separate form for one element.
         return *update_workflow_run_transition(d, "r1", {WorkflowState::Running}, WorkflowState::Failed,
                                                std::string("boom"), std::nullopt, kA);
       },
       "UPDATE `workflow_runs` SET `state` = ?, `error` = ? WHERE (((`workflow_runs`.`id` = ?) AND " + kNs +
           ") AND (`workflow_runs`.`state` IN (?)))",
       {T("failed"), T("boom"), T("r1"), T("a"), T("a"), T("running")},
       "UPDATE `workflow_runs` SET `state` = ?, `error` = ? WHERE (((`workflow_runs`.`id` = ?) AND " + kNs +
           ") AND (`workflow_runs`.`state` = ANY(?)))",
       std::vector<sql::Bind>{T("failed"), T("boom"), T("r1"), T("a"), T("a"), Texts({"running"})}},
      {"definition by name and version",
       [](SqlDialect d) { return select_workflow_definition_by_version(d, "w", 2); },
       "SELECT " + kDefCols +
           " FROM `workflow_definitions` WHERE ((`workflow_definitions`.`name` = ?) AND "
           "(`workflow_definitions`.`version` = ?))",
       {T("w"), I4(2)}},
      {"newest version of a name",
       [](SqlDialect d) { return select_latest_workflow_definition(d, "w"); },
       "SELECT " + kDefCols +
           " FROM `workflow_definitions` WHERE (`workflow_definitions`.`name` = ?) ORDER BY "
           "`workflow_definitions`.`version` DESC LIMIT 1",
       {T("w")}},
      {"definition by id",
       [](SqlDialect d) { return select_workflow_definition(d, "d1"); },
       "SELECT " + kDefCols + " FROM `workflow_definitions` WHERE (`workflow_definitions`.`id` = ?)",
       {T("d1")}},
      {"insert a definition",
       [&](SqlDialect d) { return insert_workflow_definition(d, def, R"({"a":{}})"); },
       "INSERT INTO `workflow_definitions` (`id`, `name`, `version`, `dag_data`, `step_metadata`, `created_at`) "
       "VALUES (?, ?, ?, ?, ?, ?)",
       {T("d1"), T("w"), I4(2), Blob({1, 2}), T(R"({"a":{}})"), I8(9)}},
  });
}

// The marking updates write their status as a literal in the text; only the general status update
// and the insert bind it. Completing without a hash still sets result_hash, to NULL, so an earlier
// hash does not survive. Setting the fan-out count also moves the node to running in the same
// statement.
TEST(WorkflowStatementsGolden, Nodes) {
  WorkflowNode node;
  node.id = "n1";
  node.run_id = "r1";
  node.node_name = "a";
  node.job_id = "j";
  // A status of two words shows that the stored text with its underscore is bound and not the name
  // of the enum member.
  node.status = NodeStatus::WaitingApproval;
  node.fan_out_count = 3;
  // Set while compensation_started_at stays empty, so the twelfth value is NULL and the thirteenth
  // is 8. Swapping the two neighbouring columns would show up in the binds.
  node.compensation_completed_at = 8;
  // Ordinary node updates carry no condition on the current status, so they also overwrite a
  // settled one. Callers that must not do this need the guarded form below.
  const std::string update_where = " WHERE " + kNodeKey;
  // The fan-out parent is settled only while its status is still open. Once one call has made it
  // completed or failed, a second matches no row, so a late failure cannot replace a completion.
  const std::string settle_where = " WHERE (" + kNodeKey + " AND " + kUnsettled + ")";
  // The prefix case compares the first characters for equality: for "a[" SQLite takes the first
  // two characters of the name and needs the prefix twice, while starts_with in PostgreSQL needs
  // it once. LIKE would treat % and _ in a node name as wildcards, which this comparison does not.
  check_all({
      {"one node",
       [](SqlDialect d) { return select_workflow_node(d, "r1", "a"); },
       "SELECT " + kNodeCols + " FROM `workflow_nodes`" + update_where,
       {T("r1"), T("a")}},
      {"a run's nodes",
       [](SqlDialect d) { return select_workflow_nodes(d, "r1"); },
       "SELECT " + kNodeCols + " FROM `workflow_nodes` WHERE (`workflow_nodes`.`run_id` = ?)",
       {T("r1")}},
      {"nodes by exact prefix",
       [](SqlDialect d) { return select_workflow_nodes_by_prefix(d, "r1", "a["); },
       "SELECT " + kNodeCols +
           " FROM `workflow_nodes` WHERE ((`workflow_nodes`.`run_id` = ?) AND (substr(`workflow_nodes`.`node_name`, "
           "1, length(?)) = ?))",
       {T("r1"), T("a["), T("a[")},
       "SELECT " + kNodeCols +
           " FROM `workflow_nodes` WHERE ((`workflow_nodes`.`run_id` = ?) AND "
           "starts_with(`workflow_nodes`.`node_name`, ?))",
       std::vector<sql::Bind>{T("r1"), T("a[")}},
      {"insert a node: fourteen values, absent ones NULL",
       [&](SqlDialect d) { return insert_workflow_node(d, node); },
       "INSERT INTO `workflow_nodes` (`id`, `run_id`, `node_name`, `job_id`, `status`, `result_hash`, "
       "`fan_out_count`, `started_at`, `completed_at`, `error`, `compensation_job_id`, `compensation_started_at`, "
       "`compensation_completed_at`, `compensation_error`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {T("n1"), T("r1"), T("a"), T("j"), T("waiting_approval"), Null(BindType::Text), I4(3), Null(BindType::Int8),
        Null(BindType::Int8), Null(BindType::Text), Null(BindType::Text), Null(BindType::Int8), I8(8),
        Null(BindType::Text)}},
      {"job id",
       [](SqlDialect d) { return *update_workflow_node_job_id(d, "r1", "a", "j2"); },
       "UPDATE `workflow_nodes` SET `job_id` = ?" + update_where,
       {T("j2"), T("r1"), T("a")}},
      {"status",
       [](SqlDialect d) { return *update_workflow_node_status(d, "r1", "a", NodeStatus::Skipped); },
       "UPDATE `workflow_nodes` SET `status` = ?" + update_where,
       {T("skipped"), T("r1"), T("a")}},
      {"running",
       [](SqlDialect d) { return *update_workflow_node_running(d, "r1", "a", 3); },
       "UPDATE `workflow_nodes` SET `status` = 'running', `started_at` = ?" + update_where,
       {I8(3), T("r1"), T("a")}},
      {"completed without a hash",
       [](SqlDialect d) { return *update_workflow_node_completed(d, "r1", "a", 4, std::nullopt); },
       "UPDATE `workflow_nodes` SET `status` = 'completed', `completed_at` = ?, `result_hash` = ?" + update_where,
       {I8(4), Null(BindType::Text), T("r1"), T("a")}},
      {"failed",
       [](SqlDialect d) { return *update_workflow_node_failed(d, "r1", "a", "E"); },
       "UPDATE `workflow_nodes` SET `status` = 'failed', `error` = ?" + update_where,
       {T("E"), T("r1"), T("a")}},
      {"fan-out count",
       [](SqlDialect d) { return *update_workflow_node_fan_out_count(d, "r1", "a", 12); },
       "UPDATE `workflow_nodes` SET `fan_out_count` = ?, `status` = 'running'" + update_where,
       {I4(12), T("r1"), T("a")}},
      {"compensating",
       [](SqlDialect d) { return *update_workflow_node_compensating(d, "r1", "a", "cj", 5); },
       "UPDATE `workflow_nodes` SET `status` = 'compensating', `compensation_job_id` = ?, "
       "`compensation_started_at` = ?" +
           update_where,
       {T("cj"), I8(5), T("r1"), T("a")}},
      {"compensated",
       [](SqlDialect d) { return *update_workflow_node_compensated(d, "r1", "a", 6); },
       "UPDATE `workflow_nodes` SET `status` = 'compensated', `compensation_completed_at` = ?" + update_where,
       {I8(6), T("r1"), T("a")}},
      {"compensation failed: the time before the error",
       [](SqlDialect d) { return *update_workflow_node_compensation_failed(d, "r1", "a", "E", 3); },
       "UPDATE `workflow_nodes` SET `status` = 'compensation_failed', `compensation_completed_at` = ?, "
       "`compensation_error` = ?" +
           update_where,
       {I8(3), T("E"), T("r1"), T("a")}},
      {"fan-out parent completed",
       [](SqlDialect d) { return *update_fan_out_parent_completed(d, "r1", "a", 7); },
       "UPDATE `workflow_nodes` SET `status` = 'completed', `completed_at` = ?" + settle_where,
       {I8(7), T("r1"), T("a")}},
      {"fan-out parent failed",
       [](SqlDialect d) { return *update_fan_out_parent_failed(d, "r1", "a", "E"); },
       "UPDATE `workflow_nodes` SET `status` = 'failed', `error` = ?" + settle_where,
       {T("E"), T("r1"), T("a")}},
  });
}

}  // namespace
}  // namespace tarvok::workflow

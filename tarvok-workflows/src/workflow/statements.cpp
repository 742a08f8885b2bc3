#include "workflow/statements.hpp"

#include <limits>

#include "workflow/tables.hpp"

namespace tarvok::workflow {

using sql::Insert;
using sql::InsertRow;
using sql::Rendered;
using sql::Select;
using sql::Sql;
using sql::Update;
namespace t = tables;
namespace n = tables::nodes;
namespace defs = tables::definitions;

namespace {

Sql ns_filter(sql::Column column, const Namespace& ns) {
  return sql::or_(sql::is_null(Sql::lit("CAST(") + sql::text(ns) + " AS TEXT)"), sql::eq(column, sql::text(ns)));
}

Sql run_list(const t::RunColumns& cols) {
  return sql::columns(cols.all());
}

Sql node_key(std::string_view run_id, std::string_view node_name) {
  return sql::and_(sql::eq(n::run_id, sql::text(run_id)), sql::eq(n::node_name, sql::text(node_name)));
}

Select node_select() {
  return std::move(Select(n::table).columns(sql::columns(n::all)));
}

Select definition_select() {
  return std::move(Select(defs::table).columns(sql::columns(defs::all)));
}

// The listings: the plain run table, or the runs joined to their definitions (aliases r and d)
// when a definition name is given, with the name and state conditions first.
struct RunListing {
  Select select;
  const t::RunColumns& cols;
};

RunListing run_listing(const std::optional<std::string>& definition_name, std::optional<WorkflowState> state,
                       const Namespace& ns) {
  if (definition_name) {
    Select s(t::runs_table);
    s.columns(run_list(t::r))
        .from(Sql::ident(t::runs_table) + " " + Sql::ident("r") + " JOIN " + Sql::ident(defs::table) + " " +
              Sql::ident("d") + " ON " + sql::eq(t::r.definition_id, t::d_id))
        .where(sql::eq(t::d_name, sql::text(*definition_name)));
    if (state) s.where(sql::eq(t::r.state, sql::text(workflow_state_text(*state))));
    s.where(ns_filter(t::r.namespace_, ns));
    return {std::move(s), t::r};
  }
  Select s(t::runs_table);
  s.columns(run_list(t::runs));
  if (state) s.where(sql::eq(t::runs.state, sql::text(workflow_state_text(*state))));
  s.where(ns_filter(t::runs.namespace_, ns));
  return {std::move(s), t::runs};
}

// Statuses a fan-out parent is settled in; the settling never overwrites them.
Sql unsettled_status() {
  return Sql::lit("(") + Sql(n::status) +
         " NOT IN ('completed', 'failed', 'skipped', 'cache_hit', 'compensated', 'compensation_failed'))";
}

}  // namespace

// ---- Runs and definitions ----------------------------------------------------------------------

Rendered count_owned_workflow_runs(SqlDialect d, std::string_view run_id, std::string_view namespace_name) {
  return Select(t::runs_table)
      .columns(sql::count_star() + " AS " + Sql::ident("n"))
      .where(sql::eq(t::runs.id, sql::text(run_id)))
      .where(sql::eq(t::runs.namespace_, sql::text(namespace_name)))
      .render(d);
}

Rendered select_workflow_run(SqlDialect d, std::string_view run_id, const Namespace& ns) {
  return Select(t::runs_table)
      .columns(run_list(t::runs))
      .where(sql::eq(t::runs.id, sql::text(run_id)))
      .where(ns_filter(t::runs.namespace_, ns))
      .render(d);
}

Rendered select_child_workflow_runs(SqlDialect d, std::string_view parent_run_id, const Namespace& ns) {
  return Select(t::runs_table)
      .columns(run_list(t::runs))
      .where(sql::eq(t::runs.parent_run_id, sql::text(parent_run_id)))
      .where(ns_filter(t::runs.namespace_, ns))
      .render(d);
}

Rendered select_workflow_runs_page(SqlDialect d, const std::optional<std::string>& definition_name,
                                   std::optional<WorkflowState> state, const Namespace& ns, std::int64_t limit,
                                   std::int64_t offset) {
  RunListing l = run_listing(definition_name, state, ns);
  return l.select.order_by(sql::desc(l.cols.created_at)).limit(limit).offset(offset).render(d);
}

Rendered select_workflow_runs_after(SqlDialect d, const std::optional<std::string>& definition_name,
                                    std::optional<WorkflowState> state, const Namespace& ns, std::int64_t limit,
                                    const std::optional<RunCursor>& cursor) {
  const std::int64_t at = cursor ? cursor->created_at : std::numeric_limits<std::int64_t>::max();
  const std::string_view id = cursor ? std::string_view(cursor->id) : std::string_view();
  RunListing l = run_listing(definition_name, state, ns);
  return l.select
      .where(sql::or_(sql::lt(l.cols.created_at, sql::int8(at)),
                      sql::and_(sql::eq(l.cols.created_at, sql::int8(at)), sql::lt(l.cols.id, sql::text(id)))))
      .order_by(sql::list({sql::desc(l.cols.created_at), sql::desc(l.cols.id)}))
      .limit(limit)
      .render(d);
}

Rendered insert_workflow_run(SqlDialect d, const WorkflowRun& run, const Namespace& ns) {
  const t::RunColumns& c = t::runs;
  InsertRow row;
  row.value(c.id, sql::text(run.id))
      .value(c.definition_id, sql::text(run.definition_id))
      .value(c.params, sql::text(run.params))
      .value(c.state, sql::text(workflow_state_text(run.state)))
      .value(c.started_at, sql::int8(run.started_at))
      .value(c.completed_at, sql::int8(run.completed_at))
      .value(c.error, sql::text(run.error))
      .value(c.parent_run_id, sql::text(run.parent_run_id))
      .value(c.parent_node_name, sql::text(run.parent_node_name))
      .value(c.created_at, sql::int8(run.created_at))
      .value(c.namespace_, sql::text(ns))
      .value(c.traceparent, sql::text(run.traceparent))
      .value(c.tracestate, sql::text(run.tracestate));
  return Insert(t::runs_table, std::move(row)).render(d);
}

Result<Rendered> update_workflow_run_state(SqlDialect d, std::string_view run_id, WorkflowState state,
                                           const std::optional<std::string>& error, const Namespace& ns) {
  return Update(t::runs_table)
      .set(t::runs.state, sql::text(workflow_state_text(state)))
      .set(t::runs.error, sql::text(error))
      .where(sql::eq(t::runs.id, sql::text(run_id)))
      .where(ns_filter(t::runs.namespace_, ns))
      .render(d);
}

Result<Rendered> update_workflow_run_completed_at(SqlDialect d, std::string_view run_id, std::int64_t completed_at,
                                                  const Namespace& ns) {
  return Update(t::runs_table)
      .set(t::runs.completed_at, sql::int8(completed_at))
      .where(sql::eq(t::runs.id, sql::text(run_id)))
      .where(ns_filter(t::runs.namespace_, ns))
      .render(d);
}

Result<Rendered> update_workflow_run_transition(SqlDialect d, std::string_view run_id,
                                                const std::vector<WorkflowState>& allowed, WorkflowState state,
                                                const std::optional<std::string>& error,
                                                std::optional<std::int64_t> completed_at, const Namespace& ns) {
  std::vector<std::string> allowed_texts;
  allowed_texts.reserve(allowed.size());
  for (WorkflowState s : allowed) allowed_texts.emplace_back(workflow_state_text(s));
  return Update(t::runs_table)
      .set(t::runs.state, sql::text(workflow_state_text(state)))
      .set(t::runs.error, sql::text(error))
      .set(t::runs.completed_at, sql::opt_int8(completed_at))
      .where(sql::eq(t::runs.id, sql::text(run_id)))
      .where(ns_filter(t::runs.namespace_, ns))
      .where(sql::in_texts(t::runs.state, std::move(allowed_texts)))
      .render(d);
}

Rendered select_workflow_definition_by_version(SqlDialect d, std::string_view name, std::int32_t version) {
  return definition_select()
      .where(sql::eq(defs::name, sql::text(name)))
      .where(sql::eq(defs::version, sql::int4(version)))
      .render(d);
}

Rendered select_latest_workflow_definition(SqlDialect d, std::string_view name) {
  return definition_select()
      .where(sql::eq(defs::name, sql::text(name)))
      .order_by(sql::desc(defs::version) + " LIMIT 1")
      .render(d);
}

Rendered select_workflow_definition(SqlDialect d, std::string_view definition_id) {
  return definition_select().where(sql::eq(defs::id, sql::text(definition_id))).render(d);
}

Rendered insert_workflow_definition(SqlDialect d, const WorkflowDefinition& definition,
                                    std::string_view step_metadata_json) {
  InsertRow row;
  row.value(defs::id, sql::text(definition.id))
      .value(defs::name, sql::text(definition.name))
      .value(defs::version, sql::int4(definition.version))
      .value(defs::dag_data, sql::bytes(definition.dag_data))
      .value(defs::step_metadata, sql::text(step_metadata_json))
      .value(defs::created_at, sql::int8(definition.created_at));
  return Insert(defs::table, std::move(row)).render(d);
}

// ---- Nodes -------------------------------------------------------------------------------------

Rendered select_workflow_node(SqlDialect d, std::string_view run_id, std::string_view node_name) {
  return node_select().where(node_key(run_id, node_name)).render(d);
}

Rendered select_workflow_nodes(SqlDialect d, std::string_view run_id) {
  return node_select().where(sql::eq(n::run_id, sql::text(run_id))).render(d);
}

Rendered select_workflow_nodes_by_prefix(SqlDialect d, std::string_view run_id, std::string_view prefix) {
  // A LIKE pattern would read '%', '_' and '\' in node names as wildcards and fold ASCII case on
  // SQLite; these compare the bytes themselves.
  Sql starts = d == SqlDialect::Postgres
                   ? Sql::lit("starts_with(") + Sql(n::node_name) + ", " + sql::text(prefix) + ")"
                   : sql::eq(Sql::lit("substr(") + Sql(n::node_name) + ", 1, length(" + sql::text(prefix) + "))",
                             sql::text(prefix));
  return node_select().where(sql::eq(n::run_id, sql::text(run_id))).where(std::move(starts)).render(d);
}

Rendered insert_workflow_node(SqlDialect d, const WorkflowNode& node) {
  InsertRow row;
  row.value(n::id, sql::text(node.id))
      .value(n::run_id, sql::text(node.run_id))
      .value(n::node_name, sql::text(node.node_name))
      .value(n::job_id, sql::text(node.job_id))
      .value(n::status, sql::text(node_status_text(node.status)))
      .value(n::result_hash, sql::text(node.result_hash))
      .value(n::fan_out_count, sql::int4(node.fan_out_count))
      .value(n::started_at, sql::int8(node.started_at))
      .value(n::completed_at, sql::int8(node.completed_at))
      .value(n::error, sql::text(node.error))
      .value(n::compensation_job_id, sql::text(node.compensation_job_id))
      .value(n::compensation_started_at, sql::int8(node.compensation_started_at))
      .value(n::compensation_completed_at, sql::int8(node.compensation_completed_at))
      .value(n::compensation_error, sql::text(node.compensation_error));
  return Insert(n::table, std::move(row)).render(d);
}

Result<Rendered> update_workflow_node_job_id(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                             std::string_view job_id) {
  return Update(n::table).set(n::job_id, sql::text(job_id)).where(node_key(run_id, node_name)).render(d);
}

Result<Rendered> update_workflow_node_status(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                             NodeStatus status) {
  return Update(n::table)
      .set(n::status, sql::text(node_status_text(status)))
      .where(node_key(run_id, node_name))
      .render(d);
}

Result<Rendered> update_workflow_node_running(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                              std::int64_t started_at) {
  return Update(n::table)
      .set(n::status, Sql::lit("'running'"))
      .set(n::started_at, sql::int8(started_at))
      .where(node_key(run_id, node_name))
      .render(d);
}

Result<Rendered> update_workflow_node_completed(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                std::int64_t completed_at,
                                                const std::optional<std::string>& result_hash) {
  return Update(n::table)
      .set(n::status, Sql::lit("'completed'"))
      .set(n::completed_at, sql::int8(completed_at))
      .set(n::result_hash, sql::text(result_hash))
      .where(node_key(run_id, node_name))
      .render(d);
}

Result<Rendered> update_workflow_node_failed(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                             std::string_view error) {
  return Update(n::table)
      .set(n::status, Sql::lit("'failed'"))
      .set(n::error, sql::text(error))
      .where(node_key(run_id, node_name))
      .render(d);
}

Result<Rendered> update_workflow_node_fan_out_count(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                    std::int32_t count) {
  return Update(n::table)
      .set(n::fan_out_count, sql::int4(count))
      .set(n::status, Sql::lit("'running'"))
      .where(node_key(run_id, node_name))
      .render(d);
}

Result<Rendered> update_workflow_node_compensating(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                   std::string_view compensation_job_id, std::int64_t started_at) {
  return Update(n::table)
      .set(n::status, Sql::lit("'compensating'"))
      .set(n::compensation_job_id, sql::text(compensation_job_id))
      .set(n::compensation_started_at, sql::int8(started_at))
      .where(node_key(run_id, node_name))
      .render(d);
}

Result<Rendered> update_workflow_node_compensated(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                  std::int64_t completed_at) {
  return Update(n::table)
      .set(n::status, Sql::lit("'compensated'"))
      .set(n::compensation_completed_at, sql::int8(completed_at))
      .where(node_key(run_id, node_name))
      .render(d);
}

Result<Rendered> update_workflow_node_compensation_failed(SqlDialect d, std::string_view run_id,
                                                          std::string_view node_name, std::string_view error,
                                                          std::int64_t completed_at) {
  return Update(n::table)
      .set(n::status, Sql::lit("'compensation_failed'"))
      .set(n::compensation_completed_at, sql::int8(completed_at))
      .set(n::compensation_error, sql::text(error))
      .where(node_key(run_id, node_name))
      .render(d);
}

Result<Rendered> update_fan_out_parent_completed(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                                 std::int64_t completed_at) {
  return Update(n::table)
      .set(n::status, Sql::lit("'completed'"))
      .set(n::completed_at, sql::int8(completed_at))
      .where(node_key(run_id, node_name))
      .where(unsettled_status())
      .render(d);
}

Result<Rendered> update_fan_out_parent_failed(SqlDialect d, std::string_view run_id, std::string_view node_name,
                                              std::string_view error) {
  return Update(n::table)
      .set(n::status, Sql::lit("'failed'"))
      .set(n::error, sql::text(error))
      .where(node_key(run_id, node_name))
      .where(unsettled_status())
      .render(d);
}

}  // namespace tarvok::workflow

/*
 * Carries out the reads and writes of workflow definitions, runs and nodes on SQL, and routes the
 * backend-neutral operations at the end to the SQL or Redis code by the variant the store holds.
 * An SQL operation checks out a connection, lets a builder render the statement for that
 * connection's dialect, runs it and turns any rows into records. Run statements carry the
 * namespace themselves; node statements do not, so node operations first ask
 * sql_check_run_namespace. That check gives its connection back before the next is taken, so no
 * SQL operation holds two at once. An error at any step ends the call there.
 */
#include "workflow/store.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "util/overloaded.hpp"
#include "workflow/rows.hpp"
#include "workflow/schema.hpp"

namespace tarvok::workflow {

namespace {

// The error text stored on a failed fan-out parent when sql_finalize_fan_out_parent is called
// without one.
constexpr std::string_view kStoreFanOutChildFailed = "fan-out child failed";

// The id is copied into the error, which may outlive the caller's view. Only the node inserts
// report a missing run this way; the node updates report the node instead.
CoreError store_run_not_found(std::string_view run_id) {
  return workflow_error_into_core(WorkflowError{workflow_error::RunNotFound{std::string(run_id)}});
}

// The parameters come run first, as elsewhere here, but NodeNotFound takes the node name first.
// Both are texts, so a swap would compile and show only in the message.
CoreError store_node_not_found(std::string_view run_id, std::string_view node_name) {
  return workflow_error_into_core(
      WorkflowError{workflow_error::NodeNotFound{std::string(node_name), std::string(run_id)}});
}

// One statement on a connection of its own: the rows it returns.
template <class Build>
Result<SqlRows> query_once(const SqlWorkflowStore& store, Build&& build) {
  // The connection comes before the statement because its dialect decides how `build` renders it.
  // Being a local, it is given back when this function returns, so callers read the rows without
  // holding a connection.
  SqlConnection conn = TRY(store.checkout());
  return conn.query(build(conn.dialect()));
}

// One write on a connection of its own: the rows it changed. `build` may return a Rendered or a
// Result<Rendered>.
template <class Build>
Result<std::int64_t> execute_once(const SqlWorkflowStore& store, Build&& build) {
  SqlConnection conn = TRY(store.checkout());
  // A plain Rendered converts to a success here, so one path serves builders that can fail and
  // builders that cannot. A rendering error returns before anything is executed.
  Result<sql::Rendered> statement = build(conn.dialect());
  if (!statement) return std::unexpected(std::move(statement).error());
  return conn.execute(*statement);
}

template <class T>
std::optional<T> first_of(std::vector<T> records) {
  // No record is an absence, not an error: the caller's Result is then a success holding none. The
  // vector is taken by value so that its front can be moved out instead of copied.
  if (records.empty()) return std::nullopt;
  return std::move(records.front());
}

// The shape of every single-node update: the namespace check, the statement, the not-found rule.
template <class Build>
Result<void> update_node(const SqlWorkflowStore& store, std::string_view run_id, std::string_view node_name,
                         Build&& build) {
  // The check must come first: the update is given no namespace and would change a foreign run's
  // node. The error is the same as for a missing node, so it does not reveal that the run exists
  // elsewhere.
  if (TRY(sql_check_run_namespace(store, run_id))) return std::unexpected(store_node_not_found(run_id, node_name));
  const std::int64_t changed = TRY(execute_once(store, std::forward<Build>(build)));
  // On a store without a namespace the check above lets every run id through, so this count is
  // what finds an absent run or node.
  return require_node_updated(changed, run_id, node_name);
}

// The SQL store of a variant, or none for Redis.
const SqlWorkflowStore* sql_of(const WorkflowStore& store) {
  // The pointer leads into `store` and holds only while that variant lives and keeps its
  // alternative. Each alternative needs a handler, so a backend added to WorkflowStore does not
  // compile here until it has one.
  return std::visit(Overloaded{[](const SqliteWorkflowStore& s) -> const SqlWorkflowStore* { return &s.sql; },
                               [](const PgWorkflowStore& s) -> const SqlWorkflowStore* { return &s.sql; },
                               [](const RedisWorkflowStore&) -> const SqlWorkflowStore* { return nullptr; }},
                    store);
}

// `sql` or `redis` with the store of the variant and `args`.
template <class SqlOp, class RedisOp, class... Args>
auto on_store(const WorkflowStore& store, SqlOp sql, RedisOp redis, const Args&... args) {
  // Redis is tested first, so sql_of cannot give null where it is dereferenced below. Both
  // operations must return the same type, since `auto` is deduced from both returns, and must
  // accept the same arguments in the same order after the store.
  if (const auto* r = std::get_if<RedisWorkflowStore>(&store)) return redis(*r, args...);
  return sql(*sql_of(store), args...);
}

}  // namespace

SqlWorkflowStore sql_workflow_store(const Storage& storage, Namespace namespace_name) {
  // The lambda owns its copy of the storage, so the store stays usable after the caller's
  // `storage` is gone.
  return SqlWorkflowStore{[storage = clone_storage(storage)] { return storage.checkout_sql_connection(); },
                          std::move(namespace_name)};
}

Result<WorkflowStore> open_workflow_store(const Storage& storage, Namespace namespace_name, bool migrate) {
  const std::optional<SqlDialect> dialect = storage.sql_dialect();
  // A storage without an SQL dialect gets the Redis store, and `migrate` has no effect on it. The
  // namespace is moved here and again below, but this branch returns, so only one of the moves
  // runs.
  if (!dialect) return WorkflowStore{redis_workflow_store(storage, std::move(namespace_name))};
  SqlWorkflowStore sql = sql_workflow_store(storage, std::move(namespace_name));
  // Must run before `sql` is moved into the variant. If it fails, the caller gets the error and no
  // store.
  if (migrate) TRY(sql_migrate_workflow_schema(sql));
  switch (*dialect) {
    case SqlDialect::Sqlite:
      return WorkflowStore{SqliteWorkflowStore{std::move(sql)}};
    case SqlDialect::Postgres:
      return WorkflowStore{PgWorkflowStore{std::move(sql)}};
  }
  // A dialect that matches neither case is held as the SQLite alternative.
  return WorkflowStore{SqliteWorkflowStore{std::move(sql)}};
}

// ---- Schema ------------------------------------------------------------------------------------

Result<std::vector<std::string>> sql_applied_workflow_migrations(const SqlWorkflowStore& store) {
  SqlConnection conn = TRY(store.checkout());
  return conn.run_migrations(kWorkflowLedger, workflow_migrations());
}

// Drops the names of the applied migrations and passes on only the error, for callers such as
// open_workflow_store that need a current schema but not the list of changes.
Result<void> sql_migrate_workflow_schema(const SqlWorkflowStore& store) {
  TRY(sql_applied_workflow_migrations(store));
  return {};
}

Result<std::vector<std::string>> applied_workflow_migrations(const WorkflowStore& store) {
  const SqlWorkflowStore* sql = sql_of(store);
  // A success with an empty list, the same answer an SQL store gives when its schema is already
  // current.
  if (sql == nullptr) return std::vector<std::string>();
  return sql_applied_workflow_migrations(*sql);
}

// ---- Shared routines ---------------------------------------------------------------------------

Result<bool> sql_check_run_namespace(const SqlWorkflowStore& store, std::string_view run_id) {
  // False here says only that no namespace bars the run, not that the run exists. Callers on such
  // a store learn of an absent run, if at all, from their own statement.
  if (!store.namespace_) return false;
  // Counts the runs with this id in this namespace. For a store of namespace "a", a run stored
  // under "b" counts 0 and gives true (foreign), while one stored under "a" counts at least 1 and
  // gives false.
  SqlRows rows =
      TRY(query_once(store, [&](SqlDialect d) { return count_owned_workflow_runs(d, run_id, *store.namespace_); }));
  // A missing count row is treated like a count of 0, so the run is taken as foreign and the
  // caller writes nothing.
  if (rows.rows.empty()) return true;
  return TRY(SqlRowReader(rows, 0).int8("n")) == 0;
}

// Only a count of 0 is an error. SQLite and PostgreSQL count a matched row even when its values
// stay the same, so writing the status a node already has still succeeds.
Result<void> require_node_updated(std::int64_t changed, std::string_view run_id, std::string_view node_name) {
  if (changed == 0) return std::unexpected(store_node_not_found(run_id, node_name));
  return {};
}

// ---- Definitions and runs ----------------------------------------------------------------------

Result<void> sql_insert_workflow_definition(const SqlWorkflowStore& store, const WorkflowDefinition& definition) {
  // Encoded once, before a connection is taken, so none is held during the work. A definition
  // without steps stores "{}".
  const std::string metadata = encode_step_metadata_map_json(definition.step_metadata);
  // The dialect as first argument selects the statement builder; the operation on a WorkflowStore
  // further down shares its name.
  TRY(execute_once(store, [&](SqlDialect d) -> Result<sql::Rendered> {
    return insert_workflow_definition(d, definition, metadata);
  }));
  return {};
}

Result<std::optional<WorkflowDefinition>> sql_find_workflow_definition(const SqlWorkflowStore& store,
                                                                       std::string_view name,
                                                                       std::optional<std::int32_t> version) {
  // The version is tested for presence, not value: version 0 asks for exactly version 0, not for
  // the latest.
  SqlRows rows = TRY(query_once(store, [&](SqlDialect d) {
    return version ? select_workflow_definition_by_version(d, name, *version)
                   : select_latest_workflow_definition(d, name);
  }));
  return first_of(TRY(workflow_definitions_from_rows(rows)));
}

Result<std::optional<WorkflowDefinition>> sql_get_workflow_definition(const SqlWorkflowStore& store,
                                                                      std::string_view definition_id) {
  SqlRows rows = TRY(query_once(store, [&](SqlDialect d) { return select_workflow_definition(d, definition_id); }));
  return first_of(TRY(workflow_definitions_from_rows(rows)));
}

Result<void> sql_insert_workflow_run(const SqlWorkflowStore& store, const WorkflowRun& run) {
  // A run without a parent skips the check. On a store without a namespace the check is false for
  // every id, so a parent id that matches no run is not refused here.
  if (run.parent_run_id && TRY(sql_check_run_namespace(store, *run.parent_run_id))) {
    return std::unexpected(
        core_error::StepUnavailable{fmt::format("parent workflow run not found: {}", *run.parent_run_id)});
  }
  // The namespace comes from the store and not from the record, so a caller cannot file a run
  // under a namespace other than the store's.
  TRY(execute_once(
      store, [&](SqlDialect d) -> Result<sql::Rendered> { return insert_workflow_run(d, run, store.namespace_); }));
  return {};
}

Result<std::optional<WorkflowRun>> sql_get_workflow_run(const SqlWorkflowStore& store, std::string_view run_id) {
  // The namespace is part of the statement, so no separate check is needed: a run of another
  // namespace yields no row and reads as absent.
  SqlRows rows = TRY(query_once(store, [&](SqlDialect d) { return select_workflow_run(d, run_id, store.namespace_); }));
  return first_of(TRY(workflow_runs_from_rows(rows)));
}

Result<std::vector<WorkflowRun>> sql_list_workflow_runs(const SqlWorkflowStore& store,
                                                        const std::optional<std::string>& definition_name,
                                                        std::optional<WorkflowState> state, std::int64_t limit,
                                                        std::int64_t offset) {
  // Offsets shift when runs are added between pages. With limit 2 over runs D, C, B, A, offset 0
  // gives D and C; if E is then inserted, offset 2 gives C again and then B.
  // sql_list_workflow_runs_after does not have this shift.
  SqlRows rows = TRY(query_once(store, [&](SqlDialect d) {
    return select_workflow_runs_page(d, definition_name, state, store.namespace_, limit, offset);
  }));
  return workflow_runs_from_rows(rows);
}

Result<std::vector<WorkflowRun>> sql_list_workflow_runs_after(const SqlWorkflowStore& store,
                                                              const std::optional<std::string>& definition_name,
                                                              std::optional<WorkflowState> state, std::int64_t limit,
                                                              const std::optional<RunCursor>& cursor) {
  // The next page starts from the position of the last run already read. After D and C, a cursor
  // at C gives B and A even if a newer E was inserted meanwhile, because E sorts before the
  // cursor.
  SqlRows rows = TRY(query_once(store, [&](SqlDialect d) {
    return select_workflow_runs_after(d, definition_name, state, store.namespace_, limit, cursor);
  }));
  return workflow_runs_from_rows(rows);
}

Result<std::vector<WorkflowRun>> sql_list_child_workflow_runs(const SqlWorkflowStore& store,
                                                              std::string_view parent_run_id) {
  // The parent is not looked up on its own: an unknown parent and one without children both give
  // an empty list, not an error.
  SqlRows rows = TRY(
      query_once(store, [&](SqlDialect d) { return select_child_workflow_runs(d, parent_run_id, store.namespace_); }));
  return workflow_runs_from_rows(rows);
}

Result<void> sql_set_workflow_run_state(const SqlWorkflowStore& store, std::string_view run_id, WorkflowState state,
                                        const std::optional<std::string>& error) {
  // No set of allowed states is passed, so the write does not depend on the state it replaces.
  // Where callers may race over one run, sql_transition_workflow_run is the conditional form.
  TRY(execute_once(store,
                   [&](SqlDialect d) { return update_workflow_run_state(d, run_id, state, error, store.namespace_); }));
  return {};
}

Result<void> sql_set_workflow_run_completed_at(const SqlWorkflowStore& store, std::string_view run_id,
                                               std::int64_t completed_at) {
  // Setting the state and then the time takes two statements, and a reader may come between them.
  // sql_transition_workflow_run can write both in one.
  TRY(execute_once(store, [&](SqlDialect d) {
    return update_workflow_run_completed_at(d, run_id, completed_at, store.namespace_);
  }));
  return {};
}

Result<bool> sql_transition_workflow_run(const SqlWorkflowStore& store, std::string_view run_id,
                                         const std::vector<WorkflowState>& allowed, WorkflowState state,
                                         const std::optional<std::string>& error,
                                         std::optional<std::int64_t> completed_at) {
  const std::int64_t changed = TRY(execute_once(store, [&](SqlDialect d) {
    return update_workflow_run_transition(d, run_id, allowed, state, error, completed_at, store.namespace_);
  }));
  // Two callers moving a run from running to completed, with only running allowed: the first
  // changes 1 row and gets true, the second no longer finds running, changes 0 and gets false. If
  // `state` is itself among `allowed`, a later caller matches again and also gets true.
  return changed > 0;
}

// ---- Nodes -------------------------------------------------------------------------------------

Result<std::optional<WorkflowNode>> sql_get_workflow_node(const SqlWorkflowStore& store, std::string_view run_id,
                                                          std::string_view node_name) {
  // The node statement takes no namespace, so this check alone hides the nodes of a foreign run.
  // The typed empty optional makes a success holding nothing, the same answer as for a node that
  // does not exist.
  if (TRY(sql_check_run_namespace(store, run_id))) return std::optional<WorkflowNode>();
  SqlRows rows = TRY(query_once(store, [&](SqlDialect d) { return select_workflow_node(d, run_id, node_name); }));
  return first_of(TRY(workflow_nodes_from_rows(rows)));
}

Result<std::vector<WorkflowNode>> sql_list_workflow_nodes(const SqlWorkflowStore& store, std::string_view run_id) {
  // The empty list stands for a foreign run as well as for a run without nodes; a caller that must
  // tell them apart has to read the run.
  if (TRY(sql_check_run_namespace(store, run_id))) return std::vector<WorkflowNode>();
  SqlRows rows = TRY(query_once(store, [&](SqlDialect d) { return select_workflow_nodes(d, run_id); }));
  return workflow_nodes_from_rows(rows);
}

Result<std::vector<WorkflowNode>> sql_list_workflow_nodes_by_prefix(const SqlWorkflowStore& store,
                                                                    std::string_view run_id, std::string_view prefix) {
  if (TRY(sql_check_run_namespace(store, run_id))) return std::vector<WorkflowNode>();
  // The prefix is plain text, not a pattern: "a_" finds "a_1" but not "ab1", although an
  // underscore is a wildcard in SQL LIKE.
  SqlRows rows =
      TRY(query_once(store, [&](SqlDialect d) { return select_workflow_nodes_by_prefix(d, run_id, prefix); }));
  return workflow_nodes_from_rows(rows);
}

Result<void> sql_insert_workflow_node(const SqlWorkflowStore& store, const WorkflowNode& node) {
  // Reports the run and not the node, since a node being inserted is not expected to exist yet. On
  // a store without a namespace this check refuses nothing.
  if (TRY(sql_check_run_namespace(store, node.run_id))) return std::unexpected(store_run_not_found(node.run_id));
  TRY(execute_once(store, [&](SqlDialect d) -> Result<sql::Rendered> { return insert_workflow_node(d, node); }));
  return {};
}

Result<void> sql_insert_workflow_nodes(const SqlWorkflowStore& store, const std::vector<WorkflowNode>& nodes) {
  // Holds views of the run ids inside `nodes`, which outlives the set, so no id is copied. It
  // limits the checks to one per run: nodes of runs r1, r1 and r2 cause two checks.
  std::set<std::string_view> checked;
  for (const WorkflowNode& node : nodes) {
    if (!checked.insert(node.run_id).second) continue;
    // One foreign run refuses the whole batch, including nodes of the store's own runs. Nothing
    // has been written at this point, so there is nothing to undo.
    if (TRY(sql_check_run_namespace(store, node.run_id))) return std::unexpected(store_run_not_found(node.run_id));
  }
  // Taken only after the loop. Each check uses a connection of its own, and holding this one
  // meanwhile would need two from the pool at once.
  SqlConnection conn = TRY(store.checkout());
  return conn.transaction([&](SqlConnection& c) -> Result<void> {
    // Each insert must go through `c`, the connection the transaction runs on; execute_once would
    // write on another connection, outside the transaction. TRY returns from the lambda, not from
    // the outer function, so the transaction receives the error and the earlier inserts do not
    // stay.
    for (const WorkflowNode& node : nodes) TRY(c.execute(insert_workflow_node(c.dialect(), node)));
    return {};
  });
}

Result<void> sql_set_workflow_node_job_id(const SqlWorkflowStore& store, std::string_view run_id,
                                          std::string_view node_name, std::string_view job_id) {
  // The lambdas given to update_node capture by reference, which holds because update_node calls
  // them before it returns and does not keep them.
  return update_node(store, run_id, node_name,
                     [&](SqlDialect d) { return update_workflow_node_job_id(d, run_id, node_name, job_id); });
}

Result<void> sql_set_workflow_node_status(const SqlWorkflowStore& store, std::string_view run_id,
                                          std::string_view node_name, NodeStatus status) {
  // The present status is not consulted, so this can also move a node back out of a settled
  // status. sql_finalize_fan_out_parent is the guarded write.
  return update_node(store, run_id, node_name,
                     [&](SqlDialect d) { return update_workflow_node_status(d, run_id, node_name, status); });
}

Result<void> sql_mark_workflow_node_running(const SqlWorkflowStore& store, std::string_view run_id,
                                            std::string_view node_name, std::int64_t started_at) {
  // The start time goes into the same statement as the change to running, so the two are written
  // together or not at all.
  return update_node(store, run_id, node_name,
                     [&](SqlDialect d) { return update_workflow_node_running(d, run_id, node_name, started_at); });
}

Result<void> sql_mark_workflow_node_completed(const SqlWorkflowStore& store, std::string_view run_id,
                                              std::string_view node_name, std::int64_t completed_at,
                                              const std::optional<std::string>& result_hash) {
  // Completing a node again without a hash erases the hash stored before.
  return update_node(store, run_id, node_name, [&](SqlDialect d) {
    return update_workflow_node_completed(d, run_id, node_name, completed_at, result_hash);
  });
}

Result<void> sql_mark_workflow_node_failed(const SqlWorkflowStore& store, std::string_view run_id,
                                           std::string_view node_name, std::string_view error) {
  // The failure statement receives the error but no time, unlike the one for a failed
  // compensation.
  return update_node(store, run_id, node_name,
                     [&](SqlDialect d) { return update_workflow_node_failed(d, run_id, node_name, error); });
}

Result<void> sql_set_workflow_node_fan_out_count(const SqlWorkflowStore& store, std::string_view run_id,
                                                 std::string_view node_name, std::int32_t count) {
  return update_node(store, run_id, node_name,
                     [&](SqlDialect d) { return update_workflow_node_fan_out_count(d, run_id, node_name, count); });
}

Result<void> sql_mark_workflow_node_compensating(const SqlWorkflowStore& store, std::string_view run_id,
                                                 std::string_view node_name, std::string_view compensation_job_id,
                                                 std::int64_t started_at) {
  // The job id and the start time of the compensation go into one statement, so no reader finds
  // one of them written without the other.
  return update_node(store, run_id, node_name, [&](SqlDialect d) {
    return update_workflow_node_compensating(d, run_id, node_name, compensation_job_id, started_at);
  });
}

Result<void> sql_mark_workflow_node_compensated(const SqlWorkflowStore& store, std::string_view run_id,
                                                std::string_view node_name, std::int64_t completed_at) {
  return update_node(store, run_id, node_name, [&](SqlDialect d) {
    return update_workflow_node_compensated(d, run_id, node_name, completed_at);
  });
}

Result<void> sql_mark_workflow_node_compensation_failed(const SqlWorkflowStore& store, std::string_view run_id,
                                                        std::string_view node_name, std::string_view error,
                                                        std::int64_t completed_at) {
  return update_node(store, run_id, node_name, [&](SqlDialect d) {
    return update_workflow_node_compensation_failed(d, run_id, node_name, error, completed_at);
  });
}

Result<bool> sql_finalize_fan_out_parent(const SqlWorkflowStore& store, std::string_view run_id,
                                         std::string_view node_name, bool all_succeeded,
                                         const std::optional<std::string>& error, std::int64_t completed_at) {
  // A foreign run answers false and not an error, which is why update_node is not used here: a
  // node left unchanged is an ordinary outcome when several callers try to settle the same parent.
  if (TRY(sql_check_run_namespace(store, run_id))) return false;
  // The guard on the status sits in the UPDATE itself. Of two callers at once, one changes 1 row
  // and gets true, the other changes 0 and gets false; reading the status first and writing
  // afterwards could let both through.
  const std::int64_t changed = TRY(execute_once(store, [&](SqlDialect d) {
    // `completed_at` reaches only the success statement and `error` only the failure one. The
    // default text replaces an absent error; an error that is present but empty is stored as it
    // is.
    return all_succeeded ? update_fan_out_parent_completed(d, run_id, node_name, completed_at)
                         : update_fan_out_parent_failed(d, run_id, node_name,
                                                        error.value_or(std::string(kStoreFanOutChildFailed)));
  }));
  return changed > 0;
}

// ---- On the store itself -----------------------------------------------------------------------

Result<void> insert_workflow_definition(const WorkflowStore& store, const WorkflowDefinition& definition) {
  // on_store deduces the types of the operations from their names, so each must stand for a single
  // function. The prefixed names do; an overloaded name such as this function's own could not be
  // passed.
  return on_store(store, sql_insert_workflow_definition, redis_insert_workflow_definition, definition);
}

Result<std::optional<WorkflowDefinition>> find_workflow_definition(const WorkflowStore& store, std::string_view name,
                                                                   std::optional<std::int32_t> version) {
  // An absent version is forwarded as an empty optional; choosing the latest is left to the
  // backend's operation.
  return on_store(store, sql_find_workflow_definition, redis_find_workflow_definition, name, version);
}

Result<std::optional<WorkflowDefinition>> get_workflow_definition(const WorkflowStore& store,
                                                                  std::string_view definition_id) {
  return on_store(store, sql_get_workflow_definition, redis_get_workflow_definition, definition_id);
}

Result<void> insert_workflow_run(const WorkflowStore& store, const WorkflowRun& run) {
  return on_store(store, sql_insert_workflow_run, redis_insert_workflow_run, run);
}

Result<std::optional<WorkflowRun>> get_workflow_run(const WorkflowStore& store, std::string_view run_id) {
  return on_store(store, sql_get_workflow_run, redis_get_workflow_run, run_id);
}

Result<std::vector<WorkflowRun>> list_workflow_runs(const WorkflowStore& store,
                                                    const std::optional<std::string>& definition_name,
                                                    std::optional<WorkflowState> state, std::int64_t limit,
                                                    std::int64_t offset) {
  return on_store(store, sql_list_workflow_runs, redis_list_workflow_runs, definition_name, state, limit, offset);
}

Result<std::vector<WorkflowRun>> list_workflow_runs_after(const WorkflowStore& store,
                                                          const std::optional<std::string>& definition_name,
                                                          std::optional<WorkflowState> state, std::int64_t limit,
                                                          const std::optional<RunCursor>& cursor) {
  return on_store(store, sql_list_workflow_runs_after, redis_list_workflow_runs_after, definition_name, state, limit,
                  cursor);
}

Result<std::vector<WorkflowRun>> list_child_workflow_runs(const WorkflowStore& store, std::string_view parent_run_id) {
  return on_store(store, sql_list_child_workflow_runs, redis_list_child_workflow_runs, parent_run_id);
}

Result<void> set_workflow_run_state(const WorkflowStore& store, std::string_view run_id, WorkflowState state,
                                    const std::optional<std::string>& error) {
  return on_store(store, sql_set_workflow_run_state, redis_set_workflow_run_state, run_id, state, error);
}

Result<void> set_workflow_run_completed_at(const WorkflowStore& store, std::string_view run_id,
                                           std::int64_t completed_at) {
  return on_store(store, sql_set_workflow_run_completed_at, redis_set_workflow_run_completed_at, run_id, completed_at);
}

Result<bool> transition_workflow_run(const WorkflowStore& store, std::string_view run_id,
                                     const std::vector<WorkflowState>& allowed, WorkflowState state,
                                     const std::optional<std::string>& error,
                                     std::optional<std::int64_t> completed_at) {
  // On SQL, false and an error mean different things: false says the run was absent, foreign or in
  // no allowed state, while an error says a connection or statement failed. Callers must look at
  // both.
  return on_store(store, sql_transition_workflow_run, redis_transition_workflow_run, run_id, allowed, state, error,
                  completed_at);
}

Result<std::optional<WorkflowNode>> get_workflow_node(const WorkflowStore& store, std::string_view run_id,
                                                      std::string_view node_name) {
  return on_store(store, sql_get_workflow_node, redis_get_workflow_node, run_id, node_name);
}

Result<std::vector<WorkflowNode>> list_workflow_nodes(const WorkflowStore& store, std::string_view run_id) {
  return on_store(store, sql_list_workflow_nodes, redis_list_workflow_nodes, run_id);
}

Result<std::vector<WorkflowNode>> list_workflow_nodes_by_prefix(const WorkflowStore& store, std::string_view run_id,
                                                                std::string_view prefix) {
  return on_store(store, sql_list_workflow_nodes_by_prefix, redis_list_workflow_nodes_by_prefix, run_id, prefix);
}

Result<void> insert_workflow_node(const WorkflowStore& store, const WorkflowNode& node) {
  return on_store(store, sql_insert_workflow_node, redis_insert_workflow_node, node);
}

Result<void> insert_workflow_nodes(const WorkflowStore& store, const std::vector<WorkflowNode>& nodes) {
  // On SQL this differs from calling insert_workflow_node for each node: those inserts stand
  // alone, and a failure midway would leave the earlier nodes in place.
  return on_store(store, sql_insert_workflow_nodes, redis_insert_workflow_nodes, nodes);
}

Result<void> set_workflow_node_job_id(const WorkflowStore& store, std::string_view run_id, std::string_view node_name,
                                      std::string_view job_id) {
  // The run id, node name and job id are all string views, so a swapped order would compile and
  // address the wrong node. The order must match the parameters of both backend operations.
  return on_store(store, sql_set_workflow_node_job_id, redis_set_workflow_node_job_id, run_id, node_name, job_id);
}

Result<void> set_workflow_node_status(const WorkflowStore& store, std::string_view run_id, std::string_view node_name,
                                      NodeStatus status) {
  return on_store(store, sql_set_workflow_node_status, redis_set_workflow_node_status, run_id, node_name, status);
}

Result<void> mark_workflow_node_running(const WorkflowStore& store, std::string_view run_id, std::string_view node_name,
                                        std::int64_t started_at) {
  return on_store(store, sql_mark_workflow_node_running, redis_mark_workflow_node_running, run_id, node_name,
                  started_at);
}

Result<void> mark_workflow_node_completed(const WorkflowStore& store, std::string_view run_id,
                                          std::string_view node_name, std::int64_t completed_at,
                                          const std::optional<std::string>& result_hash) {
  // on_store takes its arguments by const reference, so the optional hash reaches the backend's
  // operation without a copy.
  return on_store(store, sql_mark_workflow_node_completed, redis_mark_workflow_node_completed, run_id, node_name,
                  completed_at, result_hash);
}

Result<void> mark_workflow_node_failed(const WorkflowStore& store, std::string_view run_id, std::string_view node_name,
                                       std::string_view error) {
  return on_store(store, sql_mark_workflow_node_failed, redis_mark_workflow_node_failed, run_id, node_name, error);
}

Result<void> set_workflow_node_fan_out_count(const WorkflowStore& store, std::string_view run_id,
                                             std::string_view node_name, std::int32_t count) {
  return on_store(store, sql_set_workflow_node_fan_out_count, redis_set_workflow_node_fan_out_count, run_id, node_name,
                  count);
}

Result<void> mark_workflow_node_compensating(const WorkflowStore& store, std::string_view run_id,
                                             std::string_view node_name, std::string_view compensation_job_id,
                                             std::int64_t started_at) {
  return on_store(store, sql_mark_workflow_node_compensating, redis_mark_workflow_node_compensating, run_id, node_name,
                  compensation_job_id, started_at);
}

Result<void> mark_workflow_node_compensated(const WorkflowStore& store, std::string_view run_id,
                                            std::string_view node_name, std::int64_t completed_at) {
  return on_store(store, sql_mark_workflow_node_compensated, redis_mark_workflow_node_compensated, run_id, node_name,
                  completed_at);
}

Result<void> mark_workflow_node_compensation_failed(const WorkflowStore& store, std::string_view run_id,
                                                    std::string_view node_name, std::string_view error,
                                                    std::int64_t completed_at) {
  // Here the error comes before the time, whereas mark_workflow_node_completed takes the time
  // before its hash.
  return on_store(store, sql_mark_workflow_node_compensation_failed, redis_mark_workflow_node_compensation_failed,
                  run_id, node_name, error, completed_at);
}

Result<bool> finalize_fan_out_parent(const WorkflowStore& store, std::string_view run_id, std::string_view node_name,
                                     bool all_succeeded, const std::optional<std::string>& error,
                                     std::int64_t completed_at) {
  // On SQL, at most one of several competing callers gets true for a parent that stays settled, so
  // a follow-up meant to happen once can depend on that result.
  return on_store(store, sql_finalize_fan_out_parent, redis_finalize_fan_out_parent, run_id, node_name, all_succeeded,
                  error, completed_at);
}

}  // namespace tarvok::workflow

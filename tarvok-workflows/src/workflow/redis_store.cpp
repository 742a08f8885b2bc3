/*
 * Stores workflow definitions, runs and nodes as Redis hashes, with sorted sets and sets beside
 * them that index their ids and names. Most writes that depend on stored data go through Lua
 * scripts, which Redis runs atomically, while a new run is written as one transaction. Listings
 * read an index first, then fetch the hashes in one pipeline and filter and sort them here. In a
 * store with a namespace, access to nodes and changes to a run first go through
 * redis_check_run_namespace, which finishes with its own connection before the caller checks out
 * another. Client failures become StepUnavailable on the way out.
 */
#include "workflow/redis_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

namespace tarvok::workflow {

namespace {

// Writes field/value pairs into a hash only while it exists.
constexpr std::string_view kNodeUpdateScript =
    "\n"
    "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
    "for i = 1, #ARGV, 2 do\n"
    "    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])\n"
    "end\n"
    "return 1\n";

// The same, then removes the field ARGV[1]: the pairs follow it.
constexpr std::string_view kNodeUpdateClearingScript =
    "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
    "for i = 2, #ARGV, 2 do\n"
    "    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])\n"
    "end\n"
    "redis.call('HDEL', KEYS[1], ARGV[1])\n"
    "return 1\n";

// KEYS[1] is the node hash; ARGV[1] is "1" for success, ARGV[2] the completion time and ARGV[3]
// the error text. A node already in one of the listed final statuses is left alone and answers 0,
// so of several callers finishing the same parent, one gets 1. The failure branch writes the error
// and no completion time.
constexpr std::string_view kFanOutFinalizeScript =
    "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
    "local status = redis.call('HGET', KEYS[1], 'status')\n"
    "if status == 'completed' or status == 'failed' or status == 'skipped' or status == 'cache_hit'\n"
    "    or status == 'compensated' or status == 'compensation_failed' then\n"
    "    return 0\n"
    "end\n"
    "if ARGV[1] == '1' then\n"
    "    redis.call('HSET', KEYS[1], 'status', 'completed', 'completed_at', ARGV[2])\n"
    "else\n"
    "    redis.call('HSET', KEYS[1], 'status', 'failed', 'error', ARGV[3])\n"
    "end\n"
    "return 1\n";

// A run's state change: KEYS[1] the run hash; ARGV[1] the by-state key prefix, ARGV[2] the run
// id, ARGV[3] the new state, ARGV[4] "1" with the error ARGV[5] (else the error is removed),
// ARGV[6] completed_at or "" to keep it, ARGV[7] "1" when only the states ARGV[8..] allow it.
// The by-state move needs a created_at that ZADD takes, read before anything is written.
constexpr std::string_view kRunStateScript =
    "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
    "local old = redis.call('HGET', KEYS[1], 'state')\n"
    "if ARGV[7] == '1' then\n"
    "    local allowed = false\n"
    "    for i = 8, #ARGV do\n"
    "        if old == ARGV[i] then allowed = true end\n"
    "    end\n"
    "    if not allowed then return 0 end\n"
    "end\n"
    "local created = redis.call('HGET', KEYS[1], 'created_at')\n"
    "redis.call('HSET', KEYS[1], 'state', ARGV[3])\n"
    "if ARGV[4] == '1' then\n"
    "    redis.call('HSET', KEYS[1], 'error', ARGV[5])\n"
    "else\n"
    "    redis.call('HDEL', KEYS[1], 'error')\n"
    "end\n"
    "if ARGV[6] ~= '' then redis.call('HSET', KEYS[1], 'completed_at', ARGV[6]) end\n"
    "if old and created and string.match(created, '^-?%d+$') and old ~= ARGV[3] then\n"
    "    redis.call('ZREM', ARGV[1] .. old, ARGV[2])\n"
    "    redis.call('ZADD', ARGV[1] .. ARGV[3], created, ARGV[2])\n"
    "end\n"
    "return 1\n";

// KEYS[1] the definition hash, KEYS[2] the name's by-version index; ARGV[1] the id, ARGV[2] the
// version, then the field pairs. 1: the id is taken, 2: the version is, 0: written.
constexpr std::string_view kDefinitionInsertScript =
    "if redis.call('EXISTS', KEYS[1]) == 1 then return 1 end\n"
    "if #redis.call('ZRANGEBYSCORE', KEYS[2], ARGV[2], ARGV[2], 'LIMIT', 0, 1) > 0 then return 2 end\n"
    "for i = 3, #ARGV, 2 do\n"
    "    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])\n"
    "end\n"
    "redis.call('ZADD', KEYS[2], ARGV[2], ARGV[1])\n"
    "return 0\n";

// KEYS: per node its hash and its run's node set. ARGV: per node the number of field pairs, the
// pairs, the node name. Checks every node before writing any: the 1-based position of the first
// that exists or repeats an earlier one, else 0 once all are written.
constexpr std::string_view kNodeInsertScript =
    "local seen = {}\n"
    "for k = 1, #KEYS, 2 do\n"
    "    if seen[KEYS[k]] or redis.call('EXISTS', KEYS[k]) == 1 then return (k + 1) / 2 end\n"
    "    seen[KEYS[k]] = true\n"
    "end\n"
    "local a = 1\n"
    "for k = 1, #KEYS, 2 do\n"
    "    local n = tonumber(ARGV[a])\n"
    "    for i = a + 1, a + 2 * n, 2 do\n"
    "        redis.call('HSET', KEYS[k], ARGV[i], ARGV[i + 1])\n"
    "    end\n"
    "    redis.call('SADD', KEYS[k + 1], ARGV[a + 2 * n + 1])\n"
    "    a = a + 2 * n + 2\n"
    "end\n"
    "return 0\n";

// The error text a fan-out parent gets when its children failed and the caller passed no error of
// its own.
constexpr std::string_view kFanOutChildFailed = "fan-out child failed";

// Each script as the server caches it, its digest computed once.
template <const std::string_view& Text>
const RedisScript& cached_script() {
  // Each script text is its own template argument, so each instantiation has its own static, built
  // on first use and kept until the program ends. The text must be a constant with static storage,
  // as a reference to it is the template argument.
  static const RedisScript script{std::string(Text)};
  return script;
}
const RedisScript& node_update_clearing_script() {
  return cached_script<kNodeUpdateClearingScript>();
}
const RedisScript& run_state_script() {
  return cached_script<kRunStateScript>();
}
const RedisScript& definition_insert_script() {
  return cached_script<kDefinitionInsertScript>();
}
const RedisScript& node_insert_script() {
  return cached_script<kNodeInsertScript>();
}

// The parameters come as run id, then node name, but the error's members take the node name first.
// Both are string views here, so swapping them would compile and only show up as a wrong message.
CoreError node_not_found(std::string_view run_id, std::string_view node_name) {
  return workflow_error_into_core(
      WorkflowError{workflow_error::NodeNotFound{std::string(node_name), std::string(run_id)}});
}

CoreError run_not_found(std::string_view run_id) {
  return workflow_error_into_core(WorkflowError{workflow_error::RunNotFound{std::string(run_id)}});
}

// Passes a value through untouched and rewrites the error with redis_error_into_core. Client calls
// for commands, pipelines, transactions and scripts go through here, so callers see one kind of
// error for a failing Redis.
template <class T>
Result<T> from_client(Result<T> outcome) {
  if (!outcome) return std::unexpected(redis_error_into_core(std::move(outcome).error()));
  return outcome;
}

// A failed checkout is reported as StepUnavailable with the prefix "redis conn: ", which tells it
// apart from a command that failed on a working connection.
Result<RedisStoreConnection> checkout(const RedisWorkflowStore& store) {
  auto conn = store.storage.checkout_redis_connection();
  if (!conn) return std::unexpected(core_error::StepUnavailable{fmt::format("redis conn: {}", conn.error().display())});
  return conn;
}

Result<RedisReply> command(RedisStoreConnection& conn, const RedisCommand& c) {
  return from_client(conn.command(c));
}

// The texts of an array reply (SMEMBERS, ZRANGE and friends).
Result<std::vector<std::string>> texts_of(const RedisReply& reply) {
  std::vector<std::string> out;
  // Nil counts as an empty list, while any other reply that is not an array is an error. One
  // element that cannot be read as text fails the whole list; no partial result is returned.
  if (reply.is_nil()) return out;
  if (reply.kind != RedisReplyKind::Array) return std::unexpected(core_error::StepUnavailable{"expected a list reply"});
  out.reserve(reply.elements.size());
  for (const RedisReply& e : reply.elements) out.push_back(TRY(redis_field_text(e)));
  return out;
}

// Every element of the reply is taken as a member, so the command must not ask for scores with
// WITHSCORES.
Result<std::vector<std::string>> members(RedisStoreConnection& conn, RedisCommand c) {
  return texts_of(TRY(command(conn, c)));
}

// Gives field, value, field, value in the pairs' order, the layout the scripts walk in steps of
// two. For example {"status", "failed"} and {"error", "x"} become four strings. The result always
// has an even length, which the scripts rely on when they read ARGV[i + 1].
std::vector<std::string> flattened(const RedisFieldPairs& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size() * 2);
  for (const auto& [field, value] : pairs) {
    out.emplace_back(field);
    out.push_back(value);
  }
  return out;
}

// HGETALL of every key in one plain pipeline: each reply as a field map, in key order.
Result<std::vector<RedisFieldMap>> field_maps(RedisStoreConnection& conn, const std::vector<std::string>& keys) {
  std::vector<RedisCommand> reads;
  reads.reserve(keys.size());
  for (const std::string& k : keys) reads.push_back(RedisCommand{"HGETALL", k});
  // A pipeline is not a transaction, so another client may change a later hash while the earlier
  // ones are being read. The maps are a set of separate snapshots, one per key.
  std::vector<RedisReply> replies = TRY(from_client(conn.pipeline(std::move(reads))));
  std::vector<RedisFieldMap> maps;
  maps.reserve(replies.size());
  // A hash that does not exist gives an empty map and still keeps its place, so callers must test
  // for emptiness before decoding. One reply that cannot be read fails the whole batch.
  for (const RedisReply& r : replies) maps.push_back(TRY(redis_read_field_map(r)));
  return maps;
}

// The visible run of one hash, as redis_load_workflow_run decides.
Result<std::optional<WorkflowRun>> visible_run(const RedisWorkflowStore& store, const RedisFieldMap& map) {
  if (map.empty()) return std::optional<WorkflowRun>();
  if (store.namespace_) {
    std::optional<std::string> ns = TRY(redis_optional_field_text(map, "namespace"));
    // A run without a "namespace" field gives none here, which differs from the store's value, so
    // it is hidden as well. A store without a namespace skips this and sees every run. The test
    // comes before decoding, so a damaged run of another namespace cannot fail this store's
    // listings.
    if (ns != store.namespace_) return std::optional<WorkflowRun>();
  }
  return std::optional<WorkflowRun>(TRY(decode_workflow_run_hash(map)));
}

// The visible runs of the ids, optionally of one state, newest created first, then by id
// descending (bytes).
Result<std::vector<WorkflowRun>> load_runs(const RedisWorkflowStore& store, RedisStoreConnection& conn,
                                           const std::vector<std::string>& ids, std::optional<WorkflowState> state) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const std::string& id : ids) keys.push_back(redis_run_key(store.key_prefix, id));
  std::vector<WorkflowRun> runs;
  for (const RedisFieldMap& map : TRY(field_maps(conn, keys))) {
    std::optional<WorkflowRun> run = TRY(visible_run(store, map));
    // The state is tested on the hash even when the ids came from a by-state index: the run may
    // have moved on since the index was read, and ids found by definition name have not been
    // filtered by state at all.
    if (run && (!state || run->state == *state)) runs.push_back(std::move(*run));
  }
  return runs;
}

// The id breaks ties between runs created at the same time, which makes the order the same on
// every call; offsets and cursors depend on that. Runs (100, "b"), (200, "a") and (100, "c") come
// out as "a", "c", "b".
void newest_first(std::vector<WorkflowRun>& runs) {
  std::sort(runs.begin(), runs.end(), [](const WorkflowRun& a, const WorkflowRun& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
}

// The ids a listing starts from: the runs of every version of the name, else of the state, else
// all of them.
Result<std::vector<std::string>> listing_candidates(const RedisWorkflowStore& store, RedisStoreConnection& conn,
                                                    const std::optional<std::string>& definition_name,
                                                    std::optional<WorkflowState> state) {
  const std::string& p = store.key_prefix;
  // Without a name, one index gives all the ids. With a name the state is not used here, as no
  // index combines the two; load_runs applies it later.
  if (!definition_name) {
    const std::string index = state ? redis_runs_by_state_key(p, workflow_state_text(*state)) : redis_all_runs_key(p);
    return members(conn, RedisCommand{"ZRANGE", index, "0", "-1"});
  }
  std::vector<std::string> definitions =
      TRY(members(conn, RedisCommand{"ZRANGE", redis_definitions_by_name_key(p, *definition_name), "0", "-1"}));
  // No definition has this name, so the empty list of definition ids serves as the empty list of
  // run ids, and no pipeline is sent.
  if (definitions.empty()) return definitions;
  std::vector<RedisCommand> reads;
  for (const std::string& d : definitions)
    reads.push_back(RedisCommand{"ZRANGE", redis_runs_by_definition_key(p, d), "0", "-1"});
  std::vector<std::string> ids;
  // The lists are joined one definition after another, so the ids are not in creation order
  // overall. The listings sort after loading.
  for (const RedisReply& reply : TRY(from_client(conn.pipeline(std::move(reads))))) {
    for (std::string& id : TRY(texts_of(reply))) ids.push_back(std::move(id));
  }
  return ids;
}

// Runs `script` on one hash after the namespace check; a foreign run answers `foreign` unsent.
Result<std::int32_t> run_script_on_run(const RedisWorkflowStore& store, std::string_view run_id,
                                       const RedisScript& script, const std::string& key,
                                       const std::vector<std::string>& args, std::int32_t foreign) {
  // In a store with a namespace, a run that does not exist counts as foreign too, since its
  // namespace reads as nil. In a store without one, the script's own EXISTS test finds the missing
  // hash. The check is a separate round trip before the script and not part of its atomic step.
  if (TRY(redis_check_run_namespace(store, run_id))) return foreign;
  RedisStoreConnection conn = TRY(checkout(store));
  return redis_invoke_script(conn, script, {key}, args);
}

Result<void> update_node_with(const RedisWorkflowStore& store, std::string_view run_id, std::string_view node_name,
                              const RedisScript& script, const std::vector<std::string>& args) {
  const std::int32_t written =
      TRY(run_script_on_run(store, run_id, script, redis_node_key(store.key_prefix, run_id, node_name), args, 0));
  // A missing node, a missing run and a run of another namespace all answer 0 and end as the same
  // NodeNotFound error, so a caller cannot tell them apart.
  if (written != 1) return std::unexpected(node_not_found(run_id, node_name));
  return {};
}

Result<bool> change_run_state(const RedisWorkflowStore& store, std::string_view run_id,
                              const std::optional<std::vector<WorkflowState>>& allowed, WorkflowState state,
                              const std::optional<std::string>& error, std::optional<std::int64_t> completed_at) {
  // The order must match the ARGV positions in kRunStateScript. The by-state key built with an
  // empty state serves as a prefix: the old state is known only inside the script, which appends
  // the state text itself. This works only while the state is the last part of that key.
  std::vector<std::string> args{redis_runs_by_state_key(store.key_prefix, ""),
                                std::string(run_id),
                                std::string(workflow_state_text(state)),
                                error ? "1" : "0",
                                error.value_or(""),
                                completed_at ? std::to_string(*completed_at) : "",
                                allowed ? "1" : "0"};
  // No list means any current state is accepted. An empty list is different: the flag is "1" but
  // no state follows it, so nothing matches and the change is always refused. With two allowed
  // states they arrive as ARGV[8] and ARGV[9].
  if (allowed) {
    for (WorkflowState s : *allowed) args.emplace_back(workflow_state_text(s));
  }
  const std::int32_t written =
      TRY(run_script_on_run(store, run_id, run_state_script(), redis_run_key(store.key_prefix, run_id), args, 0));
  // False covers a missing run, a run of another namespace and a current state that is not
  // allowed.
  return written == 1;
}

// Names whose hash does not exist are left out, so the result can be shorter than the list of
// names and must not be matched to it by position. The nodes that are found keep the order of
// their names.
Result<std::vector<WorkflowNode>> nodes_named(const RedisWorkflowStore& store, RedisStoreConnection& conn,
                                              std::string_view run_id, const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const std::string& n : names) keys.push_back(redis_node_key(store.key_prefix, run_id, n));
  std::vector<WorkflowNode> nodes;
  for (const RedisFieldMap& map : TRY(field_maps(conn, keys))) {
    if (!map.empty()) nodes.push_back(TRY(decode_workflow_node_hash(map)));
  }
  return nodes;
}

}  // namespace

// The store keeps its own clone of the storage instead of a reference to the caller's. Without a
// configured prefix the prefix is empty and keys start directly with "wf:".
RedisWorkflowStore redis_workflow_store(const Storage& storage, Namespace namespace_name) {
  return RedisWorkflowStore{clone_storage(storage), storage.redis_key_prefix().value_or(""), std::move(namespace_name)};
}

// The script works on whatever hash is KEYS[1] and is not limited to nodes:
// redis_set_workflow_run_completed_at sends it with a run hash.
const RedisScript& node_update_script() {
  return cached_script<kNodeUpdateScript>();
}

const RedisScript& fan_out_finalize_script() {
  return cached_script<kFanOutFinalizeScript>();
}

// Only the Redis alternative is rewritten, keeping its message; every other error passes
// unchanged. A second pass over the same error therefore does nothing.
CoreError redis_error_into_core(CoreError error) {
  if (auto* client = std::get_if<core_error::Redis>(&error.value)) {
    return core_error::StepUnavailable{std::move(client->message)};
  }
  return error;
}

Result<std::int32_t> redis_invoke_script(RedisStoreConnection& conn, const RedisScript& script,
                                         const std::vector<std::string>& keys, const std::vector<std::string>& args) {
  RedisReply reply = TRY(from_client(conn.script(script, keys, args)));
  const std::optional<std::int64_t> n = reply.as_integer();
  // The range is tested before the cast because narrowing would wrap: an answer of 4294967297
  // would turn into 1, which callers read as "written".
  if (!n || *n < INT32_MIN || *n > INT32_MAX) {
    return std::unexpected(core_error::StepUnavailable{"Incompatible type - the script did not answer an integer"});
  }
  return static_cast<std::int32_t>(*n);
}

// True means the run must be refused, not that it passed. Without a store namespace the answer is
// false and Redis is not asked, so false does not prove that the run exists.
Result<bool> redis_check_run_namespace(const RedisWorkflowStore& store, std::string_view run_id) {
  if (!store.namespace_) return false;
  RedisStoreConnection conn = TRY(checkout(store));
  RedisReply reply = TRY(command(conn, RedisCommand{"HGET", redis_run_key(store.key_prefix, run_id), "namespace"}));
  // HGET answers nil both for a missing run and for a run stored without a namespace; a store with
  // a namespace refuses both.
  if (reply.is_nil()) return true;
  return TRY(redis_field_text(reply)) != *store.namespace_;
}

Result<std::optional<WorkflowDefinition>> redis_load_workflow_definition(const RedisWorkflowStore& store,
                                                                         RedisStoreConnection& conn,
                                                                         std::string_view definition_id) {
  RedisReply reply = TRY(command(conn, RedisCommand{"HGETALL", redis_definition_key(store.key_prefix, definition_id)}));
  RedisFieldMap map = TRY(redis_read_field_map(reply));
  // Definitions have no namespace field, so nothing is filtered here: stores that share a key
  // prefix see the same definitions.
  if (map.empty()) return std::optional<WorkflowDefinition>();
  return std::optional<WorkflowDefinition>(TRY(decode_workflow_definition_hash(map)));
}

// Uses the caller's connection and the same visibility rule as the listings, so a run of another
// namespace reads as none, just like one that does not exist.
Result<std::optional<WorkflowRun>> redis_load_workflow_run(const RedisWorkflowStore& store, RedisStoreConnection& conn,
                                                           std::string_view run_id) {
  RedisReply reply = TRY(command(conn, RedisCommand{"HGETALL", redis_run_key(store.key_prefix, run_id)}));
  return visible_run(store, TRY(redis_read_field_map(reply)));
}

// ---- Definitions and runs ----------------------------------------------------------------------

Result<void> redis_insert_workflow_definition(const RedisWorkflowStore& store, const WorkflowDefinition& definition) {
  RedisStoreConnection conn = TRY(checkout(store));
  // The id and the version fill ARGV[1] and ARGV[2], and the script reads field pairs from ARGV[3]
  // on. The version is also the index score, which is how the script finds a version that is
  // already there.
  std::vector<std::string> args{definition.id, std::to_string(definition.version)};
  for (std::string& a : flattened(redis_definition_fields(definition))) args.push_back(std::move(a));
  const std::int32_t outcome =
      TRY(redis_invoke_script(conn, definition_insert_script(),
                              {redis_definition_key(store.key_prefix, definition.id),
                               redis_definitions_by_name_key(store.key_prefix, definition.name)},
                              args));
  // The script tests the id first, so a definition whose id and version are both taken is reported
  // as a taken id. In either case nothing has been written.
  if (outcome == 1) {
    return std::unexpected(storage_error(fmt::format("workflow definition id already taken: {}", definition.id)));
  }
  if (outcome == 2) {
    return std::unexpected(storage_error(
        fmt::format("workflow definition '{}' version {} already exists", definition.name, definition.version)));
  }
  return {};
}

Result<std::optional<WorkflowDefinition>> redis_find_workflow_definition(const RedisWorkflowStore& store,
                                                                         std::string_view name,
                                                                         std::optional<std::int32_t> version) {
  RedisStoreConnection conn = TRY(checkout(store));
  const std::string index = redis_definitions_by_name_key(store.key_prefix, name);
  // Equal scores come in ascending member order: the smallest id of the version.
  std::vector<std::string> ids;
  if (version) {
    // Redis compares scores as doubles, so "3.0" finds the entry stored with score 3. A double
    // holds every 32-bit integer exactly, so equal bounds select exactly one version.
    const std::string score = fmt::format("{:.1f}", static_cast<double>(*version));
    ids = TRY(members(conn, RedisCommand{"ZRANGEBYSCORE", index, score, score}));
  } else {
    // ZREVRANGE counts from the highest score down, so this takes the latest version: of versions
    // 1, 2 and 5 it gives the id of 5.
    ids = TRY(members(conn, RedisCommand{"ZREVRANGE", index, "0", "0"}));
  }
  if (ids.empty()) return std::optional<WorkflowDefinition>();
  return redis_load_workflow_definition(store, conn, ids.front());
}

Result<std::optional<WorkflowDefinition>> redis_get_workflow_definition(const RedisWorkflowStore& store,
                                                                        std::string_view definition_id) {
  RedisStoreConnection conn = TRY(checkout(store));
  return redis_load_workflow_definition(store, conn, definition_id);
}

Result<void> redis_insert_workflow_run(const RedisWorkflowStore& store, const WorkflowRun& run) {
  // In a store with a namespace, a parent that is missing or belongs elsewhere stops the insert
  // before anything is written. A store without a namespace does not look the parent up. The check
  // comes before the checkout below, so two connections are never held at once.
  if (run.parent_run_id && TRY(redis_check_run_namespace(store, *run.parent_run_id))) {
    return std::unexpected(
        core_error::StepUnavailable{fmt::format("parent workflow run not found: {}", *run.parent_run_id)});
  }
  const std::string& p = store.key_prefix;
  const std::string key = redis_run_key(p, run.id);
  RedisStoreConnection conn = TRY(checkout(store));
  // Whatever its namespace: a second insert would put the run in a second by-state index.
  if (TRY(command(conn, RedisCommand{"EXISTS", key})).as_integer().value_or(0) != 0) {
    return std::unexpected(core_error::StepUnavailable{fmt::format("workflow run id already taken: {}", run.id)});
  }
  std::vector<RedisCommand> writes;
  // Absent optional values are not in the pairs and so leave no field behind. The link to the
  // parent is queued beside its field, in the same transaction, so a child in the parent's set
  // always comes with its hash.
  for (const auto& [field, value] : redis_run_fields(run, store.namespace_)) {
    writes.push_back(RedisCommand{"HSET", key, field, value});
    if (field == "parent_run_id") writes.push_back(RedisCommand{"SADD", redis_children_key(p, value), run.id});
  }
  // All three indexes use the creation time as score. The state script reads the same created_at
  // back from the hash when it moves a run, so the score stays the same in each by-state index.
  const std::string score = std::to_string(run.created_at);
  writes.push_back(RedisCommand{"ZADD", redis_all_runs_key(p), score, run.id});
  writes.push_back(RedisCommand{"ZADD", redis_runs_by_state_key(p, workflow_state_text(run.state)), score, run.id});
  writes.push_back(RedisCommand{"ZADD", redis_runs_by_definition_key(p, run.definition_id), score, run.id});
  // The transaction applies the hash and its index entries as one block, so no other client sees
  // the run in an index before its fields are there.
  TRY(from_client(conn.transaction(std::move(writes))));
  return {};
}

Result<std::optional<WorkflowRun>> redis_get_workflow_run(const RedisWorkflowStore& store, std::string_view run_id) {
  RedisStoreConnection conn = TRY(checkout(store));
  return redis_load_workflow_run(store, conn, run_id);
}

Result<std::vector<WorkflowRun>> redis_list_workflow_runs(const RedisWorkflowStore& store,
                                                          const std::optional<std::string>& definition_name,
                                                          std::optional<WorkflowState> state, std::int64_t limit,
                                                          std::int64_t offset) {
  RedisStoreConnection conn = TRY(checkout(store));
  // Every candidate is loaded before the page is cut, because namespace and state are decided on
  // the hashes. The cost follows the number of candidates, not the limit.
  std::vector<WorkflowRun> runs =
      TRY(load_runs(store, conn, TRY(listing_candidates(store, conn, definition_name, state)), state));
  newest_first(runs);
  // A negative offset counts as 0 and one past the end gives an empty page. With 10 runs, offset 8
  // and limit 5, the page runs from 8 to 10 and holds two runs. Clamping the start first also
  // keeps the sum with the limit below from overflowing a 64-bit size.
  const std::size_t from = std::min(runs.size(), static_cast<std::size_t>(std::max<std::int64_t>(offset, 0)));
  // A negative limit is no limit, as SQLite reads LIMIT -1.
  std::size_t to = runs.size();
  if (limit >= 0) to = std::min(to, from + static_cast<std::size_t>(limit));
  return std::vector<WorkflowRun>(std::make_move_iterator(runs.begin() + static_cast<std::ptrdiff_t>(from)),
                                  std::make_move_iterator(runs.begin() + static_cast<std::ptrdiff_t>(to)));
}

Result<std::vector<WorkflowRun>> redis_list_workflow_runs_after(const RedisWorkflowStore& store,
                                                                const std::optional<std::string>& definition_name,
                                                                std::optional<WorkflowState> state, std::int64_t limit,
                                                                const std::optional<RunCursor>& cursor) {
  RedisStoreConnection conn = TRY(checkout(store));
  std::vector<WorkflowRun> runs =
      TRY(load_runs(store, conn, TRY(listing_candidates(store, conn, definition_name, state)), state));
  newest_first(runs);
  std::vector<WorkflowRun> page;
  for (WorkflowRun& run : runs) {
    // Tested before a run is added, so a limit of 0 or less gives an empty page. This differs from
    // redis_list_workflow_runs, where a negative limit means no limit.
    if (static_cast<std::int64_t>(page.size()) >= limit) break;
    // Skips everything up to and including the cursor in newest-first order. With the cursor at
    // (100, "m"), runs (200, "a"), (100, "p") and (100, "m") are skipped, while (100, "k") and
    // (90, "z") are kept. The cursor's run need not exist any more, as only its values are
    // compared.
    if (cursor &&
        (run.created_at > cursor->created_at || (run.created_at == cursor->created_at && run.id >= cursor->id))) {
      continue;
    }
    page.push_back(std::move(run));
  }
  return page;
}

Result<std::vector<WorkflowRun>> redis_list_child_workflow_runs(const RedisWorkflowStore& store,
                                                                std::string_view parent_run_id) {
  // The parent's namespace is not checked; each child is judged by its own namespace field when it
  // is loaded.
  RedisStoreConnection conn = TRY(checkout(store));
  const std::vector<std::string> ids =
      TRY(members(conn, RedisCommand{"SMEMBERS", redis_children_key(store.key_prefix, parent_run_id)}));
  return load_runs(store, conn, ids, std::nullopt);
}

Result<void> redis_set_workflow_run_state(const RedisWorkflowStore& store, std::string_view run_id, WorkflowState state,
                                          const std::optional<std::string>& error) {
  // The result is dropped, so a missing or foreign run is not an error here. Passing no error
  // removes one stored earlier, and the completion time stays as it was.
  TRY(change_run_state(store, run_id, std::nullopt, state, error, std::nullopt));
  return {};
}

Result<void> redis_set_workflow_run_completed_at(const RedisWorkflowStore& store, std::string_view run_id,
                                                 std::int64_t completed_at) {
  // As with the plain state change, an answer of 0 is ignored and a missing run still counts as
  // success. Node updates are stricter and fail with NodeNotFound.
  TRY(run_script_on_run(store, run_id, node_update_script(), redis_run_key(store.key_prefix, run_id),
                        {"completed_at", std::to_string(completed_at)}, 0));
  return {};
}

Result<bool> redis_transition_workflow_run(const RedisWorkflowStore& store, std::string_view run_id,
                                           const std::vector<WorkflowState>& allowed, WorkflowState state,
                                           const std::optional<std::string>& error,
                                           std::optional<std::int64_t> completed_at) {
  // The test of the current state and the write happen in one script. If two callers race from the
  // same allowed state, the second finds the first one's new state and gets false, unless that
  // state is allowed too.
  return change_run_state(store, run_id, allowed, state, error, completed_at);
}

// ---- Nodes -------------------------------------------------------------------------------------

Result<std::optional<WorkflowNode>> redis_get_workflow_node(const RedisWorkflowStore& store, std::string_view run_id,
                                                            std::string_view node_name) {
  if (TRY(redis_check_run_namespace(store, run_id))) return std::optional<WorkflowNode>();
  RedisStoreConnection conn = TRY(checkout(store));
  std::vector<WorkflowNode> found = TRY(nodes_named(store, conn, run_id, {std::string(node_name)}));
  if (found.empty()) return std::optional<WorkflowNode>();
  return std::optional<WorkflowNode>(std::move(found.front()));
}

Result<std::vector<WorkflowNode>> redis_list_workflow_nodes(const RedisWorkflowStore& store, std::string_view run_id) {
  // Every name starts with the empty prefix, so nothing is filtered out.
  return redis_list_workflow_nodes_by_prefix(store, run_id, "");
}

Result<std::vector<WorkflowNode>> redis_list_workflow_nodes_by_prefix(const RedisWorkflowStore& store,
                                                                      std::string_view run_id,
                                                                      std::string_view prefix) {
  if (TRY(redis_check_run_namespace(store, run_id))) return std::vector<WorkflowNode>();
  RedisStoreConnection conn = TRY(checkout(store));
  // SMEMBERS promises no order, so the nodes come back in no particular order and callers that
  // need one must sort.
  std::vector<std::string> names =
      TRY(members(conn, RedisCommand{"SMEMBERS", redis_run_nodes_key(store.key_prefix, run_id)}));
  // The names are filtered before their hashes are requested, so nodes outside the prefix cost no
  // HGETALL.
  std::erase_if(names, [&](const std::string& n) { return !n.starts_with(prefix); });
  if (names.empty()) return std::vector<WorkflowNode>();
  return nodes_named(store, conn, run_id, names);
}

Result<void> redis_insert_workflow_node(const RedisWorkflowStore& store, const WorkflowNode& node) {
  return redis_insert_workflow_nodes(store, {node});
}

Result<void> redis_insert_workflow_nodes(const RedisWorkflowStore& store, const std::vector<WorkflowNode>& nodes) {
  // Each distinct run is checked once, so a batch of many nodes of one run needs a single
  // namespace lookup. The views point into the nodes, which outlive the set.
  std::set<std::string_view> checked;
  for (const WorkflowNode& node : nodes) {
    if (!checked.insert(node.run_id).second) continue;
    if (TRY(redis_check_run_namespace(store, node.run_id))) return std::unexpected(run_not_found(node.run_id));
  }
  RedisStoreConnection conn = TRY(checkout(store));
  // The connection is already checked out at this point, so an empty batch still reports a failed
  // checkout.
  if (nodes.empty()) {
    TRY(from_client(conn.transaction({})));
    return {};
  }
  std::vector<std::string> keys, args;
  keys.reserve(nodes.size() * 2);
  for (const WorkflowNode& node : nodes) {
    keys.push_back(redis_node_key(store.key_prefix, node.run_id, node.node_name));
    keys.push_back(redis_run_nodes_key(store.key_prefix, node.run_id));
    const RedisFieldPairs fields = redis_node_fields(node);
    // The count tells the script where a node's arguments end. A node with 4 fields takes 10
    // arguments: "4", eight strings and its name. The script then moves on by 2 * 4 + 2 = 10, to
    // the next node's count at ARGV[11].
    args.push_back(std::to_string(fields.size()));
    for (std::string& a : flattened(fields)) args.push_back(std::move(a));
    args.push_back(node.node_name);
  }
  const std::int32_t taken = TRY(redis_invoke_script(conn, node_insert_script(), keys, args));
  // The answer is a 1-based position: a clash at KEYS[3] gives (3 + 1) / 2 = 2, which is nodes[1].
  // The upper bound keeps the index inside the vector. On a clash none of the batch has been
  // written.
  if (taken > 0 && static_cast<std::size_t>(taken) <= nodes.size()) {
    const WorkflowNode& node = nodes[static_cast<std::size_t>(taken) - 1];
    return std::unexpected(
        storage_error(fmt::format("node '{}' already exists in workflow run {}", node.node_name, node.run_id)));
  }
  return {};
}

// Only the fields given are written; the others keep their values, and the node's former status is
// not tested. An empty update succeeds if the node exists, since the script answers 1 without
// writing.
Result<void> redis_update_workflow_node(const RedisWorkflowStore& store, std::string_view run_id,
                                        std::string_view node_name, const RedisFieldPairs& update) {
  return update_node_with(store, run_id, node_name, node_update_script(), flattened(update));
}

Result<void> redis_set_workflow_node_job_id(const RedisWorkflowStore& store, std::string_view run_id,
                                            std::string_view node_name, std::string_view job_id) {
  return redis_update_workflow_node(store, run_id, node_name, {{"job_id", std::string(job_id)}});
}

Result<void> redis_set_workflow_node_status(const RedisWorkflowStore& store, std::string_view run_id,
                                            std::string_view node_name, NodeStatus status) {
  return redis_update_workflow_node(store, run_id, node_name, {{"status", std::string(node_status_text(status))}});
}

Result<void> redis_mark_workflow_node_running(const RedisWorkflowStore& store, std::string_view run_id,
                                              std::string_view node_name, std::int64_t started_at) {
  return redis_update_workflow_node(store, run_id, node_name,
                                    {{"status", "running"}, {"started_at", std::to_string(started_at)}});
}

Result<void> redis_mark_workflow_node_completed(const RedisWorkflowStore& store, std::string_view run_id,
                                                std::string_view node_name, std::int64_t completed_at,
                                                const std::optional<std::string>& result_hash) {
  RedisFieldPairs update{{"status", "completed"}, {"completed_at", std::to_string(completed_at)}};
  // Without a new hash, one from an earlier completion must go, or a reader would take it for this
  // result. Plain field pairs cannot remove a field, so that case uses the clearing script.
  if (result_hash) {
    update.emplace_back("result_hash", *result_hash);
    return redis_update_workflow_node(store, run_id, node_name, update);
  }
  // The clearing script takes the field to remove as ARGV[1] and reads pairs from ARGV[2] on, so
  // this name must come first. Writing and removing in one script means no reader sees the new
  // status with the old hash.
  std::vector<std::string> args{"result_hash"};
  for (std::string& a : flattened(update)) args.push_back(std::move(a));
  return update_node_with(store, run_id, node_name, node_update_clearing_script(), args);
}

Result<void> redis_mark_workflow_node_failed(const RedisWorkflowStore& store, std::string_view run_id,
                                             std::string_view node_name, std::string_view error) {
  // Writes no completion time, as in the failure branch of the fan-out script.
  return redis_update_workflow_node(store, run_id, node_name, {{"status", "failed"}, {"error", std::string(error)}});
}

Result<void> redis_set_workflow_node_fan_out_count(const RedisWorkflowStore& store, std::string_view run_id,
                                                   std::string_view node_name, std::int32_t count) {
  // Count and status go in together, so a reader cannot find the node running because of this call
  // without its count.
  return redis_update_workflow_node(store, run_id, node_name,
                                    {{"fan_out_count", std::to_string(count)}, {"status", "running"}});
}

Result<void> redis_mark_workflow_node_compensating(const RedisWorkflowStore& store, std::string_view run_id,
                                                   std::string_view node_name, std::string_view compensation_job_id,
                                                   std::int64_t started_at) {
  // The compensation has its own job id and times, so the node's original job_id, started_at and
  // completed_at survive it.
  return redis_update_workflow_node(store, run_id, node_name,
                                    {{"status", "compensating"},
                                     {"compensation_job_id", std::string(compensation_job_id)},
                                     {"compensation_started_at", std::to_string(started_at)}});
}

Result<void> redis_mark_workflow_node_compensated(const RedisWorkflowStore& store, std::string_view run_id,
                                                  std::string_view node_name, std::int64_t completed_at) {
  return redis_update_workflow_node(
      store, run_id, node_name,
      {{"status", "compensated"}, {"compensation_completed_at", std::to_string(completed_at)}});
}

Result<void> redis_mark_workflow_node_compensation_failed(const RedisWorkflowStore& store, std::string_view run_id,
                                                          std::string_view node_name, std::string_view error,
                                                          std::int64_t completed_at) {
  // The message goes into "compensation_error", which leaves the node's own "error" in place.
  return redis_update_workflow_node(store, run_id, node_name,
                                    {{"status", "compensation_failed"},
                                     {"compensation_completed_at", std::to_string(completed_at)},
                                     {"compensation_error", std::string(error)}});
}

Result<bool> redis_finalize_fan_out_parent(const RedisWorkflowStore& store, std::string_view run_id,
                                           std::string_view node_name, bool all_succeeded,
                                           const std::optional<std::string>& error, std::int64_t completed_at) {
  // The completion time and the error text are both sent whatever the outcome, and the script
  // picks the one it needs: on success the default error text is sent but not stored.
  const std::int32_t written = TRY(run_script_on_run(
      store, run_id, fan_out_finalize_script(), redis_node_key(store.key_prefix, run_id, node_name),
      {all_succeeded ? "1" : "0", std::to_string(completed_at), error.value_or(std::string(kFanOutChildFailed))}, 0));
  // True only for the call that changed the node. A missing node, a foreign run and a parent that
  // is already final give false, so a caller can use true to run follow-up work once.
  return written == 1;
}

}  // namespace tarvok::workflow

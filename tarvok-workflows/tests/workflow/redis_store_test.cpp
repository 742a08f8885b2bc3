// What only the Redis workflow store has: its keys and hash fields, the reading of replies and
// numbers, the scripts by digest, and a pool that cannot connect.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>

#include "redis_client/glob.hpp"
#include "redis_client/url.hpp"
#include "support/tcp_proxy.hpp"
#include "workflow/redis_fields.hpp"
#include "workflow/store_fixture.hpp"

namespace tarvok::workflow::testing {
namespace {

// Unwraps a result inside an expression. A failure is recorded but does not stop the test: the
// caller goes on with a default T, so later checks may fail as well. The streamed error() is
// evaluated only when the expectation fails, so a successful result is not asked for its error.
template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r) << r.error().display();
  if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
}
// Overload resolution prefers this plain function to the template for Result<void>, where there is
// no value to hand back.
void ok(Result<void> r) {
  EXPECT_TRUE(r) << r.error().display();
}
// A success turns into the text "(success)", so a test that expects an error fails with a readable
// comparison instead of asking a good result for its error.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "(success)" : r.error().display();
}

// The optional members stay unset, so a test sees only the fields it adds itself. created_at is
// also the score the run gets in the indexes, which is why tests about order or scores pass it
// explicitly.
WorkflowRun run(std::string id, std::int64_t created_at = 100) {
  WorkflowRun r;
  r.id = std::move(id);
  r.definition_id = "def";
  r.state = WorkflowState::Pending;
  r.started_at = created_at;
  r.created_at = created_at;
  return r;
}

// The id is built from run and name, so two calls with the same pair describe the same node. The
// duplicate cases of the batch test depend on that.
WorkflowNode node(const std::string& run_id, const std::string& name, NodeStatus status = NodeStatus::Pending) {
  WorkflowNode n;
  n.id = run_id + "/" + name;
  n.run_id = run_id;
  n.node_name = name;
  n.status = status;
  return n;
}

// The DAG is just the two bytes of an empty JSON object, and step_metadata gets one entry so that
// there is something to encode.
WorkflowDefinition definition(std::string id, std::string name, std::int32_t version) {
  WorkflowDefinition d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.version = version;
  d.dag_data = {'{', '}'};
  d.step_metadata["a"].task_name = "t";
  d.created_at = 1000;
  return d;
}

// Tests write through the store and then look at the raw keys with redis(), so a mistake made
// alike in the store's writing and reading still shows. The helpers take the part of a key after
// "wf:", and key() puts the test's prefix in front.
class RedisWorkflowStoreTest : public WorkflowStoreTest {
 protected:
  // One command on the test's own connection; a failure fails the test.
  RedisReply redis(std::initializer_list<std::string_view> words) {
    auto reply = redis_keys()->connection().run_command(RedisCommand(words));
    EXPECT_TRUE(reply) << reply.error().display();
    // The failure is already recorded at this point; nil gives the helpers below a reply to read
    // from.
    return reply ? std::move(*reply) : RedisReply::nil();
  }
  std::string key(std::string_view rest) const { return redis_prefix() + "wf:" + std::string(rest); }
  // EXISTS answers with the number of given keys that exist, so with one key a 1 means present.
  bool exists(std::string_view rest) { return redis({"EXISTS", key(rest)}).integer == 1; }
  // The fields of a hash, sorted.
  std::vector<std::string> fields(std::string_view rest) {
    std::vector<std::string> out;
    for (const RedisReply& f : redis({"HKEYS", key(rest)}).elements) out.push_back(f.text);
    // HKEYS promises no order, so the names are sorted here and the expected lists in the tests
    // are written alphabetically.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The range 0 to -1 covers the whole sorted set, lowest score first. Members with equal scores
  // come in lexicographic order, so r1 and r2, both at 1000, read back as r1, r2.
  std::vector<std::string> members(std::string_view rest) {
    std::vector<std::string> out;
    for (const RedisReply& m : redis({"ZRANGE", key(rest), "0", "-1"}).elements) out.push_back(m.text);
    return out;
  }
  // Every workflow key under the test's prefix.
  std::vector<std::string> workflow_keys() {
    std::vector<std::string> out;
    // The prefix is escaped so that glob characters in it match only themselves; the closing * is
    // the one wildcard.
    for (const RedisReply& k : redis({"KEYS", ::tarvok::redis_glob_escape(redis_prefix()) + "wf:*"}).elements) {
      out.push_back(k.text);
    }
    return out;
  }
};

// Pins the exact key layout, because records already stored under one spelling could not be found
// under another. The prefix arrives with its own colon, and the builders add "wf:" straight after
// it.
TEST(RedisWorkflowKeys, AreThePrefixFollowedByWf) {
  EXPECT_EQ(redis_runs_by_state_key("tarvok:", "pending"), "tarvok:wf:runs:by_state:pending");
  EXPECT_EQ(redis_node_key("tarvok:", "R", "n"), "tarvok:wf:node:R:n");
  EXPECT_EQ(redis_definitions_by_name_key("tarvok:", "flow"), "tarvok:wf:def:by_name:flow");
  EXPECT_EQ(redis_children_key("tarvok:", "P"), "tarvok:wf:children:P");
}

// Both reply shapes list names and values in turn. The five elements a, 1, b, 2, c give two
// fields, and the last name is dropped because no value follows it. Nil is an empty map and no
// error, while an integer is refused.
TEST(RedisFieldMap, ReadsBothHashFormsAndRefusesTheRest) {
  const auto bulk = RedisReply::bulk;
  const struct {
    const char* name;
    RedisReply reply;
    std::map<std::string, std::string> fields;
    const char* error;
  } cases[] = {
      {"flat array with an odd last element",
       RedisReply::array({bulk("a"), bulk("1"), bulk("b"), bulk("2"), bulk("c")}),
       {{"a", "1"}, {"b", "2"}},
       nullptr},
      {"map",
       RedisReply::map({bulk("a"), bulk("1"), bulk("b"), RedisReply::integer_reply(2)}),
       {{"a", "1"}, {"b", "2"}},
       nullptr},
      {"a field twice keeps the later value",
       RedisReply::array({bulk("a"), bulk("1"), bulk("a"), bulk("")}),
       {{"a", ""}},
       nullptr},
      {"nil", RedisReply::nil(), {}, nullptr},
      {"integer", RedisReply::integer_reply(5), {}, "serialization error: unexpected HASH reply: int(5)"},
      {"field name not text", RedisReply::array({RedisReply::nil(), bulk("1")}), {}, "Incompatible type - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = redis_read_field_map(c.reply);
    if (c.error) {
      ASSERT_FALSE(map);
      // Only the start is compared, since the row for a field name that is not text gives just the
      // beginning of its message.
      EXPECT_TRUE(map.error().display().starts_with(c.error)) << map.error().display();
      continue;
    }
    ASSERT_TRUE(map) << map.error().display();
    std::map<std::string, std::string> texts;
    // The map holds replies rather than texts, so the integer 2 becomes "2" only in this
    // conversion.
    for (const auto& [name, value] : *map) texts[name] = ok(redis_field_text(value));
    EXPECT_EQ(texts, c.fields);
  }
}

// The rows sit on the edges of both widths: -2147483648 is the last value an i32 accepts, and
// -2147483649 is refused as too small. A leading plus and leading zeros are accepted; blanks,
// fractions and exponents are not.
TEST(RedisFieldNumbers, ParseLikeTheStoreWritesThem) {
  const struct {
    const char* text;
    bool wide;
    std::optional<std::int64_t> value;
    const char* error;
  } cases[] = {
      {"+7", false, 7, nullptr},
      {"-2147483648", false, INT32_MIN, nullptr},
      {"007", false, 7, nullptr},
      {"1.0", false, {}, "invalid i32 '1.0': invalid digit found in string"},
      {"", false, {}, "invalid i32 '': cannot parse integer from empty string"},
      {"-", false, {}, "invalid i32 '-': invalid digit found in string"},
      {" 1", false, {}, "invalid i32 ' 1': invalid digit found in string"},
      {"1e3", false, {}, "invalid i32 '1e3': invalid digit found in string"},
      {"2147483648", false, {}, "invalid i32 '2147483648': number too large to fit in target type"},
      {"-2147483649", false, {}, "invalid i32 '-2147483649': number too small to fit in target type"},
      {"9223372036854775807", true, INT64_MAX, nullptr},
      {"-9223372036854775808", true, INT64_MIN, nullptr},
      {"9223372036854775808", true, {}, "invalid i64 '9223372036854775808': number too large to fit in target type"},
      {"-9223372036854775809", true, {}, "invalid i64 '-9223372036854775809': number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::int64_t> got = redis_parse_i64_field(c.text);
    // For narrow rows the first result is thrown away and the text is parsed again as i32. This
    // matters for 2147483648, which fits an i64 but has to fail here. The i32 value is then
    // widened, so both kinds share the checks below.
    if (!c.wide) {
      auto narrow = redis_parse_i32_field(c.text);
      got = narrow ? Result<std::int64_t>(*narrow) : std::unexpected(narrow.error());
    }
    if (c.error) {
      EXPECT_EQ(error_of(got), std::string("serialization error: ") + c.error);
    } else {
      EXPECT_EQ(ok(got), *c.value);
    }
  }
}

// Each case stores a good definition, damages one field of its hash and reads it back. The message
// has to name the field or quote the bad value, since that is all a reader has to find the broken
// record by.
TEST_P(RedisWorkflowStoreTest, StoredDefinitionsDecodeOrFailWithTheFieldsName) {
  const WorkflowStore s = store();
  const struct {
    const char* name;
    std::function<void()> damage;
    const char* error;  // none: reads as version 7
  } cases[] = {
      {"no created_at",
       [&] {
         // A missing field takes a raw HDEL, because overwrite puts another value in place of the
         // old one.
         redis({"HDEL", key("def:d"), "created_at"});
       },
       "missing field 'created_at'"},
      {"version 1.0", [&] { overwrite(Stored::Definition, "d", "version", "1.0"); },
       "invalid i32 '1.0': invalid digit found in string"},
      {"version +7", [&] { overwrite(Stored::Definition, "d", "version", "+7"); }, nullptr},
      {"step_metadata an array", [&] { overwrite(Stored::Definition, "d", "step_metadata", "[]"); },
       "invalid workflow_definitions.step_metadata: invalid type: sequence, expected a map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys have to go before the next case: an insert is refused when the id is taken, and
    // also when the name already has that version.
    redis({"DEL", key("def:d"), key("def:by_name:flow")});
    ok(insert_workflow_definition(s, definition("d", "flow", 1)));
    c.damage();
    auto got = get_workflow_definition(s, "d");
    if (c.error) {
      EXPECT_EQ(error_of(got), std::string("serialization error: ") + c.error);
    } else {
      // The definition went in as version 1, so a 7 can only come from the overwritten field "+7".
      EXPECT_EQ(ok(std::move(got))->version, 7);
    }
  }
}

// Follows the records from insert to state change and checks the raw hashes and indexes at each
// step. The main rule is that an absent optional has no hash field at all, while an empty text
// does have one.
TEST_P(RedisWorkflowStoreTest, RecordsAreOneHashWithOnlyTheirPresentFields) {
  ok(insert_workflow_definition(store(), definition("d", "flow", 2)));
  EXPECT_EQ(fields("def:d"),
            (std::vector<std::string>{"created_at", "dag_data", "id", "name", "step_metadata", "version"}));
  EXPECT_EQ(members("def:by_name:flow"), std::vector<std::string>{"d"});
  // In the by-name index the score is the version, so the members of a name are ordered by
  // version.
  EXPECT_EQ(redis({"ZSCORE", key("def:by_name:flow"), "d"}).text, "2");

  // r1 has empty texts and r2 has none. The field lists below must therefore show params and error
  // for r1 and leave them out for r2.
  WorkflowRun empty_texts = run("r1", 1000);
  empty_texts.params = "";
  empty_texts.error = "";
  // The namespace field comes from the store the run is inserted through, as run() sets none. r2
  // goes through a store without a namespace and gets no such field.
  ok(insert_workflow_run(store(std::string("ns")), empty_texts));
  ok(insert_workflow_run(store(), run("r2", 1000)));
  EXPECT_EQ(fields("run:r1"), (std::vector<std::string>{"created_at", "definition_id", "error", "id", "namespace",
                                                        "params", "started_at", "state"}));
  EXPECT_EQ(fields("run:r2"), (std::vector<std::string>{"created_at", "definition_id", "id", "started_at", "state"}));
  // Runs of different namespaces share these indexes: r1 belongs to "ns" and r2 to none, yet both
  // are members. Whoever reads an index therefore has to filter by namespace afterwards.
  for (const char* index : {"runs:all", "runs:by_state:pending", "runs:by_def:def"}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(members(index), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(redis({"ZSCORE", key(index), "r1"}).text, "1000");
  }
  const WorkflowRun read = *ok(get_workflow_run(store(std::string("ns")), "r1"));
  // An absent optional does not compare equal to "", so these checks also prove that the empty
  // texts were not read back as missing.
  EXPECT_EQ(read.params, "");
  EXPECT_EQ(read.error, "");

  WorkflowNode n = node("r2", "n");
  n.error = "";
  ok(insert_workflow_node(store(), n));
  EXPECT_EQ(fields("node:r2:n"), (std::vector<std::string>{"error", "id", "node_name", "run_id", "status"}));
  EXPECT_EQ(ok(get_workflow_node(store(), "r2", "n"))->error, "");

  // The by-state index follows the state; the error goes when none is given.
  ok(set_workflow_run_state(store(), "r1", WorkflowState::Running, std::nullopt));
  EXPECT_EQ(members("runs:by_state:pending"), std::vector<std::string>{"r2"});
  EXPECT_EQ(members("runs:by_state:running"), std::vector<std::string>{"r1"});
  // Moving to another state index keeps created_at as the score, here still 1000, so a state
  // change does not alter the run's place in time order.
  EXPECT_EQ(redis({"ZSCORE", key("runs:by_state:running"), "r1"}).text, "1000");
  EXPECT_EQ(redis({"HEXISTS", key("run:r1"), "error"}).integer, 0);
}

// An id and a pair of name and version are guarded separately: d2 fails on flow version 1, and d1
// fails on its id although "other" is a new name. A refused insert must leave neither a hash nor
// an index entry behind.
TEST_P(RedisWorkflowStoreTest, TakenKeysAreRefusedWithoutWriting) {
  const WorkflowStore s = store();
  ok(insert_workflow_definition(s, definition("d1", "flow", 1)));
  EXPECT_EQ(error_of(insert_workflow_definition(s, definition("d2", "flow", 1))),
            "storage error: workflow definition 'flow' version 1 already exists");
  EXPECT_EQ(error_of(insert_workflow_definition(s, definition("d1", "other", 1))),
            "storage error: workflow definition id already taken: d1");
  EXPECT_FALSE(exists("def:d2"));
  EXPECT_FALSE(exists("def:by_name:other"));

  ok(insert_workflow_run(s, run("r")));
  EXPECT_EQ(error_of(insert_workflow_run(s, run("r", 5))), "workflow run id already taken: r");
  // A namespace does not open a second range of ids: the same run id is refused from another one
  // too. The created_at of 100 read below shows that neither attempt with 5 replaced the first
  // run.
  EXPECT_EQ(error_of(insert_workflow_run(store(std::string("ns")), run("r", 5))), "workflow run id already taken: r");
  EXPECT_EQ(ok(get_workflow_run(s, "r"))->created_at, 100);
}

// In Redis, setting a field on a missing key creates the hash, so an update has to check that the
// record exists or it would leave a partial one. The calls report the missing record differently:
// finalize and transition return false, the two run setters succeed quietly, and marking a node
// completed is an error.
TEST_P(RedisWorkflowStoreTest, WritesForUnknownRecordsCreateNoHash) {
  const WorkflowStore s = store();
  EXPECT_FALSE(ok(finalize_fan_out_parent(s, "ghost", "p", true, std::nullopt, 1)));
  EXPECT_FALSE(ok(finalize_fan_out_parent(s, "ghost", "p", false, std::string("e"), 1)));
  ok(set_workflow_run_state(s, "ghost", WorkflowState::Failed, std::string("e")));
  ok(set_workflow_run_completed_at(s, "ghost", 1));
  EXPECT_FALSE(ok(transition_workflow_run(s, "ghost", {WorkflowState::Pending}, WorkflowState::Failed, {}, 1)));
  EXPECT_EQ(error_of(mark_workflow_node_completed(s, "ghost", "p", 1, std::nullopt)),
            "node 'p' not found in workflow run ghost");
  EXPECT_FALSE(exists("node:ghost:p"));
  EXPECT_FALSE(exists("run:ghost"));
  // Looks beyond the two hashes: a state change that put "ghost" into a by-state index would leave
  // a key behind as well.
  EXPECT_EQ(workflow_keys(), std::vector<std::string>{});
}

// Redis identifies a cached script by the SHA-1 of its text, so any changed byte, even in the
// leading newline, gives another digest.
TEST_P(RedisWorkflowStoreTest, ScriptsGoByDigestAndReloadAfterAFlush) {
  const std::string& update = node_update_script().text();
  // The length and the opening line are checked beside the digest because they say more about a
  // mismatch than two different hashes do.
  EXPECT_EQ(update.size(), 147u);
  EXPECT_EQ(node_update_script().sha1(), "657a455f54e7730c0dd26357be099b6431e89e8d");
  EXPECT_TRUE(update.starts_with("\nif redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"));
  // The settling script differs from the update's on purpose: it refuses missing hashes and the
  // six settled statuses. Its digest is pinned so a change is a deliberate one.
  EXPECT_EQ(fan_out_finalize_script().sha1(), sha1_hex(fan_out_finalize_script().text()));
  EXPECT_EQ(fan_out_finalize_script().sha1(), "a935f3bc7e9cba37fd746cce7f0a7c425a1981b2");

  const WorkflowStore s = store();
  ok(insert_workflow_run(s, run("r")));
  // The parent p is stored as running because the settling script refuses a node that is already
  // settled.
  ok(insert_workflow_nodes(s, {node("r", "a"), node("r", "p", NodeStatus::Running)}));
  // The flush empties the server's script cache, so a call by digest alone is now answered with an
  // error. The write below has to succeed all the same, which takes the full text being sent
  // again.
  redis({"SCRIPT", "FLUSH"});
  ok(mark_workflow_node_running(s, "r", "a", 5));
  EXPECT_EQ(ok(get_workflow_node(s, "r", "a"))->started_at, 5);
  // Flushed a second time so that the settling script also starts from an empty cache; it has a
  // digest of its own.
  redis({"SCRIPT", "FLUSH"});
  EXPECT_TRUE(ok(finalize_fan_out_parent(s, "r", "p", true, std::nullopt, 9)));
}

// One large insert has to arrive complete, and a batch with a single clash has to leave nothing
// behind.
TEST_P(RedisWorkflowStoreTest, TenThousandFanOutChildrenGoInOneCallAndAFailedBatchWritesNone) {
  const WorkflowStore s = store();
  ok(insert_workflow_run(s, run("r")));
  std::vector<WorkflowNode> children;
  for (int i = 0; i < 10000; ++i) {
    WorkflowNode child = node("r", "fan[" + std::to_string(i) + "]");
    child.job_id = "job-" + std::to_string(i);
    children.push_back(std::move(child));
  }
  ok(insert_workflow_nodes(s, children));
  EXPECT_EQ(redis({"SCARD", key("run_nodes:r")}).integer, 10000);
  EXPECT_EQ(ok(get_workflow_node(s, "r", "fan[9999]"))->job_id, "job-9999");

  std::vector<WorkflowNode> again;
  for (int i = 0; i < 10; ++i) again.push_back(node("r", "more[" + std::to_string(i) + "]"));
  // The clash stands last, after ten new nodes. A store that wrote as it went would already have
  // created more[0] by the time it found the clash.
  again.push_back(node("r", "fan[9999]"));
  EXPECT_EQ(error_of(insert_workflow_nodes(s, again)),
            "storage error: node 'fan[9999]' already exists in workflow run r");
  EXPECT_FALSE(exists("node:r:more[0]"));
  EXPECT_EQ(redis({"SCARD", key("run_nodes:r")}).integer, 10000);
  // Neither "twice" is stored yet, so comparing with existing keys is not enough: the repeat has
  // to be found within the batch itself.
  EXPECT_EQ(error_of(insert_workflow_nodes(s, {node("r", "twice"), node("r", "twice")})),
            "storage error: node 'twice' already exists in workflow run r");
  EXPECT_FALSE(exists("node:r:twice"));
}

// Limit and offset count only runs that exist and pass the filters. Cutting the index first would
// give pages that are too short or shifted.
TEST_P(RedisWorkflowStoreTest, OffsetPagesAreCutAfterEveryFilter) {
  const WorkflowStore none = store(), a = store(std::string("A"));
  // Odd numbers go to namespace A and even ones to none: r1, r3 and r5 against r2 and r4. The
  // number is also created_at, so newest first means r5 down to r1.
  for (int i = 1; i <= 5; ++i) ok(insert_workflow_run(i % 2 ? a : none, run("r" + std::to_string(i), i)));
  redis({"DEL", key("run:r5")});  // the newest lost its hash but is still indexed
  auto ids = [](const std::vector<WorkflowRun>& runs) {
    std::vector<std::string> out;
    for (const WorkflowRun& r : runs) out.push_back(r.id);
    return out;
  };
  // With r5 skipped the order is r4, r3, r2, r1, and the first two make the page. Cutting before
  // the skip would take r5 and r4 and return r4 alone.
  EXPECT_EQ(ids(ok(list_workflow_runs(none, {}, {}, 2, 0))), (std::vector<std::string>{"r4", "r3"}));
  EXPECT_EQ(ids(ok(list_workflow_runs(none, {}, {}, 2, 2))), (std::vector<std::string>{"r2", "r1"}));
  // Namespace A has r3 and r1 left, so offset 1 gives r1. Counting the offset over all runs would
  // start from another place.
  EXPECT_EQ(ids(ok(list_workflow_runs(a, {}, {}, 1, 1))), std::vector<std::string>{"r1"});
  EXPECT_EQ(ids(ok(list_workflow_runs(a, {}, WorkflowState::Pending, 5, 0))), (std::vector<std::string>{"r3", "r1"}));
}

// A store whose pool can no longer reach the server: the proxy it was opened through is gone.
TEST_P(RedisWorkflowStoreTest, APoolThatCannotConnectFailsEveryOperationAsRedisConn) {
  auto info = parse_redis_url(::tarvok::testing::redis_test_url());
  ASSERT_TRUE(info);
  // Held by pointer so that the proxy can be destroyed in the middle of the test while the storage
  // opened through it lives on.
  auto proxy = std::make_unique<::tarvok::testing::TcpProxy>(info->host, info->port);
  auto opened = Storage::open_redis(::tarvok::testing::redis_url_through(*proxy), redis_prefix());
  ASSERT_TRUE(opened) << opened.error().display();
  // This has to come after the storage is opened, since opening is expected to succeed; from here
  // on the pool has nothing to connect to.
  proxy.reset();

  using Op = std::function<std::string(const WorkflowStore&)>;
  // Each entry reduces one store function to its error text, so functions with different result
  // types fit one table. A new store function is covered only once it gets an entry here.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"insert definition", [](auto& s) { return error_of(insert_workflow_definition(s, definition("d", "f", 1))); }},
      {"find definition", [](auto& s) { return error_of(find_workflow_definition(s, "f", 1)); }},
      {"find latest", [](auto& s) { return error_of(find_workflow_definition(s, "f", std::nullopt)); }},
      {"get definition", [](auto& s) { return error_of(get_workflow_definition(s, "d")); }},
      {"insert run", [](auto& s) { return error_of(insert_workflow_run(s, run("r"))); }},
      {"get run", [](auto& s) { return error_of(get_workflow_run(s, "r")); }},
      {"list runs", [](auto& s) { return error_of(list_workflow_runs(s, {}, {}, 10, 0)); }},
      {"list runs after", [](auto& s) { return error_of(list_workflow_runs_after(s, {}, {}, 10, {})); }},
      {"list children", [](auto& s) { return error_of(list_child_workflow_runs(s, "r")); }},
      {"set state", [](auto& s) { return error_of(set_workflow_run_state(s, "r", WorkflowState::Failed, {})); }},
      {"set completed_at", [](auto& s) { return error_of(set_workflow_run_completed_at(s, "r", 1)); }},
      {"transition",
       [](auto& s) {
         return error_of(transition_workflow_run(s, "r", {WorkflowState::Pending}, WorkflowState::Failed, {}, {}));
       }},
      {"get node", [](auto& s) { return error_of(get_workflow_node(s, "r", "n")); }},
      {"list nodes", [](auto& s) { return error_of(list_workflow_nodes(s, "r")); }},
      {"list nodes by prefix", [](auto& s) { return error_of(list_workflow_nodes_by_prefix(s, "r", "n[")); }},
      {"insert node", [](auto& s) { return error_of(insert_workflow_node(s, node("r", "n"))); }},
      {"insert nodes", [](auto& s) { return error_of(insert_workflow_nodes(s, {node("r", "n")})); }},
      {"set job id", [](auto& s) { return error_of(set_workflow_node_job_id(s, "r", "n", "j")); }},
      {"set status", [](auto& s) { return error_of(set_workflow_node_status(s, "r", "n", NodeStatus::Skipped)); }},
      {"running", [](auto& s) { return error_of(mark_workflow_node_running(s, "r", "n", 1)); }},
      {"completed", [](auto& s) { return error_of(mark_workflow_node_completed(s, "r", "n", 1, std::nullopt)); }},
      {"failed", [](auto& s) { return error_of(mark_workflow_node_failed(s, "r", "n", "e")); }},
      {"fan-out count", [](auto& s) { return error_of(set_workflow_node_fan_out_count(s, "r", "n", 2)); }},
      {"compensating", [](auto& s) { return error_of(mark_workflow_node_compensating(s, "r", "n", "j", 1)); }},
      {"compensated", [](auto& s) { return error_of(mark_workflow_node_compensated(s, "r", "n", 1)); }},
      {"compensation failed",
       [](auto& s) { return error_of(mark_workflow_node_compensation_failed(s, "r", "n", "e", 1)); }},
      {"finalize", [](auto& s) { return error_of(finalize_fan_out_parent(s, "r", "n", true, std::nullopt, 1)); }},
  };
  for (const Namespace& ns : {Namespace(), Namespace("ns")}) {
    // Opening a workflow store on the dead storage is still expected to work, so the failure must
    // come from the operation itself. It has to be an error in both namespace settings, not an
    // empty list or a false that looks like a missing record.
    const WorkflowStore unreachable = *open_workflow_store(*opened, ns, false);
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(name) + (ns ? " in a namespace" : ""));
      const std::string error = op(unreachable);
      EXPECT_TRUE(error.starts_with("redis conn: Redis connection error: ")) << error;
    }
  }
  // The fixture's own connection does not depend on the proxy, so it can still look and confirm
  // that no operation wrote a key.
  EXPECT_EQ(workflow_keys(), std::vector<std::string>{});
}

// TEST_P bodies run only for an instantiated suite. Redis is the one backend listed because the
// tests read its raw keys.
TARVOK_STORAGE_BACKENDS(RedisWorkflowStoreTest, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::workflow::testing

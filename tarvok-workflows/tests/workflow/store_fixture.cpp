#include "workflow/store_fixture.hpp"

#include "redis_client/glob.hpp"
#include "workflow/redis_fields.hpp"

namespace tarvok::workflow::testing {

namespace {

// A text as an SQL string literal.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

const char* table_of(Stored kind) {
  switch (kind) {
    case Stored::Definition:
      return "workflow_definitions";
    case Stored::Run:
      return "workflow_runs";
    case Stored::Node:
      return "workflow_nodes";
  }
  return "";
}

}  // namespace

std::string WorkflowStoreTest::redis_key_of(Stored kind, const std::string& id, const std::string& node) const {
  switch (kind) {
    case Stored::Definition:
      return redis_definition_key(redis_prefix(), id);
    case Stored::Run:
      return redis_run_key(redis_prefix(), id);
    case Stored::Node:
      return redis_node_key(redis_prefix(), id, node);
  }
  return "";
}

std::string WorkflowStoreTest::sql_where(Stored kind, const std::string& id, const std::string& node) const {
  if (kind == Stored::Node) return " WHERE run_id = " + quoted(id) + " AND node_name = " + quoted(node);
  return " WHERE id = " + quoted(id);
}

std::optional<std::string> WorkflowStoreTest::stored(Stored kind, const std::string& id, const std::string& field,
                                                     const std::string& node) {
  if (is_sql()) {
    auto rows = strings("SELECT " + field + " FROM " + table_of(kind) + sql_where(kind, id, node));
    if (rows.empty() || rows[0] == "NULL") return std::nullopt;
    return rows[0];
  }
  auto reply = redis_keys()->connection().run_command(RedisCommand{"HGET", redis_key_of(kind, id, node), field});
  EXPECT_TRUE(reply) << reply.error().display();
  if (!reply || reply->is_nil()) return std::nullopt;
  return reply->text;
}

void WorkflowStoreTest::overwrite(Stored kind, const std::string& id, const std::string& field,
                                  const std::string& value, const std::string& node) {
  if (is_sql()) {
    exec("UPDATE " + std::string(table_of(kind)) + " SET " + field + " = " + quoted(value) + sql_where(kind, id, node));
    return;
  }
  auto done = redis_keys()->connection().run_command(RedisCommand{"HSET", redis_key_of(kind, id, node), field, value});
  ASSERT_TRUE(done) << done.error().display();
}

std::vector<std::string> WorkflowStoreTest::indexed_states(const std::string& run_id) {
  if (is_sql()) return strings("SELECT state FROM workflow_runs" + sql_where(Stored::Run, run_id, ""));
  std::vector<std::string> states;
  RedisConnection conn = redis_keys()->connection();
  for (int s = 0; s <= static_cast<int>(WorkflowState::CompensationFailed); ++s) {
    const std::string_view text = workflow_state_text(static_cast<WorkflowState>(s));
    auto score = conn.run_command(RedisCommand{"ZSCORE", redis_runs_by_state_key(redis_prefix(), text), run_id});
    EXPECT_TRUE(score) << score.error().display();
    if (score && !score->is_nil()) states.emplace_back(text);
  }
  return states;
}

std::vector<std::string> WorkflowStoreTest::stored_ids(Stored kind) {
  if (is_sql()) return strings(std::string("SELECT id FROM ") + table_of(kind));
  // The key every hash of the kind starts with; node keys go on with the run id.
  std::string start = redis_key_of(kind, "", "");
  if (kind == Stored::Node) start.pop_back();
  // Definition keys share their start with the definitions-by-name index.
  const std::string by_name = redis_definitions_by_name_key(redis_prefix(), "");
  std::vector<std::string> ids;
  std::string cursor = "0";
  do {
    RedisReply page = redis({"SCAN", cursor, "MATCH", redis_glob_escape(start) + "*", "COUNT", "500"});
    if (page.elements.size() != 2) {
      ADD_FAILURE() << "SCAN under " << start;
      break;
    }
    cursor = page.elements[0].text;
    for (const RedisReply& key : page.elements[1].elements) {
      if (kind == Stored::Definition && key.text.starts_with(by_name)) continue;
      ids.push_back(redis({"HGET", key.text, "id"}).text);
    }
  } while (cursor != "0");
  return ids;
}

}  // namespace tarvok::workflow::testing

/*
 * Maps workflow definitions, runs and nodes to Redis hashes and back, and builds the keys they
 * live under. For writing, a record becomes a list of field and text pairs, with empty optionals
 * left out. For reading, redis_read_field_map first turns a reply into a map by field name, and
 * the decode functions then pick out each field and convert it. Failures travel up through TRY, so
 * a decoder returns a whole record or the first error. Field names are spelled out on both sides
 * and must stay equal.
 */
#include "workflow/redis_fields.hpp"

#include <fmt/format.h>

#include <limits>

namespace tarvok::workflow {

namespace {

// The prefix is used as given, with no separator added: "app:" and "runs:all" make
// "app:wf:runs:all". The 3 in the reservation is the length of "wf:".
std::string field_key(std::string_view prefix, std::string_view rest) {
  std::string out;
  out.reserve(prefix.size() + 3 + rest.size());
  out.append(prefix).append("wf:").append(rest);
  return out;
}

// The kind brings its own closing colon: "t:", "run:" and "r1" make "t:wf:run:r1".
std::string field_key(std::string_view prefix, std::string_view kind, std::string_view part) {
  return field_key(prefix, fmt::format("{}{}", kind, part));
}

CoreError serialization(std::string message) {
  return core_error::Serialization{std::move(message)};
}

// How a reply reads in an error text.
std::string render_reply(const RedisReply& reply) {
  switch (reply.kind) {
    case RedisReplyKind::Nil:
      return "nil";
    case RedisReplyKind::Status:
      return fmt::format("status(\"{}\")", reply.text);
    case RedisReplyKind::Error:
      return fmt::format("error(\"{}\")", reply.text);
    case RedisReplyKind::Integer:
      return fmt::format("int({})", reply.integer);
    case RedisReplyKind::Bulk:
      return fmt::format("bulk(\"{}\")", reply.text);
    case RedisReplyKind::Array:
      return fmt::format("array of {}", reply.elements.size());
    case RedisReplyKind::Map:
      // Names and values alternate in one flat list, so six elements are a map of 3.
      return fmt::format("map of {}", reply.elements.size() / 2);
  }
  return "unknown reply";
}

// A reply of the wrong type becomes StepUnavailable, while unreadable content, such as a bad
// number, becomes a Serialization error.
CoreError incompatible_type(const RedisReply& reply) {
  return core_error::StepUnavailable{fmt::format(
      "Incompatible type - Response was of incompatible type: \"not a text\" (response was {})", render_reply(reply))};
}

// Accepts one optional sign and then at least one decimal digit, with nothing before or after.
// "+7" and "007" both give 7; an empty text, a lone "-" and " 7" are errors that quote the text.
template <class T>
Result<T> parse_integer(std::string_view text, std::string_view type) {
  auto fail = [&](std::string_view reason) -> Result<T> {
    return std::unexpected(serialization(fmt::format("invalid {} '{}': {}", type, text, reason)));
  };
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::size_t i = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') ++i;
  // Catches a sign with no digits, which the loop below would otherwise return as 0.
  if (i == text.size()) return fail("invalid digit found in string");
  T value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const T digit = static_cast<T>(c - '0');
    // Accumulated towards its sign, so the most negative value parses too.
    if (negative) {
      // Checked before multiplying, since signed overflow is undefined. For i32 with value
      // -214748364, a next digit of 8 gives the limit -214748364 and passes, ending at
      // -2147483648. A 9 gives -214748363, and the value lies below it, so it fails.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return fail("number too small to fit in target type");
      value = static_cast<T>(value * 10 - digit);
    } else {
      // The mirror case: after 214748364 a 7 still fits, giving 2147483647, while an 8 lowers the
      // limit to 214748363 and fails.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return fail("number too large to fit in target type");
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

// The pointer from the lookup is used at once and the text is copied out, so the result does not
// depend on the map.
Result<std::string> required_text(const RedisFieldMap& map, std::string_view name) {
  return redis_field_text(*TRY(redis_required_field(map, name)));
}

// Absent and unreadable stay apart: a field that is missing or nil gives an empty optional, but a
// present text that does not parse is an error.
template <class T, class Parse>
Result<std::optional<T>> optional_number(const RedisFieldMap& map, std::string_view name, Parse parse) {
  std::optional<std::string> text = TRY(redis_optional_field_text(map, name));
  if (!text) return std::optional<T>();
  return std::optional<T>(TRY(parse(*text)));
}

Result<std::optional<std::int64_t>> optional_i64(const RedisFieldMap& map, std::string_view name) {
  return optional_number<std::int64_t>(map, name, redis_parse_i64_field);
}

// An empty optional adds no pair, while an empty string is written as an empty value, so the two
// can be told apart on reading. The list therefore says nothing about removing a field stored
// earlier.
void add_optional(RedisFieldPairs& pairs, std::string_view field, const std::optional<std::string>& value) {
  if (value) pairs.emplace_back(field, *value);
}

void add_optional(RedisFieldPairs& pairs, std::string_view field, const std::optional<std::int64_t>& value) {
  if (value) pairs.emplace_back(field, std::to_string(*value));
}

}  // namespace

std::string redis_definition_key(std::string_view prefix, std::string_view definition_id) {
  return field_key(prefix, "def:", definition_id);
}
std::string redis_definitions_by_name_key(std::string_view prefix, std::string_view name) {
  return field_key(prefix, "def:by_name:", name);
}
std::string redis_run_key(std::string_view prefix, std::string_view run_id) {
  return field_key(prefix, "run:", run_id);
}
std::string redis_all_runs_key(std::string_view prefix) {
  return field_key(prefix, "runs:all");
}
std::string redis_runs_by_definition_key(std::string_view prefix, std::string_view definition_id) {
  return field_key(prefix, "runs:by_def:", definition_id);
}
// Takes the stored text and not the enum, so callers should pass what workflow_state_text returns:
// "t:" and "running" make "t:wf:runs:by_state:running".
std::string redis_runs_by_state_key(std::string_view prefix, std::string_view state_text) {
  return field_key(prefix, "runs:by_state:", state_text);
}
std::string redis_children_key(std::string_view prefix, std::string_view parent_run_id) {
  return field_key(prefix, "children:", parent_run_id);
}
std::string redis_run_nodes_key(std::string_view prefix, std::string_view run_id) {
  return field_key(prefix, "run_nodes:", run_id);
}
// The run id comes before the node name: node build of run r1 under "t:" is "t:wf:node:r1:build".
std::string redis_node_key(std::string_view prefix, std::string_view run_id, std::string_view node_name) {
  return field_key(prefix, fmt::format("node:{}:{}", run_id, node_name));
}

// Nil and an empty array both give an empty map and not an error, so a caller has to test for
// emptiness to notice a hash that does not exist. Arrays and maps are read alike because both keep
// names and values alternating in elements.
Result<RedisFieldMap> redis_read_field_map(const RedisReply& reply) {
  RedisFieldMap map;
  if (reply.is_nil()) return map;
  if (reply.kind != RedisReplyKind::Array && reply.kind != RedisReplyKind::Map) {
    return std::unexpected(serialization(fmt::format("unexpected HASH reply: {}", render_reply(reply))));
  }
  const std::vector<RedisReply>& e = reply.elements;
  // Steps over whole pairs, and the bound keeps e[i + 1] inside the list. If a name occurs twice,
  // the later value replaces the earlier one.
  for (std::size_t i = 0; i + 1 < e.size(); i += 2) {
    const std::string* name = e[i].as_text();
    if (name == nullptr) return std::unexpected(incompatible_type(e[i]));
    map.insert_or_assign(*name, e[i + 1]);
  }
  return map;
}

// The returned pointer leads into the map, so it is good only while the map lives and the entry is
// not removed.
Result<const RedisReply*> redis_required_field(const RedisFieldMap& map, std::string_view name) {
  const RedisReply* value = redis_optional_field(map, name);
  if (value == nullptr) return std::unexpected(serialization(fmt::format("missing field '{}'", name)));
  return value;
}

// A null pointer means that the name is absent. A field that is present with a nil value still
// gives a pointer, so callers that treat nil as absent must test for it.
const RedisReply* redis_optional_field(const RedisFieldMap& map, std::string_view name) {
  auto found = map.find(name);
  return found == map.end() ? nullptr : &found->second;
}

Result<std::string> redis_field_text(const RedisReply& value) {
  if (const std::string* text = value.as_text()) return *text;
  // An integer reply is turned into decimal text, so the number parsers need to handle only one
  // form.
  if (auto n = value.as_integer()) return std::to_string(*n);
  return std::unexpected(incompatible_type(value));
}

Result<std::vector<std::uint8_t>> redis_field_bytes(const RedisReply& value) {
  const std::string text = TRY(redis_field_text(value));
  // Copied byte for byte, zero bytes included, so the graph data comes back exactly as
  // redis_definition_fields wrote it.
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Result<std::optional<std::string>> redis_optional_field_text(const RedisFieldMap& map, std::string_view name) {
  const RedisReply* value = redis_optional_field(map, name);
  // A nil value counts as absent here, unlike in redis_required_field, which looks only at whether
  // the name exists.
  if (value == nullptr || value->is_nil()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(redis_field_text(*value)));
}

Result<std::int32_t> redis_parse_i32_field(std::string_view text) {
  return parse_integer<std::int32_t>(text, "i32");
}

Result<std::int64_t> redis_parse_i64_field(std::string_view text) {
  return parse_integer<std::int64_t>(text, "i64");
}

RedisFieldPairs redis_definition_fields(const WorkflowDefinition& d) {
  return {{"id", d.id},
          {"name", d.name},
          {"version", std::to_string(d.version)},
          {"dag_data", std::string(d.dag_data.begin(), d.dag_data.end())},
          {"step_metadata", encode_step_metadata_map_json(d.step_metadata)},
          {"created_at", std::to_string(d.created_at)}};
}

// The id, definition_id, state and created_at pairs are written for every run, and these are the
// four fields that decode_workflow_run_hash requires.
RedisFieldPairs redis_run_fields(const WorkflowRun& run, const std::optional<std::string>& namespace_name) {
  RedisFieldPairs pairs{{"id", run.id}, {"definition_id", run.definition_id}};
  add_optional(pairs, "params", run.params);
  pairs.emplace_back("state", std::string(workflow_state_text(run.state)));
  add_optional(pairs, "started_at", run.started_at);
  add_optional(pairs, "completed_at", run.completed_at);
  add_optional(pairs, "error", run.error);
  add_optional(pairs, "parent_run_id", run.parent_run_id);
  add_optional(pairs, "parent_node_name", run.parent_node_name);
  add_optional(pairs, "traceparent", run.traceparent);
  add_optional(pairs, "tracestate", run.tracestate);
  add_optional(pairs, "namespace", namespace_name);
  pairs.emplace_back("created_at", std::to_string(run.created_at));
  return pairs;
}

// The id, run_id, node_name and status pairs are written for every node; the decoder requires
// these four and treats the rest as optional.
RedisFieldPairs redis_node_fields(const WorkflowNode& n) {
  RedisFieldPairs pairs{{"id", n.id}, {"run_id", n.run_id}, {"node_name", n.node_name}};
  add_optional(pairs, "job_id", n.job_id);
  pairs.emplace_back("status", std::string(node_status_text(n.status)));
  add_optional(pairs, "result_hash", n.result_hash);
  if (n.fan_out_count) pairs.emplace_back("fan_out_count", std::to_string(*n.fan_out_count));
  add_optional(pairs, "started_at", n.started_at);
  add_optional(pairs, "completed_at", n.completed_at);
  add_optional(pairs, "error", n.error);
  add_optional(pairs, "compensation_job_id", n.compensation_job_id);
  add_optional(pairs, "compensation_started_at", n.compensation_started_at);
  add_optional(pairs, "compensation_completed_at", n.compensation_completed_at);
  add_optional(pairs, "compensation_error", n.compensation_error);
  return pairs;
}

Result<WorkflowDefinition> decode_workflow_definition_hash(const RedisFieldMap& map) {
  WorkflowDefinition d;
  d.id = TRY(required_text(map, "id"));
  d.name = TRY(required_text(map, "name"));
  d.version = TRY(redis_parse_i32_field(TRY(required_text(map, "version"))));
  d.dag_data = TRY(redis_field_bytes(*TRY(redis_required_field(map, "dag_data"))));
  const std::string metadata = TRY(required_text(map, "step_metadata"));
  d.created_at = TRY(redis_parse_i64_field(TRY(required_text(map, "created_at"))));
  // Checked by hand and not with TRY, so that the parser's text can be wrapped in a Serialization
  // error naming the field. It runs after created_at is read, so a hash with both fields bad
  // reports created_at.
  auto parsed = parse_step_metadata_map(metadata);
  if (!parsed) {
    return std::unexpected(
        serialization(fmt::format("invalid workflow_definitions.step_metadata: {}", parsed.error().display())));
  }
  d.step_metadata = std::move(*parsed);
  return d;
}

Result<WorkflowRun> decode_workflow_run_hash(const RedisFieldMap& map) {
  WorkflowRun r;
  r.id = TRY(required_text(map, "id"));
  r.definition_id = TRY(required_text(map, "definition_id"));
  r.params = TRY(redis_optional_field_text(map, "params"));
  // A missing state field is an error, but a text that matches no state is read as Pending.
  r.state = stored_workflow_state(TRY(required_text(map, "state")));
  r.started_at = TRY(optional_i64(map, "started_at"));
  r.completed_at = TRY(optional_i64(map, "completed_at"));
  r.error = TRY(redis_optional_field_text(map, "error"));
  r.parent_run_id = TRY(redis_optional_field_text(map, "parent_run_id"));
  r.parent_node_name = TRY(redis_optional_field_text(map, "parent_node_name"));
  r.created_at = TRY(redis_parse_i64_field(TRY(required_text(map, "created_at"))));
  r.traceparent = TRY(redis_optional_field_text(map, "traceparent"));
  r.tracestate = TRY(redis_optional_field_text(map, "tracestate"));
  return r;
}

Result<WorkflowNode> decode_workflow_node_hash(const RedisFieldMap& map) {
  WorkflowNode n;
  n.id = TRY(required_text(map, "id"));
  n.run_id = TRY(required_text(map, "run_id"));
  n.node_name = TRY(required_text(map, "node_name"));
  // As with a run's state, the field must exist, while an unknown text becomes Pending.
  n.status = stored_node_status(TRY(required_text(map, "status")));
  n.job_id = TRY(redis_optional_field_text(map, "job_id"));
  n.result_hash = TRY(redis_optional_field_text(map, "result_hash"));
  // Read as 32 bits to match the record, so "2147483648" is refused as too large although it would
  // fit the 64-bit fields below.
  n.fan_out_count = TRY(optional_number<std::int32_t>(map, "fan_out_count", redis_parse_i32_field));
  n.started_at = TRY(optional_i64(map, "started_at"));
  n.completed_at = TRY(optional_i64(map, "completed_at"));
  n.error = TRY(redis_optional_field_text(map, "error"));
  n.compensation_job_id = TRY(redis_optional_field_text(map, "compensation_job_id"));
  n.compensation_started_at = TRY(optional_i64(map, "compensation_started_at"));
  n.compensation_completed_at = TRY(optional_i64(map, "compensation_completed_at"));
  n.compensation_error = TRY(redis_optional_field_text(map, "compensation_error"));
  return n;
}

}  // namespace tarvok::workflow

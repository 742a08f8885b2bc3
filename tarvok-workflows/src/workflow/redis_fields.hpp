#pragma once
// How the Redis workflow store lays out its keys and turns records into hash fields and back.
//
// Keys: the queue's key prefix followed directly by "wf:" and the key's parts (the prefix brings
// its own final ':'); no key holds a namespace. Each record is one hash with one field per record
// field: texts and bytes as they are, integers in decimal, states and statuses as their texts. An
// absent optional value is an absent field, and a present field, even an empty one, is a value.
//
// Decoding failures are the Serialization error: "missing field '{}'", "invalid i32 '{}': {}" /
// "invalid i64 '{}': {}", "unexpected HASH reply: {}", "invalid workflow_definitions.step_metadata:
// {}". A reply value that is not text is StepUnavailable "Incompatible type - {}".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "redis_client/command.hpp"
#include "workflow/records.hpp"

namespace tarvok::workflow {

// ---- Keys --------------------------------------------------------------------------------------

std::string redis_definition_key(std::string_view prefix, std::string_view definition_id);
std::string redis_definitions_by_name_key(std::string_view prefix, std::string_view name);
std::string redis_run_key(std::string_view prefix, std::string_view run_id);
std::string redis_all_runs_key(std::string_view prefix);
std::string redis_runs_by_definition_key(std::string_view prefix, std::string_view definition_id);
std::string redis_runs_by_state_key(std::string_view prefix, std::string_view state_text);
std::string redis_children_key(std::string_view prefix, std::string_view parent_run_id);
std::string redis_run_nodes_key(std::string_view prefix, std::string_view run_id);
std::string redis_node_key(std::string_view prefix, std::string_view run_id, std::string_view node_name);

// ---- Field maps --------------------------------------------------------------------------------

// An HGETALL reply by field name; values are converted only when a reader asks for them.
using RedisFieldMap = std::map<std::string, RedisReply, std::less<>>;

// A map reply entry by entry; an array reply in pairs of field and value (a last element without
// a partner is dropped); nil the empty map. A field given twice keeps its later value. Any other
// reply fails with "unexpected HASH reply: {}"; a field name that is not text with "Incompatible
// type - {}". A hash that does not exist reads as the empty map, which every reader takes as an
// absent record.
Result<RedisFieldMap> redis_read_field_map(const RedisReply& reply);

// The value of a present field; a missing one is "missing field '{name}'".
Result<const RedisReply*> redis_required_field(const RedisFieldMap& map, std::string_view name);
// The value of the field, or none when it is missing; never an error.
const RedisReply* redis_optional_field(const RedisFieldMap& map, std::string_view name);
// A text, status or integer reply as text; anything else is "Incompatible type - {}".
Result<std::string> redis_field_text(const RedisReply& value);
Result<std::vector<std::uint8_t>> redis_field_bytes(const RedisReply& value);
// None for a missing field or a nil value, else the value as text.
Result<std::optional<std::string>> redis_optional_field_text(const RedisFieldMap& map, std::string_view name);

// The whole text is an optional '+' or '-' and one or more ASCII digits within the type's range.
// The reason after "invalid i32 '{text}': " is one of "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type", "number too small to
// fit in target type".
Result<std::int32_t> redis_parse_i32_field(std::string_view text);
Result<std::int64_t> redis_parse_i64_field(std::string_view text);

// ---- Records -----------------------------------------------------------------------------------

// One hash field and its value, in a record's writing order.
using RedisFieldPairs = std::vector<std::pair<std::string_view, std::string>>;

// "id", "name", "version", "dag_data", "step_metadata" (the JSON text), "created_at".
RedisFieldPairs redis_definition_fields(const WorkflowDefinition& definition);
// "id", "definition_id", "params"?, "state", "started_at"?, "completed_at"?, "error"?,
// "parent_run_id"?, "parent_node_name"?, "traceparent"?, "tracestate"?, "namespace"? (the store's,
// only when it has one), "created_at".
RedisFieldPairs redis_run_fields(const WorkflowRun& run, const std::optional<std::string>& namespace_name);
// "id", "run_id", "node_name", "job_id"?, "status", "result_hash"?, "fan_out_count"?,
// "started_at"?, "completed_at"?, "error"?, "compensation_job_id"?, "compensation_started_at"?,
// "compensation_completed_at"?, "compensation_error"?.
RedisFieldPairs redis_node_fields(const WorkflowNode& node);

// Every field required, read in writing order (the first failure ends the read), then the step
// metadata parsed. Other fields are ignored.
Result<WorkflowDefinition> decode_workflow_definition_hash(const RedisFieldMap& map);
// Required "id", "definition_id", "state", "created_at"; a state or status text that names none
// reads as pending. Other fields ("namespace" among them) are ignored.
Result<WorkflowRun> decode_workflow_run_hash(const RedisFieldMap& map);
// Required "id", "run_id", "node_name", "status".
Result<WorkflowNode> decode_workflow_node_hash(const RedisFieldMap& map);

}  // namespace tarvok::workflow

#pragma once
// The metadata of a workflow's steps and its JSON form: one object, step name to StepMetadata
// object, "task_name" first and each present optional member after it in field order (an absent
// field is left out, never written as null). The Python builder writes the same text per step.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_error.hpp"

namespace tarvok::workflow {

struct StepMetadata {
  std::string task_name;
  std::optional<std::string> queue;
  std::optional<std::string> args_template;
  std::optional<std::string> kwargs_template;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::int32_t> priority;
  std::optional<std::string> fan_out;
  std::optional<std::string> fan_in;
  std::optional<std::string> condition;
  std::optional<std::string> gate;
  std::optional<std::string> sub_workflow;
  std::optional<std::string> compensate;
  std::optional<std::string> cache;

  bool operator==(const StepMetadata&) const = default;
};

// Step name to metadata. The order of entries carries no meaning.
using StepMetadataMap = std::map<std::string, StepMetadata>;

// One step as a compact JSON object.
std::string encode_step_metadata_json(const StepMetadata& metadata);
// The whole map as one compact JSON object, entries in the map's order, each value as
// encode_step_metadata_json writes it; an empty map is "{}".
std::string encode_step_metadata_map_json(const StepMetadataMap& map);

// Reads one JSON object (white space around it allowed) of step objects. Within a step, members
// are matched by exact name; others are skipped whatever their value; a known member given twice
// fails with "duplicate field `{}`", an object without "task_name" with "missing field
// `task_name`"; null reads as absent; a value of another JSON type, an integer out of its field's
// range or a number with a fraction fails with the reader's text. A step value that is not an
// object fails; a step name given twice keeps the value given last. The first fault is returned
// with its position, never a partial map.
json::JsonResult<StepMetadataMap> parse_step_metadata_map(std::string_view text);

// Same names and, per name, equal records (texts byte for byte, an absent field equal only to an
// absent one).
bool step_metadata_maps_equal(const StepMetadataMap& a, const StepMetadataMap& b);

}  // namespace tarvok::workflow

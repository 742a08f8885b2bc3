#pragma once
// StepFailureKind: why the scheduler side refused a step commit, carried in the optional `failure`
// member of a step acknowledgement.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "json/json_error.hpp"
#include "json/value.hpp"

namespace tarvok {

enum class StepFailureKind : std::uint8_t {
  Retryable = 0,   // the commit cannot be made now
  Permanent = 1,   // the step is refused for good
  Superseded = 2,  // another holder took over the job's execution claim
};

std::string_view step_failure_kind_name(StepFailureKind kind);
// "retryable", "permanent" or "superseded"; an acknowledgement without a failure writes null.
void write_json(json::Writer& w, StepFailureKind kind);

// A buffered enumeration value split in two: the part naming the variant and what came with it
// (nothing for a string; the member's value for a one-member object).
struct StepFailureKindContent {
  StepFailureKind kind = StepFailureKind::Retryable;
  std::optional<json::Value> value;
};

// Which kind the variant part names: exactly one of the three names, or an unsigned index 0 to 2.
// The value part comes back untouched. Errors carry no position (the value is already buffered).
json::JsonResult<StepFailureKindContent> content_to_step_failure_kind(const json::Value& variant,
                                                                      std::optional<json::Value> value);
// The same match for a variant name given as raw bytes; bytes that are not UTF-8 are quoted in the
// error with replacement characters.
json::JsonResult<StepFailureKind> visit_step_failure_kind(std::span<const std::uint8_t> name);

// A StepFailureKind from a buffered value: the name as a string, or a one-member object whose key
// is the name and whose value is null or {}.
json::JsonResult<StepFailureKind> deserialize_step_failure_kind(const json::Value& value);

}  // namespace tarvok

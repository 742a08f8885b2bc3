#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json_error.hpp"

namespace tarvok {

namespace json {
class Reader;
class Writer;
}  // namespace json

// The kind of a durable step: stored as "run" / "sleep".
enum class StepKind : std::uint8_t { Run, Sleep };

std::string_view step_kind_name(StepKind kind);
// Exact, case-sensitive: "run" or "sleep".
std::optional<StepKind> step_kind_from_name(std::string_view name);

// JSON form: the string "run" / "sleep"; read also from {"run":null} / {"sleep":null}.
json::Status read_json(json::Reader& r, StepKind& out);
void write_json(json::Writer& w, StepKind kind);
// A document holding one StepKind.
json::JsonResult<StepKind> decode_step_kind(std::string_view text);

}  // namespace tarvok

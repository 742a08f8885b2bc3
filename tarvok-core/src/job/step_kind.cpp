/*
 * Maps StepKind to its stored name and back through one name table, shared by the plain lookup and
 * by the JSON reader and writer.
 */
#include "job/step_kind.hpp"

#include <array>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace tarvok {

namespace {
// Positions equal the enum values, which the casts below depend on; a new kind needs its name at
// the same position.
constexpr std::array<std::string_view, 2> kStepKindNames = {"run", "sleep"};
}  // namespace

std::string_view step_kind_name(StepKind kind) {
  return kStepKindNames[static_cast<std::size_t>(kind)];
}

std::optional<StepKind> step_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStepKindNames.size(); ++i) {
    if (kStepKindNames[i] == name) return static_cast<StepKind>(i);
  }
  return std::nullopt;
}

json::Status read_json(json::Reader& r, StepKind& out) {
  auto index = json::read_unit_variant(r, kStepKindNames);
  // On failure `out` keeps its earlier value.
  if (!index) return std::unexpected(std::move(index).error());
  out = static_cast<StepKind>(*index);
  return {};
}

void write_json(json::Writer& w, StepKind kind) {
  w.string(step_kind_name(kind));
}

json::JsonResult<StepKind> decode_step_kind(std::string_view text) {
  return json::decode<StepKind>(text);
}

}  // namespace tarvok

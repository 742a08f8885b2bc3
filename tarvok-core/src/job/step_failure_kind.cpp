/*
 * Converts step failure kinds to and from their JSON names, reading from values that are already
 * buffered rather than from text. Decoding first splits a value into a variant part and an
 * optional payload, then resolves the variant, and last checks that the payload is empty. Errors
 * are built without a position.
 */
#include "job/step_failure_kind.hpp"

#include <array>

#include "json/writer.hpp"
#include "util/unicode.hpp"

namespace tarvok {

namespace {

// Indexed by the enum's numeric value and cast back from the index, so the order must match
// StepFailureKind.
constexpr std::array<std::string_view, 3> kNames = {"retryable", "permanent", "superseded"};

JsonError unpositioned(std::string message) {
  return JsonError{std::move(message), std::nullopt, std::nullopt};
}

// "invalid type: {what `v` is}, expected {expected}", in the reader's words and without position.
JsonError invalid_type(const json::Value& v, std::string_view expected) {
  // Runs a reader over the buffered value only to borrow its wording of the error.
  return json::read_buffered(v, [&](json::Reader& r) { return r.invalid_type(expected); });
}

json::JsonResult<StepFailureKind> from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<StepFailureKind>(i);
  }
  return std::unexpected(unpositioned(json::unknown_variant(name, kNames)));
}

}  // namespace

std::string_view step_failure_kind_name(StepFailureKind kind) {
  return kNames[static_cast<std::size_t>(kind)];
}

void write_json(json::Writer& w, StepFailureKind kind) {
  w.string(step_failure_kind_name(kind));
}

json::JsonResult<StepFailureKind> visit_step_failure_kind(std::span<const std::uint8_t> name) {
  // Invalid bytes become replacement characters, which occur in none of the names, so such input
  // ends as an unknown variant.
  return from_name(lossy_utf8(name));
}

json::JsonResult<StepFailureKindContent> content_to_step_failure_kind(const json::Value& variant,
                                                                      std::optional<json::Value> value) {
  json::JsonResult<StepFailureKind> kind;
  if (const auto* name = variant.as_string()) {
    kind = from_name(*name);
  } else if (const auto index = variant.as_number(); index && index->type == json::Number::Type::PosInt) {
    // Index 1 gives Permanent and 3 is reported as an invalid value. A negative number is not
    // PosInt and gets the type error below.
    if (index->u < kNames.size()) {
      kind = static_cast<StepFailureKind>(index->u);
    } else {
      kind = std::unexpected(
          unpositioned(json::invalid_value(json::found_unsigned(index->u), "variant index 0 <= i < 3")));
    }
  } else {
    kind = std::unexpected(invalid_type(variant, "variant identifier"));
  }
  if (!kind) return std::unexpected(std::move(kind).error());
  return StepFailureKindContent{*kind, std::move(value)};
}

json::JsonResult<StepFailureKind> deserialize_step_failure_kind(const json::Value& value) {
  json::JsonResult<StepFailureKindContent> content;
  if (value.is_string()) {
    content = content_to_step_failure_kind(value, std::nullopt);
  } else if (const auto* object = value.as_object(); object && object->size() == 1) {
    const auto& [key, member] = *object->begin();
    // The key is passed on as a string, so {"1":null} is looked up as the name "1" and fails,
    // although the number 1 would be accepted as an index.
    content = content_to_step_failure_kind(json::Value(key), member);
  } else {
    return std::unexpected(invalid_type(value, "enum StepFailureKind"));
  }
  if (!content) return std::unexpected(std::move(content).error());
  // Reached only once the name is known: {"permanent":{}} passes, {"permanent":5} is a type error,
  // and an unknown name is reported before its payload is looked at.
  if (content->value) {
    const auto& v = *content->value;
    const auto* object = v.as_object();
    if (!v.is_null() && !(object && object->empty())) {
      return std::unexpected(invalid_type(v, "unit variant"));
    }
  }
  return content->kind;
}

}  // namespace tarvok

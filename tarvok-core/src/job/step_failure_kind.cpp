#include "job/step_failure_kind.hpp"

#include <array>

#include "json/writer.hpp"

namespace tarvok {

namespace {

constexpr std::array<std::string_view, 3> kNames = {"retryable", "permanent", "superseded"};

JsonError unpositioned(std::string message) {
  return JsonError{std::move(message), std::nullopt, std::nullopt};
}

// "invalid type: {what `v` is}, expected {expected}", in the reader's words and without position.
JsonError invalid_type(const json::Value& v, std::string_view expected) {
  return json::read_buffered(v, [&](json::Reader& r) { return r.invalid_type(expected); });
}

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t valid = len == 0 ? 0 : 1;
    for (std::size_t k = 1; k < len && i + k < bytes.size(); ++k) {
      const std::uint8_t c = bytes[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (len != 0 && valid == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += valid == 0 ? 1 : valid;
    }
  }
  return out;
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
  return from_name(lossy_utf8(name));
}

json::JsonResult<StepFailureKindContent> content_to_step_failure_kind(const json::Value& variant,
                                                                      std::optional<json::Value> value) {
  json::JsonResult<StepFailureKind> kind;
  if (const auto* name = variant.as_string()) {
    kind = from_name(*name);
  } else if (const auto index = variant.as_number(); index && index->type == json::Number::Type::PosInt) {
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
    content = content_to_step_failure_kind(json::Value(key), member);
  } else {
    return std::unexpected(invalid_type(value, "enum StepFailureKind"));
  }
  if (!content) return std::unexpected(std::move(content).error());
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

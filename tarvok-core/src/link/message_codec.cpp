/*
 * Splits a tagged JSON header into a variant index and the raw text of its other values, then
 * joins that text into a smaller document that a field table can read. hold_fields chooses the
 * object or array form and fills one HeldFields for either; held_document turns it back into JSON.
 * The held values are views into the reader's text, so that text must outlive the HeldFields.
 * encode_header covers the opposite direction, and read_unit_enum reads enumeration fields that
 * need their own wire form.
 */
#include "link/message_codec.hpp"

#include <algorithm>

#include "json/value.hpp"
#include "util/unicode.hpp"

namespace tarvok::link_codec {

namespace {

constexpr std::string_view kTagKey = "type";
constexpr std::string_view kTagExpectation = "variant identifier";

// Reads the tag at the reader's position: a string naming one of `tags`.
json::JsonResult<std::size_t> read_tag(json::Reader& r, std::span<const std::string_view> tags) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != json::Kind::String) return std::unexpected(r.invalid_type(kTagExpectation));
  auto name = r.read_string_view();
  if (!name) return std::unexpected(std::move(name).error());
  const auto it = std::ranges::find(tags, *name);
  if (it == tags.end()) return std::unexpected(r.error(json::unknown_variant(*name, tags)));
  // The position in `tags` becomes the variant index, so a caller must list its tags in the order
  // it interprets that index.
  return static_cast<std::size_t>(it - tags.begin());
}

// Skips one value, answering its text.
json::JsonResult<std::string_view> skip_held(json::Reader& r) {
  // skip_value checks the syntax while moving the reader; the text between the two offsets is then
  // the value, kept raw and parsed again in the second pass.
  const std::size_t start = r.offset();
  if (auto st = r.skip_value(); !st) return std::unexpected(std::move(st).error());
  return r.text().substr(start, r.offset() - start);
}

json::Status hold_object(json::Reader& r, std::span<const std::string_view> tags, HeldFields& held) {
  if (auto st = r.begin_object(); !st) return st;
  // A separate flag is needed because variant 0 is both the default of `held.variant` and a real
  // tag index, so the index cannot show that the tag was missing.
  bool tagged = false;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) break;
    if (**key == kTagKey) {
      if (tagged) return std::unexpected(r.error(json::duplicate_field(kTagKey)));
      tagged = true;
      auto variant = read_tag(r, tags);
      if (!variant) return std::unexpected(std::move(variant).error());
      held.variant = *variant;
      continue;
    }
    // Copied before skip_held moves the reader, so the held name does not depend on how long the
    // key's view stays valid.
    std::string name(**key);
    auto value = skip_held(r);
    if (!value) return std::unexpected(std::move(value).error());
    // A repeated name other than "type" is not refused here: both entries are held and written out
    // again, which leaves the decision to the second pass.
    held.members.emplace_back(std::move(name), *value);
  }
  if (!tagged) return std::unexpected(r.error(json::missing_field(kTagKey)));
  return {};
}

json::Status hold_array(json::Reader& r, std::span<const std::string_view> tags, HeldFields& held) {
  held.array_form = true;
  if (auto st = r.begin_array(); !st) return st;
  auto more = r.next_element();
  if (!more) return std::unexpected(std::move(more).error());
  // An empty array has no place for the tag, so it fails with the same missing-field error as an
  // object without "type".
  if (!*more) return std::unexpected(r.error(json::missing_field(kTagKey)));
  auto variant = read_tag(r, tags);
  if (!variant) return std::unexpected(std::move(variant).error());
  held.variant = *variant;
  // Everything after the tag is held in order: for `["x","a",3]` with "x" a known tag, `elements`
  // becomes `"a"` and `3`, so element 0 belongs to the variant's first field.
  while (true) {
    more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return {};
    auto value = skip_held(r);
    if (!value) return std::unexpected(std::move(value).error());
    held.elements.push_back(*value);
  }
}

// "invalid type: {what v is}, expected {expected}", without position.
JsonError buffered_invalid_type(const json::Value& v, std::string_view expected) {
  return json::read_buffered(v, [&](json::Reader& r) { return r.invalid_type(expected); });
}

}  // namespace

json::JsonResult<HeldFields> hold_fields(json::Reader& r, std::span<const std::string_view> tags,
                                         std::string_view enum_expectation) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  HeldFields held;
  json::Status st;
  switch (*kind) {
    case json::Kind::Object:
      st = hold_object(r, tags, held);
      break;
    case json::Kind::Array:
      st = hold_array(r, tags, held);
      break;
    case json::Kind::Null:
    case json::Kind::Bool:
    case json::Kind::Number:
    case json::Kind::String:
      return std::unexpected(r.invalid_type(enum_expectation));
  }
  if (!st) return std::unexpected(std::move(st).error());
  return held;
}

// With max_elements 2 and held elements 1, 2, 3 the result is `[1,2]`. Cutting the surplus lets
// read_fields_with report errors in the fields first and then complain about the length from the
// full count. Members of the object form are not capped.
std::string held_document(const HeldFields& held, std::size_t max_elements) {
  std::string doc;
  if (held.array_form) {
    doc.push_back('[');
    const std::size_t n = std::min(max_elements, held.elements.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (i) doc.push_back(',');
      doc.append(held.elements[i]);
    }
    doc.push_back(']');
    return doc;
  }
  doc.push_back('{');
  for (std::size_t i = 0; i < held.members.size(); ++i) {
    if (i) doc.push_back(',');
    // The name is held without its quotes and must be quoted again, whereas the value is still raw
    // JSON and goes in unchanged.
    json::append_quoted(doc, held.members[i].first);
    doc.push_back(':');
    doc.append(held.members[i].second);
  }
  doc.push_back('}');
  return doc;
}

JsonError surplus_elements(std::size_t given, std::string_view record_name, std::size_t fields) {
  return JsonError{json::invalid_length(given, json::struct_with_elements(record_name, fields)), std::nullopt,
                   std::nullopt};
}

json::Status read_unit_enum(json::Reader& r, const std::function<json::Status(std::string_view)>& accept_name) {
  constexpr std::string_view kSingleKey = "map with a single key";
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind == json::Kind::String) {
    auto name = r.read_string_view();
    if (!name) return std::unexpected(std::move(name).error());
    return accept_name(*name);
  }
  if (*kind != json::Kind::Object) return std::unexpected(r.invalid_type("string or map"));
  if (auto st = r.begin_object(); !st) return st;
  auto key = r.next_key();
  if (!key) return std::unexpected(std::move(key).error());
  if (!*key) return std::unexpected(r.error(json::invalid_value(json::kFoundMap, kSingleKey)));
  // The name has to survive reading the value and looking for a second key, since it is judged
  // only after both.
  const std::string name(**key);
  json::Value value;
  if (auto st = json::read_json(r, value); !st) return st;
  auto end = r.next_key();
  if (!end) return std::unexpected(std::move(end).error());
  // Checked before the name is judged, so `{"a":null,"b":null}` fails for its second key even when
  // "a" is unknown.
  if (*end) return std::unexpected(r.error(json::invalid_value(json::kFoundMap, kSingleKey)));
  // Runs before the value is checked, so an unknown name is reported ahead of a bad value. What
  // accept_name stored stays stored if the value is then refused; the caller must drop its output
  // on failure.
  if (auto st = accept_name(name); !st) return st;
  const auto* object = value.as_object();
  if (!value.is_null() && !(object && object->empty())) {
    return std::unexpected(buffered_invalid_type(value, "unit variant"));
  }
  return {};
}

json::JsonResult<std::string> encode_header(std::string_view tag,
                                            const std::function<void(json::Writer&)>& write_rest) {
  json::Writer w(128);
  w.begin_object();
  w.field(kTagKey, tag);
  write_rest(w);
  w.end_object();
  std::string header = w.take();
  // One check over the finished text covers the tag and every string that write_rest added, so the
  // field writers need no check of their own.
  if (!is_valid_utf8(header)) {
    return std::unexpected(JsonError{"a string of the message is not valid UTF-8", std::nullopt, std::nullopt});
  }
  return header;
}

}  // namespace tarvok::link_codec

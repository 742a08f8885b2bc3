#pragma once
// What the executor and scheduler message sets share: a header is one JSON object whose "type"
// member names the variant (anywhere among the members) or an array whose first element does,
// the variant's fields are read from a field table, and the writer emits "type" first.
//
// Decoding runs in two passes. The first reads the header's text with positions: the tag (a
// second "type", a tag that is no string or names no variant fail here), the syntax and nesting
// of every other member, which it holds unread. The second reads the held members into the
// variant's record from an unpositioned reader, so field errors carry no position. What follows
// the header is judged last, after the fields.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace tarvok::link_codec {

// The header after the first pass.
struct HeldFields {
  std::size_t variant = 0;  // index into the tag list
  bool array_form = false;
  std::vector<std::pair<std::string, std::string_view>> members;  // object form, "type" left out
  std::vector<std::string_view> elements;                         // array form, the tag left out
};

// The first pass. `enum_expectation` names the message set when the header is neither an object
// nor an array ("internally tagged enum ...").
json::JsonResult<HeldFields> hold_fields(json::Reader& r, std::span<const std::string_view> tags,
                                         std::string_view enum_expectation);

// One variant's record as the message set's variant.
template <class Message, class Rec>
json::JsonResult<Message> widen(json::JsonResult<Rec> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return Message(std::move(*r));
}

// A whole header: the first pass, `read_variant(held)` for the second, then only whitespace may
// follow.
template <class ReadVariant>
auto decode_header(std::string_view header, std::span<const std::string_view> tags, std::string_view enum_expectation,
                   ReadVariant&& read_variant) -> decltype(read_variant(std::declval<const HeldFields&>())) {
  json::Reader r(header);
  auto held = hold_fields(r, tags, enum_expectation);
  if (!held) return std::unexpected(std::move(held).error());
  auto message = read_variant(*held);
  if (!message) return message;
  if (auto st = r.finish(); !st) return std::unexpected(std::move(st).error());
  return message;
}

// The held fields as one document for the second pass: an object of the held members, or an array
// of at most `max_elements` held elements.
std::string held_document(const HeldFields& held, std::size_t max_elements);

// A surplus element of the array form: "invalid length {given}, expected {record}".
JsonError surplus_elements(std::size_t given, std::string_view record_name, std::size_t fields);

// An enumeration field: its name as a string, or an object with that name as its only key and null
// or {} as the value. `accept_name` maps the name, failing for an unknown one.
json::Status read_unit_enum(json::Reader& r, const std::function<json::Status(std::string_view)>& accept_name);

// Reads field `index` of `def` into `out` by its own read_json; field `Skip`, whose wire form the
// caller reads itself, is never instantiated.
template <std::size_t Skip, class Rec, class... T>
json::Status read_table_field_except(json::Reader& r, const json::Record<Rec, T...>& def, Rec& out, std::size_t index) {
  json::Status st;
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if constexpr (J != Skip) {
      if (index == J) st = read_json(r, out.*(std::get<J>(def.fields).member));
    }
  };
  [&]<std::size_t... J>(std::index_sequence<J...>) {
    (one(std::integral_constant<std::size_t, J>{}), ...);
  }
  (std::index_sequence_for<T...>{});
  return st;
}

// The second pass over `def`; `read_one(reader, out, index)` reads one field (for fields whose wire
// form differs from their read_json).
template <class Rec, class... T, class ReadOne>
json::JsonResult<Rec> read_fields_with(const HeldFields& held, const json::Record<Rec, T...>& def, ReadOne&& read_one) {
  const std::string doc = held_document(held, def.kSize);
  json::Reader r(doc, false);
  Rec out{};
  auto st = json::detail::read_record_forms(
      r, def.name, def.names, def.presence, false, [&](std::size_t i) { return read_one(r, out, i); }, {},
      def.plain_names);
  if (!st) return std::unexpected(std::move(st).error());
  if (held.array_form && held.elements.size() > def.kSize) {
    return std::unexpected(surplus_elements(held.elements.size(), def.name, def.kSize));
  }
  return out;
}

template <class Rec, class... T>
json::JsonResult<Rec> read_fields(const HeldFields& held, const json::Record<Rec, T...>& def) {
  return read_fields_with(held, def, [&](json::Reader& r, Rec& out, std::size_t i) {
    return json::detail::read_field(r, def, out, i, std::index_sequence_for<T...>{});
  });
}

// Writes `def`'s fields of `v` in table order. An absent optional is written as null when its name
// is in `null_when_absent`, otherwise left out.
template <class Rec, class... T>
void write_fields(json::Writer& w, const json::Record<Rec, T...>& def, const Rec& v,
                  std::span<const std::string_view> null_when_absent = {}) {
  auto one = [&](const auto& f) {
    const auto& value = v.*(f.member);
    if constexpr (json::IsOptional<std::remove_cvref_t<decltype(value)>>::value) {
      if (!value) {
        bool as_null = false;
        for (auto name : null_when_absent) as_null = as_null || name == f.name;
        if (!as_null) return;
      }
    }
    w.field(f.name, value);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, def.fields);
}

// The compact header of a message: "type" with `tag`, then what `write_rest` writes. Strings that
// are not UTF-8 would give a header no reader accepts, so they fail here.
json::JsonResult<std::string> encode_header(std::string_view tag, const std::function<void(json::Writer&)>& write_rest);

}  // namespace tarvok::link_codec

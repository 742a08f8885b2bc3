#pragma once
// Records: one field table gives a struct both JSON forms.
//
//   inline constexpr auto kJobErrorFields = json::record<JobError>(
//       "JobError",
//       json::field("id", &JobError::id),                     // required (optional<T>: may be missing)
//       json::field("attempt", &JobError::attempt),
//       json::field("shed", &Entry::shed, json::Presence::Defaulted));
//   std::string doc = json::encode_record(kJobErrorFields, e);  // {"id":"e1",...}
//   auto e = json::decode_record(kJobErrorFields, text);        // JsonResult<JobError>
//
// Writing: "{", every field in table order as key and value, "}"; absent optionals are null.
// Reading accepts
//   - an object: members in any order; a key that names no field is skipped (its value must still
//     be well-formed) or, for a record built with refuse_unknown(), refused; a field given twice
//     fails ("duplicate field"); after "}" the first Required field left unset in table order fails
//     ("missing field");
//   - an array of the values in table order: where it ends, every remaining field must be
//     Defaulted, else "invalid length {position}, expected struct {Name} with {N} elements" names
//     the first that is not; surplus values fail with "trailing characters";
//   - anything else fails with "invalid type: {found}, expected struct {Name}".
// A field left unset keeps the value the record was constructed with, so a Defaulted field's
// default is the struct's member initializer. Field values are read and written with
// read_json / write_json, so a field of a record's own type needs those two overloads
// (read_record / write_record make them one-liners).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tarvok::json {

enum class Presence : std::uint8_t {
  Required,   // the key must be given; the array must hold the value
  Optional,   // a missing key reads as absent; the array must hold the value (null for absent)
  Defaulted,  // a missing key or a missing trailing array value keeps the default
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Rec, class T>
struct Field {
  std::string_view name;
  T Rec::*member;
  Presence presence;
};

// Presence follows the type: std::optional fields are Optional, the others Required.
template <class Rec, class T>
constexpr Field<Rec, T> field(std::string_view name, T Rec::*member) {
  return {name, member, IsOptional<T>::value ? Presence::Optional : Presence::Required};
}
template <class Rec, class T>
constexpr Field<Rec, T> field(std::string_view name, T Rec::*member, Presence presence) {
  return {name, member, presence};
}

template <class Rec, class... T>
struct Record {
  static constexpr std::size_t kSize = sizeof...(T);
  static_assert(kSize <= 64, "a record has at most 64 fields");

  std::string_view name;  // "Job": expectations read "struct Job"
  std::tuple<Field<Rec, T>...> fields;
  std::array<std::string_view, kSize> names;
  std::array<Presence, kSize> presence;
  bool refuses_unknown = false;
  std::string_view tag_key{};  // a key passed over unread (the tag of an enclosing union)
  bool plain_names = false;    // every name is plain text, so keys may be matched by their bytes

  // The same record, refusing keys that name no field ("unknown field `{}`, expected ...").
  constexpr Record refuse_unknown() const {
    Record r = *this;
    r.refuses_unknown = true;
    return r;
  }

  // The same record, passing over the member `key` in the object form: the variant record of a
  // union tagged by that member, whose tag the union has already read.
  constexpr Record skipping_tag(std::string_view key) const {
    Record r = *this;
    r.tag_key = key;
    return r;
  }
};

namespace detail {

// Whether every name is printable ASCII without '"' or '\\' (what Reader::next_key(likely) takes).
constexpr bool all_plain(std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    for (char c : name) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
  }
  return true;
}

}  // namespace detail

template <class Rec, class... T>
constexpr Record<Rec, T...> record(std::string_view name, Field<Rec, T>... fields) {
  Record<Rec, T...> r{name, std::tuple<Field<Rec, T>...>(fields...), {fields.name...}, {fields.presence...}};
  r.plain_names = detail::all_plain(r.names);
  return r;
}

namespace detail {

std::string struct_name(std::string_view name);

template <std::size_t I, class Rec, class... T>
Status read_field_at(Reader& r, const Record<Rec, T...>& def, Rec& out) {
  return read_json(r, out.*(std::get<I>(def.fields).member));
}

// One reader per field, indexed by field: a single indirect call where a chain of comparisons
// would test every index before it.
template <class Rec, class... T, std::size_t... I>
Status read_field(Reader& r, const Record<Rec, T...>& def, Rec& out, std::size_t index, std::index_sequence<I...>) {
  using ReadOne = Status (*)(Reader&, const Record<Rec, T...>&, Rec&);
  static constexpr ReadOne kReaders[] = {&read_field_at<I, Rec, T...>...};
  return kReaders[index](r, def, out);
}

// Shared by every record: the object and array forms over the field names and presences.
// `read_one(index)` reads the value of field `index`. With `plain_names` (see all_plain) keys are
// first matched against the expected name by their bytes.
template <class ReadOne>
Status read_record_forms(Reader& r, std::string_view name, std::span<const std::string_view> names,
                         std::span<const Presence> presence, bool refuses_unknown, ReadOne&& read_one,
                         std::string_view tag_key = {}, bool plain_names = false) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind == Kind::Object) {
    if (auto st = r.begin_object(); !st) return st;
    std::uint64_t seen = 0;
    // Our writer lists the fields in order, so the name after the last one found is tried first.
    std::size_t next = 0;
    const auto field_index = [&](std::string_view key) {
      for (std::size_t i = next; i < names.size(); ++i) {
        if (names[i] == key) return i;
      }
      for (std::size_t i = 0; i < next; ++i) {
        if (names[i] == key) return i;
      }
      return names.size();
    };
    while (true) {
      const bool hinted = plain_names && next < names.size();
      auto key = hinted ? r.next_key(names[next]) : r.next_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) break;
      if (!tag_key.empty() && **key == tag_key) {
        if (auto st = r.skip_value(); !st) return st;
        continue;
      }
      // A key matched by its bytes is the expected name itself.
      const bool matched = hinted && (*key)->data() == names[next].data() && (*key)->size() == names[next].size();
      const std::size_t index = matched ? next : field_index(**key);
      if (index == names.size()) {
        if (refuses_unknown) return std::unexpected(r.error(unknown_field(**key, names)));
        if (auto st = r.skip_value(); !st) return st;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) return std::unexpected(r.error(duplicate_field(names[index])));
      seen |= bit;
      next = index + 1;
      if (auto st = read_one(index); !st) return st;
    }
    const std::uint64_t all = names.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << names.size()) - 1;
    if (seen == all) return {};
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (presence[i] == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
        return std::unexpected(r.error(missing_field(names[i])));
      }
    }
    return {};
  }
  if (*kind == Kind::Array) {
    if (auto st = r.begin_array(); !st) return st;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) {
        for (std::size_t j = i; j < names.size(); ++j) {
          if (presence[j] != Presence::Defaulted) {
            return std::unexpected(r.error(invalid_length(j, struct_with_elements(name, names.size()))));
          }
        }
        return {};
      }
      if (auto st = read_one(i); !st) return st;
    }
    return r.end_array();
  }
  return std::unexpected(r.invalid_type(struct_name(name)));
}

}  // namespace detail

// Reads one record at the reader's position into `out` (which should be freshly constructed).
template <class Rec, class... T>
Status read_record(Reader& r, const Record<Rec, T...>& def, Rec& out) {
  return detail::read_record_forms(
      r, def.name, def.names, def.presence, def.refuses_unknown,
      [&](std::size_t i) { return detail::read_field(r, def, out, i, std::index_sequence_for<T...>{}); }, def.tag_key,
      def.plain_names);
}

template <class Rec, class... T>
void write_record(Writer& w, const Record<Rec, T...>& def, const Rec& v) {
  w.begin_object();
  std::apply([&](const auto&... f) { (w.field(f.name, v.*(f.member)), ...); }, def.fields);
  w.end_object();
}

// A whole document holding one record; no partial record is returned on failure.
template <class Rec, class... T>
JsonResult<Rec> decode_record(const Record<Rec, T...>& def, std::string_view text) {
  Reader r(text);
  // Read in place (one object returned on every path), so no record is moved out at the end.
  JsonResult<Rec> out(std::in_place);
  if (auto st = read_record(r, def, *out); !st) {
    out = std::unexpected(std::move(st).error());
  } else if (auto end = r.finish(); !end) {
    out = std::unexpected(std::move(end).error());
  }
  return out;
}

template <class Rec, class... T>
std::string encode_record(const Record<Rec, T...>& def, const Rec& v) {
  Writer w(128);
  write_record(w, def, v);
  return w.take();
}

// Enumerations without data, read from their name as a string or from a one-member object whose
// value is null ({"Name":null}). Returns the index of the name. Another name fails with
// "unknown variant `{}`, expected {names}"; a value that is neither string nor object with
// "expected value"; an object member whose value is not null as a wrong type ("expected null");
// an object with no member or several as "invalid type: map, expected map with a single key".
JsonResult<std::size_t> read_unit_variant(Reader& r, std::span<const std::string_view> names);

}  // namespace tarvok::json

/*
 * Turns the JSON form of an enumeration without data, a string or a one-member object, into an
 * index in the caller's name list, and builds the expectation text for record failures. The name
 * is looked up before the object's value is read, so an unknown name is reported ahead of a wrong
 * value.
 */
#include "json/record.hpp"

#include <fmt/format.h>

namespace tarvok::json {

namespace detail {
std::string struct_name(std::string_view name) {
  return fmt::format("struct {}", name);
}
}  // namespace detail

JsonResult<std::size_t> read_unit_variant(Reader& r, std::span<const std::string_view> names) {
  constexpr std::string_view kSingleKey = "map with a single key";
  // Runs before the next reader call, because the name is a view that call may invalidate.
  auto find = [&](std::string_view name) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(r.error(unknown_variant(name, names)));
  };
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind == Kind::String) {
    auto s = r.read_string_view();
    if (!s) return std::unexpected(std::move(s).error());
    return find(*s);
  }
  if (*kind != Kind::Object) {
    return std::unexpected(r.fail_at_next(msg::kExpectedValue));
  }
  if (auto st = r.begin_object(); !st) return std::unexpected(std::move(st).error());
  auto key = r.next_key();
  if (!key) return std::unexpected(std::move(key).error());
  if (!*key) return std::unexpected(r.error(invalid_type(kFoundMap, kSingleKey)));
  auto index = find(**key);
  if (!index) return index;
  if (auto st = r.read_null(); !st) return std::unexpected(std::move(st).error());
  // This call must consume "}"; a second key, as in {"A":null,"B":null}, is refused even when it
  // repeats the first.
  auto end = r.next_key();
  if (!end) return std::unexpected(std::move(end).error());
  if (*end) return std::unexpected(r.error(invalid_type(kFoundMap, kSingleKey)));
  return index;
}

}  // namespace tarvok::json

#pragma once
// Typed bind values: what a statement hands the database beside its text, one per placeholder.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tarvok::sql {

// The SQL type of a bind. PostgreSQL receives the type's oid and the binary form of the value;
// SQLite binds by storage class (lists as one bind per element).
enum class BindType : std::uint8_t {
  Text,
  Bytes,
  Int4,
  Int8,
  Bool,
  Double,
  TextList,
  Int4List,
};

// monostate is SQL NULL of the bind's type.
using BindValue = std::variant<std::monostate, std::string, std::vector<std::uint8_t>, std::int32_t, std::int64_t, bool,
                               double, std::vector<std::string>, std::vector<std::int32_t>>;

struct Bind {
  BindType type = BindType::Text;
  BindValue value;

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
  bool operator==(const Bind&) const = default;
};

// PostgreSQL type oid of the bind type: text 25, bytea 17, int4 23, int8 20, bool 16, float8 701,
// text[] 1009, int4[] 1007.
std::uint32_t pg_type_oid(BindType type);

// The value in PostgreSQL's binary parameter format (network byte order; arrays in the
// one-dimensional binary array form). A NULL bind has no bytes and is sent as a null parameter.
std::string pg_binary_value(const Bind& bind);

// A one-dimensional PostgreSQL array in binary parameter form of elements already in their type's
// binary form; nullopt elements are NULL. For arrays no BindType carries (int8[], bytea[]).
std::string pg_binary_array(std::uint32_t element_oid, std::span<const std::optional<std::string>> elements);

// A short form for logs and test failures, for example int8 42, text 'a''b', NULL::int4, text[] {'x'}.
std::string debug_bind(const Bind& bind);
std::string debug_binds(std::span<const Bind> binds);

}  // namespace tarvok::sql

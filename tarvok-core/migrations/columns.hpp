/*
 * Short builders for the column lists of the migrations: key, required and optional each fix the
 * nullability and key flags and pass through column, which fills the ColumnDef, while text,
 * integer, real and boolean turn a C++ value into the SqlLiteral of a default.
 */
#pragma once
// Shorthands for the column definitions of the migration tables.
#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/sql_common/migration.hpp"

namespace tarvok::migration_columns {

using K = ColumnKind;

inline ColumnDef column(std::string_view name, K kind, bool not_null, std::optional<SqlLiteral> default_value,
                        bool primary_key) {
  ColumnDef c;
  c.name = name;
  c.kind = kind;
  c.not_null = not_null;
  c.default_value = default_value;
  c.primary_key = primary_key;
  return c;
}
inline ColumnDef key(std::string_view name) {
  return column(name, K::Text, true, std::nullopt, true);
}
// Without a default this suits new tables only: adding such a column to a table that holds rows
// fails.
inline ColumnDef required(std::string_view name, K kind) {
  return column(name, kind, true, std::nullopt, false);
}
inline ColumnDef required(std::string_view name, K kind, SqlLiteral default_value) {
  return column(name, kind, true, default_value, false);
}
inline ColumnDef optional(std::string_view name, K kind) {
  return column(name, kind, false, std::nullopt, false);
}

inline SqlLiteral text(std::string_view v) {
  return v;
}
inline SqlLiteral integer(std::int64_t v) {
  return v;
}
inline SqlLiteral real(double v) {
  return v;
}
inline SqlLiteral boolean(bool v) {
  return v;
}

}  // namespace tarvok::migration_columns

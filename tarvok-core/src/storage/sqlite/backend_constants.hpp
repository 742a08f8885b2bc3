#pragma once
// The constants every source of the SQLite backend shares: the dialect its statements are rendered
// in and the target it logs under. Declared once here so that sources compiled together in one
// batch do not each define their own.
#include "storage/sqlite/backend_only.hpp"

#include <string_view>

#include "storage/sql/dialect.hpp"

namespace tarvok::sqlite_backend {

inline constexpr SqlDialect kDialect = SqlDialect::Sqlite;
inline constexpr std::string_view kLogTarget = "tarvok_core::storage::sqlite";

}  // namespace tarvok::sqlite_backend

#pragma once
// The dialect every source of the PostgreSQL backend renders its statements in. Declared once here
// so that sources compiled together in one batch do not each define their own.
#include "storage/postgres/backend_only.hpp"

#include "storage/sql/dialect.hpp"

namespace tarvok::postgres_backend {

inline constexpr SqlDialect kDialect = SqlDialect::Postgres;

}  // namespace tarvok::postgres_backend

#pragma once
// What the statement tests share: golden cases (text, binds and cacheability per dialect) and a
// fixture that runs rendered statements on a migrated SQLite file or PostgreSQL schema.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "storage/sql/bind.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql/sql.hpp"
#include "storage/sql/statements/golden.hpp"
#include "storage/sql/statements/statement_db.hpp"
#include "storage/sqlite/binding.hpp"

namespace tarvok::sql::stmt_test {

inline constexpr SqlDialect PG = SqlDialect::Postgres;
inline constexpr SqlDialect LITE = SqlDialect::Sqlite;

using golden::B;
using golden::I4;
using golden::I8;
using golden::Null;
using golden::T;
inline Bind TL(std::vector<std::string> v) {
  return golden::Texts(std::move(v));
}
inline Bind F8(double v) {
  return Bind{BindType::Double, v};
}

// One statement in both dialects, its texts quoted as rendered, with the cacheability of each
// rendering. Without an own SQLite text the PostgreSQL one is taken with backquotes and ?, and the
// same binds: right for every statement without a list condition or an absent INSERT value.
struct GoldenCase {
  const char* name;
  std::function<Rendered(SqlDialect)> build;
  std::string pg_sql;
  std::vector<Bind> pg_binds;
  std::optional<std::string> sqlite_sql = std::nullopt;
  std::optional<std::vector<Bind>> sqlite_binds = std::nullopt;
  // Whether the PostgreSQL and the SQLite renderings may be cached.
  bool pg_cacheable = true;
  bool sqlite_cacheable = true;
};

void check_golden(const GoldenCase& c);

// The shared statement fixture with a few more readers.
class StatementDbTest : public tarvok::sql::StatementDbTest {
 protected:
  // The first column of every row as text.
  std::vector<std::string> texts(const Rendered& r);
  // The first column of the first row as a 64-bit integer.
  std::int64_t count(const Rendered& r);
  // Runs fixed fixture SQL.
  void sql(std::string_view text);
};

}  // namespace tarvok::sql::stmt_test

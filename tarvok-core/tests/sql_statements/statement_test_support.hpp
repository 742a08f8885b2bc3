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
#include "storage/sql/sqlite_binding.hpp"
#include "support/sql_test_db.hpp"

namespace tarvok::sql::testing {

inline constexpr SqlDialect PG = SqlDialect::Postgres;
inline constexpr SqlDialect LITE = SqlDialect::Sqlite;

inline Bind T(std::string v) {
  return Bind{BindType::Text, std::move(v)};
}
inline Bind I4(std::int32_t v) {
  return Bind{BindType::Int4, v};
}
inline Bind I8(std::int64_t v) {
  return Bind{BindType::Int8, v};
}
inline Bind B(bool v) {
  return Bind{BindType::Bool, v};
}
inline Bind F8(double v) {
  return Bind{BindType::Double, v};
}
inline Bind TL(std::vector<std::string> v) {
  return Bind{BindType::TextList, std::move(v)};
}
inline Bind Null(BindType t) {
  return Bind{t, {}};
}

// One statement in both dialects. Without an own SQLite text the PostgreSQL one is taken with
// backquotes for double quotes and ? for $n, and the same binds: right for every statement without
// a list condition or an absent INSERT value.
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

std::string sqlite_form_of(const std::string& pg_sql);
void check_golden(const GoldenCase& c);

// A fresh migrated database of the test's dialect, with the statements run through the bindings.
class StatementDbTest : public tarvok::testing::BothDialectsTest {
 protected:
  void SetUp() override;

  SqlDialect d() { return db().dialect(); }
  SqliteConnection& lite() { return static_cast<tarvok::testing::SqliteTestDb&>(db()).conn(); }
  PgConnection& pg() { return static_cast<tarvok::testing::PgTestDb&>(db()).conn(); }

  // Rows changed; the test fails (and -1 comes back) when the statement does.
  std::int64_t exec(const Rendered& r);
  // Rows read with `read`, a generic lambda over either reader; the test fails when the query does.
  template <class T, class F>
  std::vector<T> rows(const Rendered& r, F read) {
    Result<std::vector<T>> got =
        d() == SqlDialect::Postgres ? pg_query_rows<T>(pg(), r, read) : sqlite_query_rows<T>(lite(), r, read);
    EXPECT_TRUE(got) << r.sql << ": " << got.error().display();
    return got ? std::move(*got) : std::vector<T>{};
  }
  // The first column of every row as text.
  std::vector<std::string> texts(const Rendered& r);
  // The first column of the first row as a 64-bit integer.
  std::int64_t count(const Rendered& r);
  // Runs fixed fixture SQL.
  void sql(std::string_view text);
};

}  // namespace tarvok::sql::testing

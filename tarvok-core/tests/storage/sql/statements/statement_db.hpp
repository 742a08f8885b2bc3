#pragma once
// Base fixture for running statements on a real database: a fresh SQLite file or PostgreSQL schema
// (by the test parameter) migrated to the core schema, with execute and row-reading helpers that
// fail the test on a database error.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "migrations/core_migrations.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sqlite/binding.hpp"
#include "support/sql_test_db.hpp"

namespace tarvok::sql {

class StatementDbTest : public testing::BothDialectsTest {
 protected:
  void SetUp() override {
    BothDialectsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto applied = db().migrate(kCoreLedger, core_migrations());
    ASSERT_TRUE(applied) << applied.error().display();
  }

  SqlDialect d() { return db().dialect(); }
  SqliteConnection& lite() { return static_cast<testing::SqliteTestDb&>(db()).conn(); }
  PgConnection& pg() { return static_cast<testing::PgTestDb&>(db()).conn(); }

  // The rows changed, or the database's error.
  Result<std::int64_t> try_exec(const Rendered& r) {
    return d() == SqlDialect::Postgres ? pg_execute(pg(), r) : sqlite_execute(lite(), r);
  }
  std::int64_t exec(const Rendered& r) {
    auto n = try_exec(r);
    EXPECT_TRUE(n) << r.sql << ": " << n.error().display();
    return n ? *n : -1;
  }
  std::int64_t exec(const Result<Rendered>& r) {
    EXPECT_TRUE(r) << r.error().display();
    return r ? exec(*r) : -1;
  }

  // Every row read with `read`, a generic lambda over either engine's row reader.
  template <class T, class F>
  std::vector<T> rows(const Rendered& r, F read) {
    auto got = d() == SqlDialect::Postgres ? pg_query_rows<T>(pg(), r, read) : sqlite_query_rows<T>(lite(), r, read);
    EXPECT_TRUE(got) << r.sql << ": " << got.error().display();
    return got ? std::move(*got) : std::vector<T>{};
  }
};

}  // namespace tarvok::sql

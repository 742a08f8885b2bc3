#pragma once
// A migrated core schema in either dialect for running statements: a fresh SQLite file or a fresh
// PostgreSQL schema, with short forms for executing a statement and reading its rows by position.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "job/job.hpp"
#include "migrations/core_migrations.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql/sqlite_binding.hpp"
#include "support/sql_test_db.hpp"

namespace tarvok::sql::testing {

class StatementDbTest : public ::tarvok::testing::BothDialectsTest {
 protected:
  void SetUp() override {
    BothDialectsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto applied = db().migrate(kCoreLedger, core_migrations());
    ASSERT_TRUE(applied) << applied.error().display();
  }

  SqlDialect d() { return db().dialect(); }
  SqliteConnection& lite() { return static_cast<::tarvok::testing::SqliteTestDb&>(db()).conn(); }
  PgConnection& pg() { return static_cast<::tarvok::testing::PgTestDb&>(db()).conn(); }

  // The rows affected, or the failure.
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

  // Every row, read with `read` (a generic lambda over either reader).
  template <class T, class F>
  Result<std::vector<T>> try_rows(const Rendered& r, F read) {
    if (d() == SqlDialect::Postgres) return pg_query_rows<T>(pg(), r, read);
    return sqlite_query_rows<T>(lite(), r, read);
  }
  template <class T, class F>
  std::vector<T> rows(const Rendered& r, F read) {
    auto got = try_rows<T>(r, read);
    EXPECT_TRUE(got) << r.sql << ": " << got.error().display();
    return got ? std::move(*got) : std::vector<T>{};
  }
  std::vector<std::string> ids(const Rendered& r) {
    return rows<std::string>(r, [](auto& row) { return row.text(); });
  }
  // The single 64-bit value of a count.
  std::int64_t count(const Rendered& r) {
    auto got = rows<std::int64_t>(r, [](auto& row) { return row.int8(); });
    EXPECT_EQ(got.size(), 1u) << r.sql;
    return got.empty() ? -1 : got.front();
  }
};

// A job with only its required fields, for fixtures.
inline Job fixture_job(std::string id, std::int32_t status = 2) {
  Job job;
  job.id = std::move(id);
  job.queue = "default";
  job.task_name = "task";
  job.payload = {1, 2, 3};
  job.status = *job_status_from_code(status);
  job.created_at = 1000;
  job.scheduled_at = 1000;
  job.max_retries = 3;
  job.timeout_ms = 30000;
  return job;
}

}  // namespace tarvok::sql::testing

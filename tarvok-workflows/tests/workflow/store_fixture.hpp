#pragma once
// The workflow store suite's backends: each test gets a fresh migrated queue (an SQLite file or a
// PostgreSQL schema) and builds stores on its Storage under any namespace, so the stores reach the
// database through the queue's own SQL seam. A backend is one more parameter.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/sql_connection.hpp"
#include "storage/storage.hpp"
#include "support/pg_test_schema.hpp"
#include "support/temp_dir.hpp"
#include "workflow/store.hpp"

namespace tarvok::workflow::testing {

enum class StoreBackend { Sqlite, Postgres };

inline std::string backend_name(const ::testing::TestParamInfo<StoreBackend>& info) {
  return info.param == StoreBackend::Sqlite ? "Sqlite" : "Postgres";
}

class WorkflowStoreTest : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreBackend::Sqlite) {
      path_ = dir_.file("queue.db");
      auto opened = Storage::open_sqlite(path_, 4, true);
      ASSERT_TRUE(opened) << opened.error().display();
      storage_.emplace(std::move(*opened));
    } else {
      TARVOK_PG_TEST_SCHEMA(schema);
      pg_.emplace(std::move(schema));
      auto opened = Storage::open_postgres(::tarvok::testing::pg_test_url(), 4, pg_->name(), true);
      ASSERT_TRUE(opened) << opened.error().display();
      storage_.emplace(std::move(*opened));
    }
    auto applied = sql_applied_workflow_migrations(store());
    ASSERT_TRUE(applied) << applied.error().display();
  }

  // A store on the test's database under `ns`.
  SqlWorkflowStore store(Namespace ns = std::nullopt) { return sql_workflow_store(*storage_, std::move(ns)); }
  // The same store as the variant the queue's Python methods use.
  WorkflowStore variant_store(Namespace ns = std::nullopt) {
    auto opened = open_workflow_store(*storage_, std::move(ns), false);
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(*opened);
  }
  // The queue's storage handle.
  const Storage& queue() const { return *storage_; }

  SqlDialect dialect() const { return GetParam() == StoreBackend::Sqlite ? SqlDialect::Sqlite : SqlDialect::Postgres; }
  // The SQLite file (empty on PostgreSQL).
  const std::string& path() const { return path_; }

  // The first column of every row of a plain statement, as text.
  std::vector<std::string> strings(const std::string& text) {
    std::vector<std::string> out;
    auto conn = store().checkout();
    EXPECT_TRUE(conn) << conn.error().display();
    if (!conn) return out;
    auto rows = conn->query(sql::Rendered{text, {}});
    EXPECT_TRUE(rows) << text << ": " << rows.error().display();
    if (!rows) return out;
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      const SqlValue& v = rows->rows[i].at(0);
      if (const auto* s = std::get_if<std::string>(&v))
        out.push_back(*s);
      else if (const auto* n = std::get_if<std::int64_t>(&v))
        out.push_back(std::to_string(*n));
      else
        out.push_back("NULL");
    }
    return out;
  }
  void exec(const std::string& text) {
    auto conn = store().checkout();
    ASSERT_TRUE(conn) << conn.error().display();
    auto done = conn->execute(sql::Rendered{text, {}});
    ASSERT_TRUE(done) << text << ": " << done.error().display();
  }

 private:
  ::tarvok::testing::TempDir dir_;
  std::string path_;
  std::optional<::tarvok::testing::PgTestSchema> pg_;  // outlives the storage on it
  std::optional<Storage> storage_;
};

}  // namespace tarvok::workflow::testing

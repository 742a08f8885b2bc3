#pragma once
// The workflow store suite's backends: each test gets a fresh migrated database (an SQLite file
// through the queue's Storage, or a PostgreSQL schema reached directly until the PostgreSQL
// Storage lands) and builds stores on it under any namespace. A backend is one more parameter.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/sql_connection.hpp"
#include "storage/sql_connection_pg.hpp"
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
    }
    auto applied = sql_applied_workflow_migrations(store());
    ASSERT_TRUE(applied) << applied.error().display();
  }

  // A store on the test's database under `ns`.
  SqlWorkflowStore store(Namespace ns = std::nullopt) {
    if (storage_) return sql_workflow_store(*storage_, std::move(ns));
    const ::tarvok::testing::PgTestSchema* schema = &*pg_;
    return SqlWorkflowStore{[schema]() -> Result<SqlConnection> {
                              auto conn = std::make_shared<PgConnection>(TRY(schema->connect()));
                              return sql_connection_over_pg(conn, *conn);
                            },
                            std::move(ns)};
  }

  SqlDialect dialect() const { return storage_ ? SqlDialect::Sqlite : SqlDialect::Postgres; }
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
  std::optional<Storage> storage_;
  std::optional<::tarvok::testing::PgTestSchema> pg_;
};

}  // namespace tarvok::workflow::testing

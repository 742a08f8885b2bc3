#pragma once
// The workflow store suite's backends: each test gets a fresh queue store (an SQLite file, a
// PostgreSQL schema or a Redis key prefix, through the queue's Storage) with the workflow schema
// migrated, and builds workflow stores on it under any namespace. The direct reads and writes
// below go around the store, one small function per backend, so a test checks what was stored.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/backend_store.hpp"
#include "workflow/store.hpp"

namespace tarvok::workflow::testing {

using ::tarvok::testing::TestBackend;

// The records a test reads or overwrites directly.
enum class Stored { Definition, Run, Node };

class WorkflowStoreTest : public ::tarvok::testing::BackendStoreTest {
 protected:
  void SetUp() override {
    BackendStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto opened = open_workflow_store(storage(), std::nullopt, true);
    ASSERT_TRUE(opened) << opened.error().display();
  }

  const Storage& storage() const { return BackendStoreTest::store(); }

  // A workflow store on the test's queue under `ns`.
  WorkflowStore store(Namespace ns = std::nullopt) {
    auto opened = open_workflow_store(storage(), std::move(ns), false);
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(*opened);
  }
  // The same as the SQL store it is (SQL backends only).
  SqlWorkflowStore sql_store(Namespace ns = std::nullopt) { return sql_workflow_store(storage(), std::move(ns)); }

  // The stored field of a definition (`id`), a run (`id`) or a node (`id` = run id, `node`); none
  // when the field or the record is missing.
  std::optional<std::string> stored(Stored kind, const std::string& id, const std::string& field,
                                    const std::string& node = "");
  // Overwrites that field with `value`.
  void overwrite(Stored kind, const std::string& id, const std::string& field, const std::string& value,
                 const std::string& node = "");
  // The states whose index lists the run: on SQL its stored state, on Redis every by-state index
  // that holds it.
  std::vector<std::string> indexed_states(const std::string& run_id);
  // The "id" of every stored record of `kind`: the table's rows, or the hashes under the kind's keys.
  std::vector<std::string> stored_ids(Stored kind);

 private:
  std::string redis_key_of(Stored kind, const std::string& id, const std::string& node) const;
  std::string sql_where(Stored kind, const std::string& id, const std::string& node) const;
};

}  // namespace tarvok::workflow::testing

#pragma once
// A migrated SQLite store on a fresh file per test, with small helpers that read the database
// directly (so a test checks what was stored, not what an operation said it stored).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/new_job.hpp"
#include "storage/sqlite/store.hpp"
#include "support/temp_dir.hpp"

namespace tarvok::testing {

// The value of a result that must have succeeded; a failure is reported with its display text and a
// default value stands in, so the test goes on to show what else is wrong.
template <class T>
T ok(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().display();
    return T{};
  }
  return std::move(*result);
}
inline void ok(Result<void> result) {
  if (!result) ADD_FAILURE() << result.error().display();
}

// A request for queue "q", task "t", due at once, with the given payload.
EnqueueRequest request(std::string queue = "q", std::vector<std::string> depends_on = {});

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite_open(path(), 8, true);
    ASSERT_TRUE(opened) << opened.error().display();
    storage_ = std::move(*opened);
  }

  std::string path() const { return dir_.file("store.db"); }
  const SqliteStorage& storage() const { return storage_; }

  // Runs SQL text on a pooled connection.
  void exec(std::string_view sql);
  // The first column of every row as text.
  std::vector<std::string> strings(std::string_view sql);
  std::int64_t count(std::string_view sql);
  // Enqueues a job (its failure fails the test) and returns its id.
  std::string enqueue(EnqueueRequest r);
  // Sets columns of one jobs row: set("status = 1, retry_count = 2", id).
  void set(std::string_view assignments, const std::string& id);
  // Gives the job a final status and moves it into archived_jobs.
  void archive_as(const std::string& id, int status);

 private:
  TempDir dir_;
  SqliteStorage storage_;
};

}  // namespace tarvok::testing

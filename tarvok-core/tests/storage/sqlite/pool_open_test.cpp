#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/sqlite/pool.hpp"
#include "storage/sqlite/store.hpp"
#include "support/temp_dir.hpp"

namespace tarvok::testing {
namespace {

using namespace std::chrono_literals;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// What waiting cannot cure fails the open at once with SQLite's reason and the file's path (and a
// missing folder is named as such). The checkout time-out is left at its 30 s: a case that took the
// busy path would end in the time-out text instead.
TEST(SqlitePoolOpen, AFileThatCannotBecomeADatabaseFailsWithSqlitesReasonAndThePath) {
  enum class Make : std::uint8_t { Nothing, TextFile, CutDatabase };
  struct Case {
    const char* what;
    Make make;
    const char* name;
    const char* reason;
    const char* missing_folder;  // the folder the text names as missing, or null
  };
  const Case cases[] = {
      {"a text file", Make::TextFile, "notes.txt", "file is not a database", nullptr},
      {"a database cut short", Make::CutDatabase, "damaged.db", "database disk image is malformed", nullptr},
      {"a folder that is missing", Make::Nothing, "missing/dir/a.db", "unable to open database file", "missing/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file(c.name);
    switch (c.make) {
      case Make::Nothing:
        break;
      case Make::TextFile:
        write_file(path, std::string(4096, 'x'));
        break;
      case Make::CutDatabase:
        // A migrated database whose pages past the first are gone.
        ASSERT_TRUE(sqlite_open(path, 1, true));
        std::filesystem::resize_file(path, 1024);
        break;
    }
    auto storage = sqlite_open(path, 8, true);
    ASSERT_FALSE(storage);
    ASSERT_TRUE(storage.error().is<core_error::Pool>());
    std::string expected = std::string("connection pool error: ") + c.reason + ": " + path;
    if (c.missing_folder != nullptr) expected += " (its folder " + dir.file(c.missing_folder) + " does not exist)";
    EXPECT_EQ(storage.error().display(), expected);
  }
}

// A lock held by another connection is the one failure worth waiting for: the set-up is retried
// until the checkout time-out, and the time-out text carries the lock error.
TEST(SqlitePoolOpen, ALockedDatabaseIsWaitedForUntilTheCheckoutTimeOut) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  auto holder = SqliteConnection::open(path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));

  SqlitePoolConfig config;
  config.path = path;
  config.max_size = 1;
  config.checkout_timeout = 50ms;
  config.set_up = [](SqliteConnection& conn) -> Result<void> {
    TRY(conn.execute("PRAGMA busy_timeout = 0"));
    return conn.execute("PRAGMA journal_mode = WAL");
  };
  auto pool = SqlitePool::build(config);
  ASSERT_FALSE(pool);
  ASSERT_TRUE(pool.error().is<core_error::Pool>());
  EXPECT_EQ(pool.error().display(),
            "connection pool error: timed out waiting for connection: storage error: database is locked");

  ASSERT_TRUE(holder->execute("COMMIT"));
  EXPECT_TRUE(SqlitePool::build(config));
}

}  // namespace
}  // namespace tarvok::testing

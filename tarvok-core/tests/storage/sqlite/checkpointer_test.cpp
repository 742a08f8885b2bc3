#include "storage/sqlite/checkpointer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "storage/sqlite/store.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarvok::testing {
namespace {

// The writer no longer checkpoints on commit, so the log only starts over from its beginning when
// the checkpointer copies it whole in a moment when no writer appends: a checkpointer that only
// ever copies while the writer goes on would let the log grow with every commit.
TEST(SqliteCheckpointer, TheLogStartsOverWhileAWriterKeepsCommitting) {
  TempDir dir;
  auto storage = sqlite_open(dir.file("a.db"), 1, false);
  ASSERT_TRUE(storage) << storage.error().display();
  std::recursive_timed_mutex gate;
  auto own = storage->pool->open_detached();
  auto writer = storage->pool->open_detached();
  ASSERT_TRUE(own && writer);
  auto checkpointer = std::make_unique<SqliteCheckpointer>(std::move(*own), gate, 64);
  writer->watch_log([&](int frames) { checkpointer->after_commit(frames); });
  ok(writer->execute("CREATE TABLE t (x INTEGER)"));
  // Every commit rewrites at least the table's last page: one 4096-byte frame or more.
  constexpr std::uintmax_t kCommits = 4000;
  for (std::uintmax_t i = 0; i < kCommits; ++i) {
    {
      std::lock_guard turn(gate);
      ok(writer->execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT"));
    }
    // Like the engine's writers, this one does other work between its turns, when others get theirs.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  EXPECT_LT(std::filesystem::file_size(dir.file("a.db-wal")), kCommits * 4096 / 2);
}

// A forked child has the checkpointer but not its thread, which was waiting for work at the fork:
// dropping it there must neither join that thread nor wait on what the thread was waiting on.
TEST(SqliteCheckpointer, AForkedChildDropsItWithoutTheParentsThread) {
  TempDir dir;
  auto storage = sqlite_open(dir.file("a.db"), 1, false);
  ASSERT_TRUE(storage) << storage.error().display();
  std::recursive_timed_mutex gate;
  auto own = storage->pool->open_detached();
  auto writer = storage->pool->open_detached();
  ASSERT_TRUE(own && writer);
  auto checkpointer = std::make_unique<SqliteCheckpointer>(std::move(*own), gate, 4);
  writer->watch_log([&](int frames) { checkpointer->after_commit(frames); });
  ok(writer->execute("CREATE TABLE t (x INTEGER)"));
  for (int i = 0; i < 50; ++i) ok(writer->execute("INSERT INTO t VALUES (1)"));
  // Let the started thread finish its copies and wait for the next request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a drop that waits for the parent's thread ends the child here instead of hanging
    checkpointer.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's drop did not end cleanly";
}

}  // namespace
}  // namespace tarvok::testing

#include "storage/sqlite/checkpointer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "storage/sqlite/store.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarvok::testing {
namespace {

// A queue file with a writer connection whose commits report to a checkpointer with `limits`.
class SqliteCheckpoints : public ::testing::Test {
 protected:
  void open(SqliteCheckpointLimits limits) {
    auto opened = sqlite_open(dir_.file("a.db"), 1, false);
    ASSERT_TRUE(opened) << opened.error().display();
    storage_ = std::move(*opened);
    auto own = storage_.pool->open_detached();
    auto writer = storage_.pool->open_detached();
    ASSERT_TRUE(own && writer);
    checkpointer_ = std::make_unique<SqliteCheckpointer>(
        std::move(*own), gate_, [this] { return &*writer_; }, limits);
    writer_.emplace(std::move(*writer));
    writer_->watch_log([this](int frames) { checkpointer_->after_commit(frames); });
    ok(writer_->execute("CREATE TABLE t (x INTEGER)"));
  }

  TempDir dir_;
  SqliteStorage storage_;
  std::recursive_timed_mutex gate_;
  std::unique_ptr<SqliteCheckpointer> checkpointer_;
  std::optional<SqliteConnection> writer_;
};

// The writer no longer checkpoints on commit, so the log only starts over from its beginning when
// the checkpointer copies it whole in a moment when no writer appends: a checkpointer that only
// ever copies while the writer goes on would let the log grow with every commit.
TEST_F(SqliteCheckpoints, TheLogStartsOverWhileAWriterKeepsCommitting) {
  open({.pass_frames = 64, .restart_frames = 256, .slow_frames = 1024});
  // Every commit rewrites at least the table's last page: one 4096-byte frame or more.
  constexpr std::uintmax_t kCommits = 4000;
  for (std::uintmax_t i = 0; i < kCommits; ++i) {
    {
      std::lock_guard turn(gate_);
      ok(writer_->execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT"));
    }
    // Like the engine's writers, this one does other work between its turns, when others get theirs.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  EXPECT_LT(std::filesystem::file_size(dir_.file("a.db-wal")), kCommits * 4096 / 2);
}

// Two writers on one file, each with a gate and a checkpointer of its own, as two processes have:
// a last pass that held off only its own process's writer would leave the other one appending, and
// the log would never start over.
TEST(SqliteCheckpointsOfTwoProcesses, TheLogStartsOverWhileBothKeepCommitting) {
  TempDir dir;
  auto opened = sqlite_open(dir.file("a.db"), 1, false);
  ASSERT_TRUE(opened) << opened.error().display();
  SqliteStorage storage = std::move(*opened);
  struct Process {
    std::recursive_timed_mutex gate;
    std::optional<SqliteConnection> writer;
    std::unique_ptr<SqliteCheckpointer> checkpointer;
  };
  Process processes[2];
  for (Process& p : processes) {
    auto own = storage.pool->open_detached();
    auto writer = storage.pool->open_detached();
    ASSERT_TRUE(own && writer);
    p.writer.emplace(std::move(*writer));
    p.checkpointer = std::make_unique<SqliteCheckpointer>(
        std::move(*own), p.gate, [&p] { return &*p.writer; },
        SqliteCheckpointLimits{.pass_frames = 64, .restart_frames = 256, .slow_frames = 1024});
    p.writer->watch_log([&p](int frames) { p.checkpointer->after_commit(frames); });
  }
  ok(processes[0].writer->execute("CREATE TABLE t (x INTEGER)"));
  constexpr std::uintmax_t kCommits = 3000;
  auto commit_all = [&](Process& p) {
    for (std::uintmax_t i = 0; i < kCommits; ++i) {
      {
        std::lock_guard turn(p.gate);
        ok(p.writer->execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT"));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  };
  std::thread other(commit_all, std::ref(processes[1]));
  commit_all(processes[0]);
  other.join();
  EXPECT_LT(std::filesystem::file_size(dir.file("a.db-wal")), 2 * kCommits * 4096 / 2);
}

// A forked child has the checkpointer but not its thread, which was waiting for work at the fork:
// dropping it there must neither join that thread nor wait on what the thread was waiting on.
TEST_F(SqliteCheckpoints, AForkedChildDropsItWithoutTheParentsThread) {
  open({.pass_frames = 4, .restart_frames = 16, .slow_frames = 64});
  for (int i = 0; i < 50; ++i) ok(writer_->execute("INSERT INTO t VALUES (1)"));
  // Let the started thread finish its copies and wait for the next request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a drop that waits for the parent's thread ends the child here instead of hanging
    checkpointer_.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's drop did not end cleanly";
}

}  // namespace
}  // namespace tarvok::testing

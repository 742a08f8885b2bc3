#include "storage/sqlite/writer_turns.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarvok::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Where the turns cannot be kept, the writers meet SQLite's lock alone: no turns, and nothing
// written over what is there.
TEST(SqliteWriterTurns, OpensOnlyAFileOfItsOwnBesideADatabaseFile) {
  struct Case {
    const char* name;
    std::function<std::string(TempDir&)> db_path;  // prepares the directory, answers the database path
    bool opens;
  };
  const Case cases[] = {
      {"a database file",
       [](TempDir& d) {
         write_file(d.file("a.db"), "");
         return d.file("a.db");
       },
       true},
      {"turns already set up",
       [](TempDir& d) {
         write_file(d.file("a.db"), "");
         (void)SqliteWriterTurns::open(d.file("a.db"));
         return d.file("a.db");
       },
       true},
      {"no path (a database in memory)", [](TempDir&) { return std::string(); }, false},
      {"no database file", [](TempDir& d) { return d.file("missing.db"); }, false},
      {"a directory",
       [](TempDir& d) {
         std::filesystem::create_directory(d.file("dir.db"));
         return d.file("dir.db");
       },
       false},
      {"turns of another size",
       [](TempDir& d) {
         write_file(d.file("a.db"), "");
         write_file(d.file("a.db-turns"), std::string(100, 'x'));
         return d.file("a.db");
       },
       false},
      {"turns of another layout",
       [](TempDir& d) {
         write_file(d.file("a.db"), "");
         write_file(d.file("a.db-turns"), std::string(4096, 'x'));
         return d.file("a.db");
       },
       false},
      {"turns that are a link",
       [](TempDir& d) {
         write_file(d.file("a.db"), "");
         write_file(d.file("elsewhere"), "");
         std::filesystem::create_symlink(d.file("elsewhere"), d.file("a.db-turns"));
         return d.file("a.db");
       },
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db = c.db_path(dir);
    auto turns = SqliteWriterTurns::open(db);
    EXPECT_EQ(turns != nullptr, c.opens) << c.name;
    if (turns) {
      EXPECT_TRUE(turns->take(milliseconds(100))) << c.name;
      turns->give_back();
    }
  }
  TempDir dir;
  write_file(dir.file("elsewhere"), "");
  write_file(dir.file("a.db"), "");
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("a.db-turns"));
  (void)SqliteWriterTurns::open(dir.file("a.db"));
  EXPECT_EQ(std::filesystem::file_size(dir.file("elsewhere")), 0u) << "the link's target was written";
}

// One turn at a time across processes; a process that dies holding it hands it on.
TEST(SqliteWriterTurns, AnotherProcessWaitsForTheTurnAndGetsItWhenTheHolderDies) {
  TempDir dir;
  write_file(dir.file("a.db"), "");
  int held[2];
  int go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    auto turns = SqliteWriterTurns::open(dir.file("a.db"));
    const char taken = turns && turns->take(milliseconds(1000)) ? 'y' : 'n';
    (void)!write(held[1], &taken, 1);
    char byte;
    (void)!read(go[0], &byte, 1);
    _exit(0);  // without giving the turn back
  }
  char taken = 0;
  ASSERT_EQ(read(held[0], &taken, 1), 1);
  ASSERT_EQ(taken, 'y');
  auto turns = SqliteWriterTurns::open(dir.file("a.db"));
  ASSERT_TRUE(turns);
  EXPECT_FALSE(turns->take(milliseconds(50))) << "two processes held the turn at once";
  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const auto asked = Clock::now();
  EXPECT_TRUE(turns->take(milliseconds(2000))) << "the dead holder's turn was not handed on";
  EXPECT_LT(Clock::now() - asked, milliseconds(1000));
  turns->give_back();
  EXPECT_TRUE(turns->take(milliseconds(100))) << "the turn handed on is not usable again";
  turns->give_back();
}

// A thread asking again for the turn it holds is told at once instead of waiting for itself.
TEST(SqliteWriterTurns, TheHolderAskingAgainIsRefusedAtOnce) {
  TempDir dir;
  write_file(dir.file("a.db"), "");
  auto turns = SqliteWriterTurns::open(dir.file("a.db"));
  auto other = SqliteWriterTurns::open(dir.file("a.db"));
  ASSERT_TRUE(turns && other);
  ASSERT_TRUE(turns->take(milliseconds(100)));
  const auto asked = Clock::now();
  EXPECT_FALSE(other->take(milliseconds(3000)));
  EXPECT_LT(Clock::now() - asked, milliseconds(1000));
  turns->give_back();
}

// A writer taking turn after turn lets a waiting one in once its tenure is over, instead of taking
// the turn back each time before the woken waiter gets to it. Counted in the writer's turns, not in
// time: a machine that stops both threads for a while moves neither count.
TEST(SqliteWriterTurns, AWriterThatKeepsWritingLetsAWaitingOneIn) {
  TempDir dir;
  write_file(dir.file("a.db"), "");
  auto busy = SqliteWriterTurns::open(dir.file("a.db"));
  auto waiting = SqliteWriterTurns::open(dir.file("a.db"));
  ASSERT_TRUE(busy && waiting);
  std::atomic<bool> done{false};
  std::atomic<long> busy_turns{0};
  std::thread writer([&] {
    const auto until = Clock::now() + milliseconds(20000);
    while (!done && Clock::now() < until) {
      if (!busy->take(milliseconds(5000))) continue;
      const auto spin = Clock::now() + std::chrono::microseconds(300);
      while (Clock::now() < spin) {
      }
      ++busy_turns;
      busy->give_back();
    }
  });
  while (busy_turns < 20) std::this_thread::sleep_for(milliseconds(1));
  std::vector<long> passed_over;  // the writer's turns while the waiter waited, per try
  for (int i = 0; i < 60; ++i) {
    const long before = busy_turns;
    if (!waiting->take(milliseconds(5000))) {
      ADD_FAILURE() << "the waiter never got a turn";
      break;
    }
    passed_over.push_back(busy_turns - before);
    waiting->give_back();
    std::this_thread::sleep_for(milliseconds(2));
  }
  done = true;
  writer.join();
  // Its tenure is a few of the writer's turns. Without letting the waiter in, the waiter still wins
  // the race to the freed turn often, but in some tenth of the tries it stands behind a run of
  // hundreds until the scheduler happens to stop the writer.
  const auto long_waits = std::count_if(passed_over.begin(), passed_over.end(), [](long n) { return n > 12; });
  EXPECT_LE(long_waits, 3) << "tries that stood behind a run of turns";
}

// A waiter killed while waiting leaves its count behind; the writers find out and stop yielding to
// nobody. Two thousand turns take milliseconds, or seconds if each one waited for the dead waiter.
TEST(SqliteWriterTurns, ADeadWaitersCountStopsHoldingTheWritersBack) {
  TempDir dir;
  write_file(dir.file("a.db"), "");
  auto turns = SqliteWriterTurns::open(dir.file("a.db"));
  ASSERT_TRUE(turns);
  ASSERT_TRUE(turns->take(milliseconds(100)));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    auto mine = SqliteWriterTurns::open(dir.file("a.db"));
    if (mine) (void)mine->take(milliseconds(8000));
    _exit(0);
  }
  std::this_thread::sleep_for(milliseconds(200));  // asleep on the turn by now
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  turns->give_back();
  const auto began = Clock::now();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(turns->take(milliseconds(1000)));
    turns->give_back();
  }
  EXPECT_LT(Clock::now() - began, milliseconds(2000)) << "the writer kept yielding to a dead waiter";
}

}  // namespace
}  // namespace tarvok::testing

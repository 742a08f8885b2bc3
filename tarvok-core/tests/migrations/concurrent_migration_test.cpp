// Two processes migrating one database at the same moment both succeed, and every migration is
// applied by exactly one of them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "migrations/core_migrations.hpp"
#include "storage/postgres/migration_session.hpp"
#include "storage/sql_common/migration_driver.hpp"
#include "storage/sqlite/migration_session.hpp"
#include "support/pg_test_schema.hpp"
#include "support/temp_dir.hpp"

namespace tarvok {
namespace {

using Strings = std::vector<std::string>;

// What one process reports: the names its run applied, or its error.
struct ChildOutcome {
  // True only for a child that ended by itself with status 0; a child killed by a signal counts as
  // failed.
  bool ok = false;
  // Filled only when ok is true. It may be empty then, which means the other process had already
  // applied everything.
  Strings applied;
  // The text the child sent before exiting with 1. It is empty if the child died before it could
  // write.
  std::string error;
};

void write_all(int fd, const std::string& s) {
  // A pipe may take fewer bytes than offered, so the rest is sent in further turns. On an error
  // the function gives up without a report, and the reader sees a shorter text.
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  // Collects until end of file, which comes only once every copy of the pipe's write end is
  // closed.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Runs `migrate` in `count` child processes at once. Each child opens its connection (`prepare`),
// says it is ready, and all start together when the parent closes the go pipe.
template <class Conn>
std::vector<ChildOutcome> race(int count, const std::function<Result<Conn>()>& prepare,
                               const std::function<Result<Strings>(Conn&)>& migrate) {
  // Children write one byte each to ready and block on go. Nothing is ever written to go: closing
  // its last write end releases all readers at once. That is why each child closes its copy of
  // go[1] first; a copy left open would keep everybody waiting.
  int go[2], ready[2];
  EXPECT_EQ(::pipe(go), 0);
  EXPECT_EQ(::pipe(ready), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < count; ++i) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    // The child leaves by _exit on every path, so it neither returns into the test framework nor
    // flushes output buffers copied from the parent.
    if (pid == 0) {
      ::close(go[1]);
      ::close(ready[0]);
      ::close(out[0]);
      // Opened after the fork, so that each process has a connection of its own; a shared one
      // would mix the two sessions.
      auto conn = prepare();
      char byte = 'r';
      // Sent even if prepare() failed. The parent waits for one byte per child, and the failure is
      // reported after the start.
      if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
      ::read(go[0], &byte, 1);  // returns at EOF, when the parent closes its end
      if (!conn) {
        write_all(out[1], conn.error().display());
        ::_exit(1);
      }
      auto applied = migrate(*conn);
      if (!applied) {
        write_all(out[1], applied.error().display());
        ::_exit(1);
      }
      std::string lines;
      for (const auto& name : *applied) lines += name + "\n";
      write_all(out[1], lines);
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(ready[1]);
  ::close(go[0]);
  for (int i = 0; i < count; ++i) {
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  }
  ::close(go[1]);  // go
  ::close(ready[0]);

  // The pipe is read to its end before waitpid. The other way round, a child with more text than
  // the pipe holds would block in write while the parent waits for it to exit.
  std::vector<ChildOutcome> outcomes;
  for (auto& [pid, fd] : children) {
    ChildOutcome outcome;
    std::string text = read_all(fd);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!outcome.ok) {
      outcome.error = text;
    } else {
      std::size_t start = 0;
      // For "a\nb\n" the turns cut out "a" at 0 and "b" at 2, then find no further newline. Empty
      // text gives no names.
      for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        outcome.applied.push_back(text.substr(start, nl - start));
      }
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

// A multiset keeps duplicates, so a migration applied by both processes appears twice and the
// comparison fails. It is also sorted, which matches the list order because names begin with a
// four-digit number.
void expect_each_applied_once(const std::vector<ChildOutcome>& outcomes) {
  std::multiset<std::string> all;
  for (const ChildOutcome& o : outcomes) {
    EXPECT_TRUE(o.ok) << o.error;
    all.insert(o.applied.begin(), o.applied.end());
  }
  Strings want;
  for (const auto& m : core_migrations()) want.emplace_back(m->name());
  EXPECT_EQ(Strings(all.begin(), all.end()), want) << "every migration applied by exactly one process";
}

// The interleaving differs from run to run, so each test repeats the race on a new database.
constexpr int kRounds = 3;

TEST(ConcurrentMigration, TwoProcessesOnOneSqliteFile) {
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir dir;
    const std::string path = dir.file("queue.db");
    // Declared as std::function because race() deduces Conn from this type; a bare lambda would
    // not match the parameter.
    std::function<Result<SqliteConnection>()> open = [&] { return SqliteConnection::open(path); };
    std::function<Result<Strings>(SqliteConnection&)> migrate = [](SqliteConnection& c) {
      return run_migrations_sqlite(c, kCoreLedger, core_migrations());
    };
    expect_each_applied_once(race(2, open, migrate));
  }
}

TEST(ConcurrentMigration, TwoProcessesOnOneFreshPostgresSchema) {
  for (int round = 0; round < kRounds; ++round) {
    TARVOK_PG_TEST_SCHEMA(schema);
    std::function<Result<PgConnection>()> open = [&] { return schema.connect(); };
    std::function<Result<Strings>(PgConnection&)> migrate = [](PgConnection& c) {
      return run_migrations_pg(c, kCoreLedger, core_migrations());
    };
    expect_each_applied_once(race(2, open, migrate));
  }
}

}  // namespace
}  // namespace tarvok

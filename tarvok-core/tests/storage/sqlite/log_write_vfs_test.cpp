// The write-ahead log written one commit at a time: what one connection commits is in the file for
// other connections and processes, whatever the transaction's size, sync mode or cache spills, and
// nothing of it before; a failed write of the log is the commit's error; a writer killed in the
// middle of its commits leaves each one whole or absent; and the frames of a transaction that
// rolls back never land on frames another connection committed after it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/sqlite/connection.hpp"
#include "storage/sqlite/log_write_vfs.hpp"
#include "support/forked_child.hpp"
#include "support/temp_dir.hpp"

namespace tarvok {
namespace {

SqliteConnection open_wal(const std::string& path) {
  auto conn = SqliteConnection::open(path);
  EXPECT_TRUE(conn) << conn.error().display();
  EXPECT_TRUE(conn->execute("PRAGMA journal_mode = WAL"));
  return std::move(*conn);
}

std::int64_t scalar(SqliteConnection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().display();
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().display());
  return stmt->column_int64(0);
}

std::string text(SqliteConnection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().display();
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().display());
  return std::string(stmt->column_text(0));
}

// Whether a freshly forked process, reading the file at `path` through a connection of its own,
// finds `expected` as `sql`'s one number.
bool another_process_reads(const std::string& path, const std::string& sql, std::int64_t expected) {
  return testing::exit_status_in_child([&] {
           auto conn = SqliteConnection::open(path);
           if (!conn) return 1;
           auto stmt = conn->prepare(sql);
           if (!stmt || !stmt->step().value_or(false)) return 2;
           return stmt->column_int64(0) == expected ? 0 : 3;
         }) == 0;
}

// Inserts `rows` rows of `bytes` random bytes tagged `tag`.
std::string insert_rows(int rows, int bytes, const std::string& tag) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
         ") INSERT INTO t (tag, body) SELECT '" + tag + "', randomblob(" + std::to_string(bytes) + ") FROM n";
}

// A writer opened on the log-batching VFS through a URI, for options SqliteConnection does not
// take; it runs SQL text and fails the test on an error.
class UriWriter {
 public:
  UriWriter(const std::string& path, const std::string& options) {
    const std::string uri = "file:" + path + "?" + options;
    const int rc = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                                   sqlite_log_batching_vfs());
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errstr(rc);
    exec("PRAGMA journal_mode = WAL");
  }
  ~UriWriter() { sqlite3_close_v2(db_); }
  UriWriter(const UriWriter&) = delete;
  UriWriter& operator=(const UriWriter&) = delete;
  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
    sqlite3_free(error);
  }

 private:
  sqlite3* db_ = nullptr;
};

struct CommitCase {
  const char* name;
  int rows;
  int bytes;
  const char* synchronous;
  int cache_pages;                    // 0: SQLite's default; a few pages make a large transaction spill into the log
  const char* uri_options = nullptr;  // set: the writer opens through a URI with these options
};

class SqliteLogWrites : public ::testing::TestWithParam<CommitCase> {
 protected:
  testing::TempDir dir_;
};

TEST_P(SqliteLogWrites, EveryCommitIsInTheFileForOtherConnections) {
  const CommitCase& c = GetParam();
  const std::string path = dir_.file("log.db");
  std::optional<SqliteConnection> connection;
  std::optional<UriWriter> uri_writer;
  if (c.uri_options != nullptr) {
    uri_writer.emplace(path, c.uri_options);
  } else {
    connection.emplace(open_wal(path));
  }
  auto exec = [&](const std::string& sql) {
    if (uri_writer) return uri_writer->exec(sql);
    auto done = connection->execute(sql);
    EXPECT_TRUE(done) << done.error().display() << sql;
  };
  exec(std::string("PRAGMA synchronous = ") + c.synchronous);
  if (c.cache_pages > 0) exec("PRAGMA cache_size = " + std::to_string(c.cache_pages));
  exec("CREATE TABLE t (id integer PRIMARY KEY, tag text NOT NULL, body blob NOT NULL)");
  exec("CREATE INDEX t_tag ON t (tag, body)");
  SqliteConnection reader = open_wal(path);
  // Several commits in a row, so later ones start in the middle of the log.
  for (int round = 1; round <= 3; ++round) {
    exec("BEGIN IMMEDIATE; " + insert_rows(c.rows, c.bytes, "r" + std::to_string(round)) + "; COMMIT");
    EXPECT_EQ(scalar(reader, "SELECT count(*) FROM t"), std::int64_t{c.rows} * round) << "round " << round;
    EXPECT_EQ(scalar(reader, "SELECT sum(length(body)) FROM t"), std::int64_t{c.rows} * c.bytes * round);
    EXPECT_EQ(text(reader, "PRAGMA integrity_check"), "ok") << "round " << round;
    EXPECT_TRUE(another_process_reads(path, "SELECT sum(length(body)) FROM t", std::int64_t{c.rows} * c.bytes * round))
        << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SqliteLogWrites,
                         ::testing::Values(CommitCase{"OneSmallRow", 1, 10, "NORMAL", 0},
                                           CommitCase{"AFewPages", 40, 1000, "NORMAL", 0},
                                           // More than the largest single write of the default VFS (128 KiB).
                                           CommitCase{"MoreThanOneWrite", 200, 1000, "NORMAL", 0},
                                           CommitCase{"Megabytes", 1000, 1000, "NORMAL", 0},
                                           // A synced commit is padded, and its writes split around the sync.
                                           CommitCase{"SyncedCommits", 200, 1000, "FULL", 0},
                                           CommitCase{"SpilledBeforeTheCommit", 1000, 1000, "NORMAL", 8},
                                           CommitCase{"SpilledAndSynced", 1000, 1000, "FULL", 8},
                                           // Without powersafe overwrite SQLite pads a synced commit to the sector and
                                           // splits the write that crosses it around a sync.
                                           CommitCase{"PaddedToTheSector", 200, 1000, "FULL", 0, "psow=0"},
                                           CommitCase{"PaddedAfterASpill", 1000, 1000, "FULL", 8, "psow=0"}),
                         [](const ::testing::TestParamInfo<CommitCase>& info) { return std::string(info.param.name); });

class SqliteLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_.emplace(open_wal(path_));
    exec(*writer_, "CREATE TABLE t (id integer PRIMARY KEY, tag text NOT NULL, body blob NOT NULL)");
    exec(*writer_, "BEGIN IMMEDIATE; " + insert_rows(100, 1000, "old") + "; COMMIT");
    reader_.emplace(open_wal(path_));
  }
  static void exec(SqliteConnection& conn, const std::string& sql) {
    auto done = conn.execute(sql);
    EXPECT_TRUE(done) << done.error().display() << sql;
  }
  std::int64_t rows_seen() { return scalar(*reader_, "SELECT count(*) FROM t"); }

  testing::TempDir dir_;
  const std::string path_ = dir_.file("log.db");
  std::optional<SqliteConnection> writer_;
  std::optional<SqliteConnection> reader_;
};

TEST_F(SqliteLogTest, ReadersMeetOnlyTheLastCommitWhileAWritersFramesAreHeld) {
  // Pages enough to spill part of the transaction into the log, less than one write's worth held.
  exec(*writer_, "PRAGMA cache_size = 8");
  exec(*writer_, "BEGIN IMMEDIATE");
  exec(*writer_, insert_rows(40, 1000, "open"));
  EXPECT_EQ(rows_seen(), 100);
  EXPECT_TRUE(another_process_reads(path_, "SELECT count(*) FROM t", 100));
  EXPECT_EQ(text(*reader_, "PRAGMA integrity_check"), "ok");
  exec(*writer_, "COMMIT");
  EXPECT_EQ(rows_seen(), 140);
  EXPECT_TRUE(another_process_reads(path_, "SELECT count(*) FROM t", 140));
}

TEST_F(SqliteLogTest, AFailedWriteOfTheLogIsTheCommitsError) {
  // The file size limit lets the log grow by less than the commit's frames, which are all held
  // until it: the commit's write fails (the signal it raises is ignored), nothing is published.
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto log_size = static_cast<rlim_t>(std::filesystem::file_size(path_ + "-wal"));
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = before;
  tight.rlim_cur = log_size + 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  exec(*writer_, "BEGIN IMMEDIATE");
  exec(*writer_, insert_rows(10, 1000, "failed"));
  auto committed = writer_->execute("COMMIT");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(committed) << "the commit went through with its log write failed";
  if (writer_->in_transaction()) exec(*writer_, "ROLLBACK");
  EXPECT_EQ(rows_seen(), 100);
  EXPECT_EQ(text(*reader_, "PRAGMA integrity_check"), "ok");
  // With room again the same connection commits.
  exec(*writer_, "BEGIN IMMEDIATE; " + insert_rows(10, 1000, "later") + "; COMMIT");
  EXPECT_EQ(rows_seen(), 110);
  EXPECT_TRUE(another_process_reads(path_, "SELECT count(*) FROM t", 110));
}

TEST_F(SqliteLogTest, AWriterKilledAmidItsCommitsLeavesEachWholeOrAbsent) {
  // Each commit is several writes' worth of frames, so the kill can land between them.
  constexpr int kRowsPerCommit = 200;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    auto conn = SqliteConnection::open(path_);
    for (std::int64_t commit = 1; conn; ++commit) {
      if (!conn->execute("BEGIN IMMEDIATE; " + insert_rows(kRowsPerCommit, 1000, "c") + "; COMMIT")) _exit(1);
      if (write(fds[1], &commit, sizeof commit) != static_cast<ssize_t>(sizeof commit)) _exit(1);
    }
    _exit(1);
  }
  close(fds[1]);
  std::int64_t reported = 0;
  while (reported < 10 && read(fds[0], &reported, sizeof reported) == static_cast<ssize_t>(sizeof reported)) {
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Commits reported between the last read and the kill.
  for (std::int64_t more = 0; read(fds[0], &more, sizeof more) == static_cast<ssize_t>(sizeof more);) reported = more;
  close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
  ASSERT_GE(reported, 10);

  SqliteConnection after = open_wal(path_);
  const std::int64_t written = scalar(after, "SELECT count(*) FROM t WHERE tag = 'c'");
  EXPECT_EQ(written % kRowsPerCommit, 0) << written << " rows: a commit was cut";
  EXPECT_GE(written / kRowsPerCommit, reported) << "a reported commit was lost";
  EXPECT_EQ(scalar(after, "SELECT count(*) FROM t WHERE tag = 'old'"), 100);
  EXPECT_EQ(text(after, "PRAGMA integrity_check"), "ok");
}

TEST_F(SqliteLogTest, ACommitWhoseFramesWereRewrittenSurvivesRecovery) {
  // The transaction spills frames into the log, then changes pages it spilled: SQLite rewrites those
  // frames in place and, at the commit, their checksums. The writer's process then ends without
  // closing, so the next opener (with no other connection open) rebuilds the log's index from the
  // file, checking every checksum.
  writer_.reset();
  reader_.reset();
  const int status = testing::exit_status_in_child([&] {
    auto conn = SqliteConnection::open(path_);
    // A first commit starts the log (its header is synced, and such a transaction is written as
    // it comes), so the one below has its frames held.
    if (!conn || !conn->execute("PRAGMA cache_size = 8; INSERT INTO t (tag, body) VALUES ('first', x'00')")) return 1;
    if (!conn->execute("BEGIN IMMEDIATE; " + insert_rows(300, 1000, "new") +
                       "; UPDATE t SET body = randomblob(1000) WHERE tag = 'new' AND id % 7 = 0; COMMIT")) {
      return 2;
    }
    _exit(0);  // no close: the log and its index stay as the commit left them
  });
  ASSERT_EQ(status, 0);
  SqliteConnection after = open_wal(path_);
  EXPECT_EQ(scalar(after, "SELECT count(*) FROM t WHERE tag = 'new'"), 300);
  EXPECT_EQ(text(after, "PRAGMA integrity_check"), "ok");
}

TEST(SqliteLogRollback, ARolledBackSpillNeverLandsOnALaterCommit) {
  testing::TempDir dir;
  const std::string path = dir.file("log.db");
  SqliteConnection first = open_wal(path);
  SqliteConnection second = open_wal(path);
  auto exec = [](SqliteConnection& conn, const std::string& sql) {
    auto done = conn.execute(sql);
    EXPECT_TRUE(done) << done.error().display() << sql;
  };
  exec(first, "CREATE TABLE t (id integer PRIMARY KEY, tag text NOT NULL, body blob NOT NULL)");
  exec(first, "CREATE TABLE u (id integer PRIMARY KEY, tag text NOT NULL, body blob NOT NULL)");
  exec(first, "BEGIN IMMEDIATE; " + insert_rows(300, 1000, "old") + "; COMMIT");
  // t's pages now live only in the database file; one small commit starts the log over.
  exec(first, "PRAGMA wal_checkpoint(TRUNCATE)");
  exec(first, "INSERT INTO u (tag, body) VALUES ('start', x'00')");
  // The first connection's transaction spills frames of t into the log and rolls back; undoing it
  // reads t from the database file alone.
  exec(first, "PRAGMA cache_size = 8");
  exec(first, "BEGIN IMMEDIATE; UPDATE t SET body = randomblob(1000); ROLLBACK");
  // The second commits over where those frames would have gone; the first then reads its frames
  // and commits after them.
  exec(second, "BEGIN IMMEDIATE; " + insert_rows(300, 1000, "kept") + "; COMMIT");
  EXPECT_EQ(scalar(first, "SELECT count(*) FROM t WHERE tag = 'kept'"), 300);
  exec(first, "BEGIN IMMEDIATE; " + insert_rows(10, 1000, "later") + "; COMMIT");

  EXPECT_EQ(scalar(second, "SELECT count(*) FROM t WHERE tag = 'old'"), 300);
  EXPECT_EQ(scalar(second, "SELECT count(*) FROM t WHERE tag = 'kept'"), 300);
  EXPECT_EQ(scalar(second, "SELECT count(*) FROM t WHERE tag = 'later'"), 10);
  EXPECT_EQ(text(second, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tarvok

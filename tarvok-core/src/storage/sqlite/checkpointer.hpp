#pragma once
// Copying the write-ahead log back into the database without holding up this process's writers.
// Left to itself, SQLite copies the log inside the commit that finds it long, and the copy (mostly
// flushing megabytes of log to disk) then runs under the write gate while every other writer of
// the process waits for it. The gate's writer hands the copy to a thread of its own.
#include "storage/sqlite/backend_only.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/sqlite/connection.hpp"
#include "storage/sqlite/writer_turns.hpp"
#include "util/thread.hpp"

namespace tarvok {

// The automatic checkpoint of the pooled connections, which write rarely (the gate's writer has
// the checkpointer instead): a page the hot path rewrites many times is copied back once per
// checkpoint, not once per 1,000 pages.
inline constexpr int kSqliteCheckpointFrames = 4000;

// The longest a commit waits for the checkpointer when the copy is behind.
inline constexpr std::chrono::milliseconds kSqliteBackPressureWait{2};

// When the checkpointer copies and when it holds writers back, in log frames (one page each).
struct SqliteCheckpointLimits {
  // Frames not yet copied that make a pass due: passes of some megabytes each keep pace with the
  // writers instead of one long copy falling behind them.
  int pass_frames = 2048;
  // A log this long is started over from its beginning (48 MiB): under the 64 MiB journal size
  // limit, so the file is rewritten in place and never truncated inside a commit.
  int restart_frames = 12288;
  // Frames not yet copied past which each commit of this process waits a little for the next pass:
  // writers that outrun the disk are slowed by many short waits, not stopped by one long one.
  int slow_frames = 8192;
};

// One per write gate, with a connection of its own. Guarantees: a writer's commit never runs a
// copy; a copy once due is made; the log is copied in passes that each take what was appended
// since the one before, while writers go on; once the log is long and the stretch left is short,
// one last pass holds the write gate (and, through the gate's writer, the database's write lock, so
// that no other process appends meanwhile) and the next writer starts the log over, unless a
// reader still holds an older snapshot. While more than `slow_frames` wait, or the last pass waits
// for a short stretch, a commit of this process waits for the pass under way, at most
// kSqliteBackPressureWait; it never waits otherwise (nor while another process's checkpoint copies).
class SqliteCheckpointer {
 public:
  // The gate's writer connection, usable while the gate is held; null when there is none.
  using Writer = std::function<SqliteConnection*()>;

  // `gate` is the process's write gate, held for the last, short pass before the log starts over,
  // with a turn of `turns` (when given) taken after it, as the gate's writers do.
  SqliteCheckpointer(SqliteConnection connection, std::recursive_timed_mutex& gate, Writer writer = {},
                     SqliteCheckpointLimits limits = {}, SqliteWriterTurns* turns = nullptr);
  // Waits for a copy under way; the thread is joined. A forked child, which does not have the
  // thread, lets it and what it waits on go without waiting.
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  // For the writer's log watch (SqliteConnection::watch_log): a log of `log_frames` was committed.
  // Never runs a copy; waits briefly when the copy is behind (see above). The thread starts with
  // the first pass due.
  void after_commit(int log_frames);

 private:
  void run();
  // One pass; what it found, or nothing when it could not run.
  std::optional<SqliteLogProgress> pass();
  // The last pass, with this process's writers and the database's write lock held; nothing when
  // the log started over since `restarts` was read.
  void restart_pass(long restarts);
  void note_progress(const SqliteLogProgress& progress);

  // What the thread and the writers share. A forked child finds it as it was at the fork: its
  // condition variables may still count the parent's waiting threads, which the child does not
  // have, and destroying them would then wait for those threads forever; so a child never
  // destroys it.
  struct Shared {
    std::mutex mu;
    std::condition_variable wake;      // the thread: a pass is due, or stop
    std::condition_variable progress;  // slowed writers: a pass ended
    bool due = false;                  // guarded by mu
    bool stopping = false;             // guarded by mu
    bool passing = false;              // guarded by mu: the thread is copying
    bool restarting = false;           // guarded by mu: the thread wants or holds the gate
    long restarts = 0;                 // guarded by mu: commits that found the log started over
    int log_frames = 0;                // guarded by mu: the log's length after the latest commit
    int copied_frames = 0;             // guarded by mu: of those, copied back by the latest pass
    int restart_at = 0;                // guarded by mu: the log's length at which it is started over
    long passes = 0;                   // guarded by mu
    NamedThread thread;                // started with the first pass due, under mu
  };

  SqliteConnection connection_;  // used by the thread only
  std::recursive_timed_mutex& gate_;
  SqliteWriterTurns* const turns_;
  const Writer writer_;
  const SqliteCheckpointLimits limits_;
  const pid_t owner_;
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
};

}  // namespace tarvok

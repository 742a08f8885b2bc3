#pragma once
// Copying the write-ahead log back into the database without holding up this process's writers.
// Left to itself, SQLite copies the log inside the commit that finds it long, and the copy (mostly
// flushing tens of megabytes of log to disk) then runs under the write gate while every other
// writer of the process waits for it. The gate's writer hands the copy to a thread of its own.
#include "storage/sqlite/backend_only.hpp"

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "storage/sqlite/connection.hpp"
#include "util/thread.hpp"

namespace tarvok {

// A log of this many frames (one page each) is copied back: early enough that, with what the
// writers append while the copy runs, the log starts over before it reaches the 64 MiB journal
// size limit (some 16,000 frames). A log that outgrows the limit is appended to in new blocks of
// the file and then truncated back inside the first commit after the restart, with the write gate
// held; one that stays under it is rewritten in place.
inline constexpr int kSqliteCheckpointFrames = 4000;

// One per write gate, with a connection of its own. Guarantees: a writer's commit never runs a
// copy, and this process's writers wait for one only during its last, short pass; a copy once due
// is made (requests that come while one runs make one more at most); and the log starts over from
// its beginning after each copy unless another process writes to it meanwhile or a reader still
// holds an older snapshot, so it does not grow with the number of commits.
class SqliteCheckpointer {
 public:
  // `gate` is the process's write gate, held for the last, short part of each copy.
  SqliteCheckpointer(SqliteConnection connection, std::recursive_timed_mutex& gate,
                     int due_frames = kSqliteCheckpointFrames);
  // Waits for a copy under way; the thread is joined. A forked child, which does not have the
  // thread, lets it and what it waits on go without waiting.
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  // For the writer's log watch (SqliteConnection::watch_log): a log of `log_frames` was committed.
  // Never blocks on a copy; the thread starts with the first copy due.
  void after_commit(int log_frames);

 private:
  void run();
  bool copy_back();

  // What the thread and the writers share. A forked child finds it as it was at the fork: its
  // condition variable may still count the parent's waiting thread, which the child does not
  // have, and destroying it would then wait for that thread forever; so a child never destroys it.
  struct Shared {
    std::mutex mu;
    std::condition_variable wake;
    bool due = false;       // guarded by mu
    bool stopping = false;  // guarded by mu
    NamedThread thread;     // started with the first copy due, under mu
  };

  SqliteConnection connection_;  // used by the thread only
  std::recursive_timed_mutex& gate_;
  const int due_frames_;
  const pid_t owner_;
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
};

}  // namespace tarvok

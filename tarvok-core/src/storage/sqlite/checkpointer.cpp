#include "storage/sqlite/checkpointer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "storage/sqlite/backend_constants.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

using sqlite_backend::kLogTarget;

// How long the last pass waits for another process's writer to let go of the database's write
// lock; past it the pass copies with only this process's writers held.
constexpr int kRestartLockWaitMs = 20;

// What one pass did, for the benchmark: when TARVOK_SQLITE_CHECKPOINT_TRACE names a file prefix,
// each pass appends a line to "<prefix>.<pid>" (opened per line, so a forked child writes its own):
// the time before it asked for the gate, its wait for the gate and how long it held it.
struct PassTrace {
  using Clock = std::chrono::steady_clock;
  Clock::time_point began = Clock::now();
  Clock::time_point gate_asked{};
  Clock::time_point gate_taken{};
  SqliteLogProgress progress{-1, -1};

  static const char* prefix() {
    static const char* const path = [] {
      const char* value = std::getenv("TARVOK_SQLITE_CHECKPOINT_TRACE");
      return value != nullptr && *value != '\0' ? value : nullptr;
    }();
    return path;
  }

  ~PassTrace() {
    const char* path = prefix();
    // A pass that found another connection's checkpoint under way did nothing.
    if (path == nullptr || (progress.log_frames < 0 && gate_asked == Clock::time_point{})) return;
    const auto ended = Clock::now();
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const bool asked = gate_asked != Clock::time_point{};
    const bool gated = gate_taken != Clock::time_point{};
    const std::string name = fmt::format("{}.{}", path, getpid());
    std::FILE* out = std::fopen(name.c_str(), "a");
    if (out == nullptr) return;
    fmt::print(out, "pass at_ms={:.3f} frames={} copied={} open_ms={:.3f} wait_ms={:.3f} hold_ms={:.3f}\n",
               ms(began.time_since_epoch()), progress.log_frames, progress.copied_frames,
               ms((asked ? gate_asked : ended) - began), asked ? ms((gated ? gate_taken : ended) - gate_asked) : 0.0,
               gated ? ms(ended - gate_taken) : 0.0);
    std::fclose(out);
  }
};

}  // namespace

SqliteCheckpointer::SqliteCheckpointer(SqliteConnection connection, std::recursive_timed_mutex& gate, Writer writer,
                                       SqliteCheckpointLimits limits, SqliteWriterTurns* turns)
    : connection_(std::move(connection)),
      gate_(gate),
      turns_(turns),
      writer_(std::move(writer)),
      limits_(limits),
      owner_(getpid()) {
  shared_->restart_at = limits_.restart_frames;
}

SqliteCheckpointer::~SqliteCheckpointer() {
  if (getpid() != owner_) {
    // The parent's thread may have held the mutex or waited on a condition variable at the fork.
    (void)shared_.release();
    return;
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->wake.notify_one();
  shared_->progress.notify_all();
  // NamedThread joins as `shared_` goes.
}

void SqliteCheckpointer::after_commit(int log_frames) {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mu);
  if (shared.stopping) return;
  // A log shorter than what was copied of it has started over.
  if (log_frames < shared.copied_frames) {
    shared.copied_frames = 0;
    shared.restart_at = limits_.restart_frames;
    ++shared.restarts;
  }
  shared.log_frames = log_frames;
  const int waiting = log_frames - shared.copied_frames;
  if (waiting < limits_.pass_frames && log_frames < shared.restart_at) return;
  if (!shared.due) {
    shared.due = true;
    if (!shared.thread.joinable()) {
      shared.thread = NamedThread("tarvok-checkpoint", [this] { run(); });
    } else {
      shared.wake.notify_one();
    }
  }
  // Slowed while the copy is behind, or while the last pass waits for a short stretch to copy;
  // never while the last pass waits for the gate, which this writer holds, nor while no pass of
  // this process is under way to wait for.
  if ((waiting < limits_.slow_frames && log_frames < shared.restart_at) || shared.restarting || !shared.passing) {
    return;
  }
  const long seen = shared.passes;
  shared.progress.wait_for(lock, kSqliteBackPressureWait,
                           [&] { return shared.passes != seen || shared.stopping || shared.restarting; });
}

void SqliteCheckpointer::run() {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mu);
  for (;;) {
    shared.wake.wait(lock, [&] { return shared.due || shared.stopping; });
    if (shared.stopping) return;
    shared.due = false;
    shared.passing = true;
    lock.unlock();
    const auto progress = pass();
    lock.lock();
    shared.passing = false;
    if (!progress) {
      ++shared.passes;
      shared.progress.notify_all();
      // Another process's checkpoint is under way and does the same work: the next commit that
      // finds the copy behind asks again, a moment later at the soonest.
      shared.wake.wait_for(lock, std::chrono::milliseconds(1), [&] { return shared.stopping; });
      continue;
    }
    const int latest = std::max(shared.log_frames, progress->log_frames);
    const int stretch = latest - progress->copied_frames;
    if (progress->log_frames >= shared.restart_at && stretch <= limits_.pass_frames / 4) {
      const long restarts = shared.restarts;
      shared.passing = true;
      lock.unlock();
      restart_pass(restarts);
      lock.lock();
      shared.passing = false;
      shared.restarting = false;
      // A log that does not start over (a reader held an older snapshot) is tried again once it
      // has grown by another pass, not after every commit.
      if (shared.restarts == restarts) shared.restart_at = latest + limits_.pass_frames;
    } else if (stretch >= limits_.pass_frames || progress->log_frames >= shared.restart_at) {
      shared.due = true;
    }
  }
}

void SqliteCheckpointer::note_progress(const SqliteLogProgress& progress) {
  std::lock_guard lock(shared_->mu);
  // Shorter than what an earlier pass copied of it: another process's writer started it over, and
  // the length this process's last commit saw is out of date.
  if (progress.log_frames < shared_->copied_frames) {
    shared_->log_frames = progress.log_frames;
    shared_->restart_at = limits_.restart_frames;
    ++shared_->restarts;
  }
  shared_->copied_frames = progress.copied_frames;
  shared_->log_frames = std::max(shared_->log_frames, progress.log_frames);
  ++shared_->passes;
  shared_->progress.notify_all();
}

std::optional<SqliteLogProgress> SqliteCheckpointer::pass() {
  PassTrace trace;
  auto progress = connection_.checkpoint_passive();
  if (!progress) {
    // A busy failure is another connection's checkpoint, which does the same work.
    if (!connection_.last_failure_was_busy()) {
      logf(LogLevel::Warn, kLogTarget, "write-ahead log checkpoint failed: {}", progress.error().display());
    }
    return std::nullopt;
  }
  trace.progress = *progress;
  note_progress(*progress);
  return *progress;
}

// The stretch left since the last pass is short, so this one is: flushed first, the log and the
// database have only what came in meanwhile to write out under the gate. With this process's
// writers on the gate and other processes' held off by the write lock, the pass copies the log
// whole, and the next writer starts it over from its beginning instead of letting it grow.
void SqliteCheckpointer::restart_pass(long restarts) {
  PassTrace trace;
  // Another process's last pass may have started the log over since this one was due: then there
  // is nothing to flush or to wait in line for. Read without the lock, so only a hint; the check
  // under the lock below is the one that holds.
  if (auto index = connection_.log_index(); index && index->log_frames <= limits_.pass_frames) {
    trace.progress = *index;
    note_progress(*index);
    return;
  }
  if (auto synced = connection_.sync_files(); !synced) {
    logf(LogLevel::Warn, kLogTarget, "write-ahead log checkpoint failed: {}", synced.error().display());
    return;
  }
  {
    // Writers are slowed until here, so that little comes in while the files are flushed.
    std::lock_guard lock(shared_->mu);
    shared_->restarting = true;
    shared_->progress.notify_all();
  }
  trace.gate_asked = PassTrace::Clock::now();
  std::unique_lock gate(gate_, std::defer_lock);
  if (!gate.try_lock_for(kSqliteWriteGateWait)) return;
  trace.gate_taken = PassTrace::Clock::now();
  {
    // A writer found the log copied whole on its own and started it over.
    std::lock_guard lock(shared_->mu);
    if (shared_->restarts != restarts) return;
  }
  // In line with the other processes' writers, rather than looking for the lock between them.
  const SqliteWriterTurn turn(turns_, std::chrono::milliseconds(kRestartLockWaitMs));
  SqliteConnection* writer = writer_ ? writer_() : nullptr;
  bool locked = false;
  if (writer != nullptr && !writer->in_transaction()) {
    writer->set_busy_timeout(kRestartLockWaitMs);
    locked = static_cast<bool>(sqlite_begin(*writer, SqliteTxKind::Immediate));
    writer->set_busy_timeout(SqliteConnection::kDefaultBusyTimeoutMs);
  }
  // With the lock held the log cannot grow: one already started over by another process's last
  // pass is short and needs no copy under the lock, whose flush would hold every writer up.
  if (locked) {
    if (auto index = writer->log_index(); index && index->log_frames <= limits_.pass_frames) {
      (void)sqlite_rollback(*writer);
      trace.progress = *index;
      note_progress(*index);
      return;
    }
  }
  auto progress = connection_.checkpoint_passive();
  if (locked) (void)sqlite_rollback(*writer);
  if (progress) {
    trace.progress = *progress;
    note_progress(*progress);
  } else if (!connection_.last_failure_was_busy()) {
    logf(LogLevel::Warn, kLogTarget, "write-ahead log checkpoint failed: {}", progress.error().display());
  }
}

}  // namespace tarvok

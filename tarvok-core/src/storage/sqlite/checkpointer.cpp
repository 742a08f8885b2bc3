#include "storage/sqlite/checkpointer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/sqlite/transaction.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

constexpr std::string_view kLogTarget = "tarvok_core::storage::sqlite";

// Passes made while this process's writers go on appending: each copies what they appended during
// the one before, so each is shorter than the last.
constexpr int kOpenPasses = 3;

// What one copy did, for the benchmark: when TARVOK_SQLITE_CHECKPOINT_TRACE names a file prefix,
// each copy appends a line to "<prefix>.<pid>" (opened per line, so a forked child writes its own).
struct CopyTrace {
  using Clock = std::chrono::steady_clock;
  Clock::time_point began = Clock::now();
  int log_frames = -1;  // the log's length at the first pass
  int passes = 0;
  Clock::time_point gate_asked{};
  Clock::time_point gate_taken{};
  bool whole = false;

  static const char* prefix() {
    static const char* const path = [] {
      const char* value = std::getenv("TARVOK_SQLITE_CHECKPOINT_TRACE");
      return value != nullptr && *value != '\0' ? value : nullptr;
    }();
    return path;
  }

  void write() const {
    const char* path = prefix();
    if (path == nullptr) return;
    const auto ended = Clock::now();
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const bool gated = gate_taken != Clock::time_point{};
    const auto open_end = gate_asked != Clock::time_point{} ? gate_asked : ended;
    const std::string name = fmt::format("{}.{}", path, getpid());
    std::FILE* out = std::fopen(name.c_str(), "a");
    if (out == nullptr) return;
    fmt::print(out, "copy at_ms={:.3f} frames={} passes={} open_ms={:.3f} wait_ms={:.3f} hold_ms={:.3f} whole={}\n",
               ms(began.time_since_epoch()), log_frames, passes, ms(open_end - began),
               gated ? ms(gate_taken - gate_asked) : 0.0, gated ? ms(ended - gate_taken) : 0.0, whole ? 1 : 0);
    std::fclose(out);
  }
};

}  // namespace

SqliteCheckpointer::SqliteCheckpointer(SqliteConnection connection, std::recursive_timed_mutex& gate, int due_frames)
    : connection_(std::move(connection)), gate_(gate), due_frames_(due_frames), owner_(getpid()) {}

SqliteCheckpointer::~SqliteCheckpointer() {
  if (getpid() != owner_) {
    // The parent's thread may have held the mutex or waited on the condition variable at the fork.
    (void)shared_.release();
    return;
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->wake.notify_one();
  // NamedThread joins as `shared_` goes.
}

void SqliteCheckpointer::after_commit(int log_frames) {
  if (log_frames < due_frames_) return;
  std::lock_guard lock(shared_->mu);
  if (shared_->stopping) return;
  shared_->due = true;
  if (!shared_->thread.joinable()) {
    shared_->thread = NamedThread("tarvok-checkpoint", [this] { run(); });
    return;
  }
  shared_->wake.notify_one();
}

void SqliteCheckpointer::run() {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mu);
  for (;;) {
    shared.wake.wait(lock, [&] { return shared.due || shared.stopping; });
    if (shared.stopping) return;
    shared.due = false;
    lock.unlock();
    const bool whole = copy_back();
    lock.lock();
    // Commits during the copy asked for frames it has copied: the log starts over with the next one.
    if (whole) shared.due = false;
  }
}

// Most of the log is copied while the process's writers go on appending to it; a pass reports the
// log's length when it began, so what they appended during one pass shows in the next. Once a pass
// had only a short stretch to copy, the last one holds the gate: with no writer of this process
// appending meanwhile, it copies the log whole, and the next writer then starts the log over from
// its beginning instead of letting it grow. True when the log is copied whole.
bool SqliteCheckpointer::copy_back() {
  CopyTrace trace;
  struct Written {
    CopyTrace& trace;
    ~Written() { trace.write(); }
  } written{trace};
  auto pass = [&]() -> std::optional<SqliteLogProgress> {
    ++trace.passes;
    auto progress = connection_.checkpoint_passive();
    if (progress && trace.log_frames < 0) trace.log_frames = progress->log_frames;
    if (progress) return *progress;
    // Another connection's checkpoint is under way, which does the same work.
    if (!connection_.last_failure_was_busy()) {
      logf(LogLevel::Warn, kLogTarget, "write-ahead log checkpoint failed: {}", progress.error().display());
    }
    return std::nullopt;
  };
  std::optional<int> began_at;
  for (int at = 0; at < kOpenPasses; ++at) {
    const auto progress = pass();
    if (!progress) return false;
    const bool short_stretch = began_at && progress->log_frames - *began_at <= due_frames_ / 16;
    began_at = progress->log_frames;
    if (short_stretch) break;
  }
  // The last pass syncs the log and the database before and after its copy; flushed here first,
  // what those syncs still have to write is only what came in meanwhile, and the gate is held for
  // a short write-out instead of one of every page the open passes copied.
  if (auto synced = connection_.sync_files(); !synced) {
    logf(LogLevel::Warn, kLogTarget, "write-ahead log checkpoint failed: {}", synced.error().display());
    return false;
  }
  std::unique_lock gate(gate_, std::defer_lock);
  trace.gate_asked = CopyTrace::Clock::now();
  if (!gate.try_lock_for(kSqliteWriteGateWait)) return false;
  trace.gate_taken = CopyTrace::Clock::now();
  const auto last = pass();
  trace.whole = last && last->log_frames == last->copied_frames;
  return trace.whole;
}

}  // namespace tarvok

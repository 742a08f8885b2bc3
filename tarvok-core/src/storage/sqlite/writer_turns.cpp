#include "storage/sqlite/writer_turns.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace tarvok {

namespace {

// Names the layout: a file written by a build whose mutex differs is left alone.
constexpr std::uint64_t kTurnsMagic = 0x31534e5255544b56ULL ^ sizeof(pthread_mutex_t);
constexpr std::size_t kTurnsFileSize = 4096;
// The longest a writer past its tenure waits for a waiter to take the turn it gave back.
constexpr long kYieldNanos = 2'000'000;
// Yields in a row that nobody takes before the waiting count is taken for a dead waiter's: a
// living waiter not scheduled for that long (16 ms) is rare, and a dead one costs this once.
constexpr int kYieldsMissedByADeadWaiter = 8;

timespec monotonic_after(std::chrono::milliseconds wait) {
  timespec at{};
  ::clock_gettime(CLOCK_MONOTONIC, &at);
  const long long nanos = at.tv_nsec + (wait.count() % 1000) * 1'000'000LL;
  at.tv_sec += static_cast<time_t>(wait.count() / 1000 + nanos / 1'000'000'000);
  at.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  return at;
}

// The word is in a mapping other processes share, so the futex is not process-private.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, long nanos) {
  const timespec relative{0, nanos};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected, &relative, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// Never below zero: a count cleared as stale stays sound when its waiters come back.
void decrement_to_zero(std::atomic<std::int32_t>& count) {
  std::int32_t seen = count.load();
  while (seen > 0 && !count.compare_exchange_weak(seen, seen - 1)) {
  }
}

}  // namespace

struct SqliteWriterTurns::Shared {
  std::atomic<std::uint64_t> magic;  // set once the mutex is ready
  pthread_mutex_t mutex;
  std::atomic<std::uint32_t> taken;    // turns taken so far (wrapping)
  std::atomic<std::int32_t> waiting;   // writers asleep on the mutex (a dead one's count is cleared)
  std::atomic<std::int32_t> yielding;  // writers waiting for `taken` to move
};

std::unique_ptr<SqliteWriterTurns> SqliteWriterTurns::open(const std::string& db_path) {
  static_assert(sizeof(Shared) <= kTurnsFileSize);
  if (db_path.empty()) return nullptr;
  struct stat db {};
  if (::stat(db_path.c_str(), &db) != 0 || !S_ISREG(db.st_mode)) return nullptr;
  const std::string path = db_path + "-turns";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, db.st_mode & 0666);
  if (fd < 0) return nullptr;
  // One process at a time sizes and sets up a new file. The lock is let go explicitly: the mapping
  // keeps the open file, and with it the lock, alive after the descriptor is closed.
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return nullptr;
  }
  struct Close {
    int fd;
    ~Close() {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (st.st_size == 0 && ::ftruncate(fd, kTurnsFileSize) != 0) return nullptr;
  if (st.st_size != 0 && static_cast<std::size_t>(st.st_size) != kTurnsFileSize) return nullptr;
  void* mapped = ::mmap(nullptr, kTurnsFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* shared = static_cast<Shared*>(mapped);
  if (shared->magic.load(std::memory_order_acquire) == 0) {
    // New, or its maker died before it was ready: nobody can be using it yet.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    // A thread asking again for the turn it holds is told so rather than waiting for itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    const int made = pthread_mutex_init(&shared->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (made == 0) shared->magic.store(kTurnsMagic, std::memory_order_release);
  }
  if (shared->magic.load(std::memory_order_acquire) != kTurnsMagic) {
    ::munmap(mapped, kTurnsFileSize);
    return nullptr;
  }
  return std::unique_ptr<SqliteWriterTurns>(new SqliteWriterTurns(shared));
}

SqliteWriterTurns::~SqliteWriterTurns() {
  ::munmap(shared_, kTurnsFileSize);
}

bool SqliteWriterTurns::take(std::chrono::milliseconds wait) {
  Shared& s = *shared_;
  const bool gave_it_last = gave_back_at_ != kNoTurn && s.taken.load() == gave_back_at_;
  if (gave_it_last && s.waiting.load() > 0 && std::chrono::steady_clock::now() - run_began_ > kSqliteWriterTenure) {
    s.yielding.fetch_add(1);
    futex_wait(s.taken, static_cast<std::uint32_t>(gave_back_at_), kYieldNanos);
    s.yielding.fetch_sub(1);
    // Nobody took it. On a busy machine the woken waiter may just not have run yet, and keeps its
    // place for the next turn; only a run of such misses means the count is a dead waiter's.
    if (s.taken.load() != gave_back_at_) {
      missed_yields_ = 0;
    } else if (++missed_yields_ >= kYieldsMissedByADeadWaiter) {
      s.waiting.store(0);
      missed_yields_ = 0;
    }
  }
  int rc = pthread_mutex_trylock(&s.mutex);
  if (rc == EBUSY) {
    const timespec until = monotonic_after(wait);
    s.waiting.fetch_add(1);
    rc = pthread_mutex_clocklock(&s.mutex, CLOCK_MONOTONIC, &until);
    decrement_to_zero(s.waiting);
  }
  // Its holder died holding it: what it guarded is SQLite's, which recovers on its own. Held now
  // either way, so a turn that cannot be made usable again is let go.
  if (rc == EOWNERDEAD && pthread_mutex_consistent(&s.mutex) != 0) {
    pthread_mutex_unlock(&s.mutex);
    return false;
  }
  if (rc != 0 && rc != EOWNERDEAD) return false;
  const std::uint32_t before = s.taken.fetch_add(1);
  if (gave_back_at_ == kNoTurn || before != gave_back_at_) run_began_ = std::chrono::steady_clock::now();
  if (s.yielding.load() > 0) futex_wake_all(s.taken);
  return true;
}

void SqliteWriterTurns::give_back() {
  gave_back_at_ = shared_->taken.load();
  pthread_mutex_unlock(&shared_->mutex);
}

}  // namespace tarvok

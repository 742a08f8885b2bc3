#pragma once
// A mutex that knows which thread holds it, so a function that needs it held can check that in
// debug builds (assert_held), and the annotations of util/thread_annotations.hpp can name it.
#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

#include "util/thread_annotations.hpp"

namespace tarvok {

class TARVOK_CAPABILITY("mutex") Mutex {
 public:
  void lock() TARVOK_ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() TARVOK_RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  bool try_lock() TARVOK_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }

  // Only the holder itself can read its own id back, so relaxed order is enough.
  bool held_by_this_thread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Stops a debug build when the calling thread does not hold the mutex; nothing in release.
  void assert_held() const TARVOK_ASSERT_CAPABILITY(this) { assert(held_by_this_thread()); }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

// Holds a Mutex for its scope.
class TARVOK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TARVOK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TARVOK_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace tarvok

#pragma once
// The borrow flag of a module-class object: 0 free, n > 0 shared borrows, -1 borrowed exclusively.
// Shared borrows can be live on several threads at once (while bodies run with the lock released),
// so the flag is an atomic word.
#include <atomic>
#include <cstdint>

namespace tarvok::py {

class BorrowFlag {
 public:
  bool try_shared() {
    std::intptr_t current = value_.load(std::memory_order_relaxed);
    do {
      if (current == -1) return false;
    } while (!value_.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void release_shared() { value_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() {
    std::intptr_t expected = 0;
    return value_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_exclusive() { value_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::intptr_t> value_{0};
};

}  // namespace tarvok::py

#include "util/mutex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarvok {
namespace {

// What the debug builds' assert_held relies on: only the thread inside the lock sees it as its own.
TEST(Mutex, OnlyItsHolderSeesItHeld) {
  Mutex mu;
  EXPECT_FALSE(mu.held_by_this_thread());
  {
    MutexLock lock(mu);
    EXPECT_TRUE(mu.held_by_this_thread());
    bool seen_elsewhere = true;
    std::thread other([&] { seen_elsewhere = mu.held_by_this_thread(); });
    other.join();
    EXPECT_FALSE(seen_elsewhere);
  }
  EXPECT_FALSE(mu.held_by_this_thread());
  ASSERT_TRUE(mu.try_lock());
  EXPECT_TRUE(mu.held_by_this_thread());
  mu.unlock();
  EXPECT_FALSE(mu.held_by_this_thread());
}

}  // namespace
}  // namespace tarvok

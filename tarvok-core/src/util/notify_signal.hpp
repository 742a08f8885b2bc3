#pragma once
// A notify-one signal with a stored permit: a notification given while nobody waits is kept for the
// next waiter, so a wake-up sent just before the waiter starts waiting is not lost.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tarvok {

class NotifySignal {
 public:
  // Wakes one waiter, or stores the permit when none waits (permits do not add up).
  void notify_one() {
    std::shared_ptr<NotifySignal> bell;
    {
      std::lock_guard lock(mu_);
      permit_ = true;
      bell = forward_;
    }
    cv_.notify_one();
    if (bell) bell->notify_one();
  }

  // Also notifies `bell` on every later notification, so one waiter can wait for the first of
  // several signals and then take the permits it finds (nullptr stops forwarding). The permit of
  // this signal stays here until taken; one stored already is announced to `bell` at once.
  void forward_to(std::shared_ptr<NotifySignal> bell) {
    bool stored = false;
    {
      std::lock_guard lock(mu_);
      forward_ = bell;
      stored = permit_;
    }
    if (bell && stored) bell->notify_one();
  }

  // Takes the permit when one is stored; never waits.
  bool try_take() {
    std::lock_guard lock(mu_);
    const bool had = permit_;
    permit_ = false;
    return had;
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return permit_; });
    permit_ = false;
  }

  // True when woken (the permit is taken), false when the time ran out.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return permit_; })) return false;
    permit_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  std::shared_ptr<NotifySignal> forward_;
};

}  // namespace tarvok

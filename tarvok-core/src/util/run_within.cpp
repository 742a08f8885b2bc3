/*
 * Runs a callable on its own thread and waits on a condition variable until it ends or the
 * deadline passes.
 */
#include "util/run_within.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "util/thread.hpp"

namespace tarvok {

bool run_within(std::string name, std::chrono::steady_clock::time_point deadline, std::function<void()> body) {
  struct Ending {
    std::mutex mu;  // held only to set or read `done`
    std::condition_variable changed;
    bool done = false;
  };
  // Shared with the thread, which may still set `done` after this call has returned.
  auto ending = std::make_shared<Ending>();
  NamedThread thread(std::move(name), [ending, body = std::move(body)] {
    body();
    std::lock_guard lock(ending->mu);
    ending->done = true;
    ending->changed.notify_all();
  });
  bool done = false;
  {
    std::unique_lock lock(ending->mu);
    done = ending->changed.wait_until(lock, deadline, [&] { return ending->done; });
  }
  if (done) {
    thread.join();
  } else {
    // Without this the handle's destructor would join and wait past the deadline.
    thread.detach();
  }
  return done;
}

}  // namespace tarvok

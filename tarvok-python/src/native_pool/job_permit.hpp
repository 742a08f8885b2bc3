#pragma once
// The coroutine pool's counting semaphore and PyJobPermit, the slot a coroutine job holds.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "binding/class.hpp"

namespace tarvok::py {

// Permits taken by value and handed back from any thread; close() wakes every waiter with a refusal.
class PermitSemaphore {
 public:
  explicit PermitSemaphore(std::size_t permits) : available_(permits) {}
  // True with a permit taken; false once the semaphore is closed.
  bool acquire();
  void release(std::size_t permits = 1);
  void close();
  std::size_t available() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t available_;
  bool closed_ = false;
};

// One permit of a semaphore, returned when released or dropped.
class OwnedPermit {
 public:
  explicit OwnedPermit(std::shared_ptr<PermitSemaphore> semaphore) : semaphore_(std::move(semaphore)) {}
  OwnedPermit(OwnedPermit&&) noexcept = default;
  OwnedPermit& operator=(OwnedPermit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::move(other.semaphore_);
    }
    return *this;
  }
  ~OwnedPermit() { release(); }
  void release() {
    if (auto s = std::move(semaphore_)) s->release(1);
  }

 private:
  std::shared_ptr<PermitSemaphore> semaphore_;
};

struct PyJobPermit {
  std::unique_ptr<OwnedPermit> permit;
};

template <>
struct ClassInfo<PyJobPermit> {
  static constexpr const char* name = "PyJobPermit";
  static constexpr const char* module = "tarvok._tarvok";
  static constexpr const char* doc =
      "An async-dispatch slot held by the Python coroutine that uses it.\n\n"
      "The pool takes the permit before handing a job to the Python executor so that the number of\n"
      "asynchronous jobs in flight stays bounded. The permit must outlive the `submit_job` call, because\n"
      "dispatch returns as soon as the coroutine is scheduled, long before it runs, so ownership passes\n"
      "to the coroutine frame; the interpreter then reclaims it on every exit path, including those that\n"
      "report nothing (an escaping cancellation, a loop stopped mid-flight, a future dropped before the\n"
      "coroutine ran). Releasing from the result-report path instead would leak a slot on each of those.";
};

PyResult<PyRef> create_job_permit(OwnedPermit permit);

}  // namespace tarvok::py

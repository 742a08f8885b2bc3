#pragma once
// The webhook's name resolver: each lookup runs the system's blocking resolution on its own
// detached "tarvok-dns" thread, at most 32 at once per resolver (further lookups wait in arrival
// order), and every answer passes the address policy before anybody may connect to it. Nothing is
// cached: every connection looks its host up again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/allowlist.hpp"

namespace tarvok::http {

inline constexpr std::size_t kLookupPermits = 32;
inline constexpr const char* kLookupThreadName = "tarvok-dns";

// A counting semaphore that serves waiters first come, first served. A waiter whose deadline
// passes leaves the queue without a permit.
class FairSemaphore {
 public:
  explicit FairSemaphore(std::size_t permits) : available_(permits) {}

  // Releases its permit when destroyed (unless moved from).
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<FairSemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    std::shared_ptr<FairSemaphore> owner_;
  };

  // nullopt when the deadline passed before this waiter's turn came.
  static std::optional<Permit> acquire(const std::shared_ptr<FairSemaphore>& self,
                                       std::chrono::steady_clock::time_point deadline);
  std::size_t waiting() const;
  std::size_t available() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  void release();

  mutable std::mutex mu_;
  std::size_t available_;
  std::list<Waiter*> queue_;
};

// A lookup: the host's addresses in the system's order (ports 0), or the system's error text.
using LookupFn = std::function<std::expected<std::vector<net::IpAddress>, std::string>(const std::string& host)>;

// An IP literal is returned as it is; any other host goes to getaddrinfo.
std::expected<std::vector<net::IpAddress>, std::string> system_lookup(const std::string& host);

class Resolver {
 public:
  explicit Resolver(std::shared_ptr<const net::AddressPolicy> policy, LookupFn lookup = system_lookup);

  // Blocks until the approved addresses, a refusal, or the deadline; nullopt when the deadline came
  // first. A caller that gives up leaves the queue, or leaves a running lookup to finish alone (its
  // thread keeps the permit until then and its answer is dropped).
  std::optional<std::expected<std::vector<net::IpAddress>, net::AddressPolicyError>> resolve(
      const std::string& host, std::chrono::steady_clock::time_point deadline) const;

  const net::AddressPolicy& policy() const { return *policy_; }
  // Lookups waiting for a permit; for tests.
  std::size_t waiting() const { return permits_->waiting(); }

 private:
  std::shared_ptr<const net::AddressPolicy> policy_;
  std::shared_ptr<const LookupFn> lookup_;
  std::shared_ptr<FairSemaphore> permits_;
};

}  // namespace tarvok::http

/*
 * Resolves host names under a deadline, with a cap on how many lookups run at once.
 * Resolver::resolve first takes a permit from the semaphore, then starts a detached thread that
 * runs the lookup and posts its outcome in a shared Answer, and finally puts the addresses through
 * the policy. Both waits use the same absolute deadline, so time spent queueing shortens the time
 * left for the lookup. The thread owns all it touches through shared pointers or copies, so it may
 * outlive both the call and the Resolver.
 */
#include "http/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "util/thread.hpp"

namespace tarvok::http {

std::optional<FairSemaphore::Permit> FairSemaphore::acquire(const std::shared_ptr<FairSemaphore>& self,
                                                            std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(self->mu_);
  // Free permits and queued waiters never exist together: release() raises the count only when the
  // queue is empty.
  if (self->queue_.empty() && self->available_ > 0) {
    --self->available_;
    return Permit(self);
  }
  Waiter me;
  // The queue holds a pointer to this stack object, so it must be unlinked before returning:
  // release() pops it on a grant, the timeout path erases it.
  const auto place = self->queue_.insert(self->queue_.end(), &me);
  // The predicate is checked once more at the deadline, so a grant that arrives just in time is
  // kept, and `place` is still valid whenever this fails.
  if (!me.cv.wait_until(lock, deadline, [&] { return me.granted; })) {
    self->queue_.erase(place);
    return std::nullopt;
  }
  return Permit(self);
}

void FairSemaphore::release() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    ++available_;
    return;
  }
  // Handed straight to the oldest waiter, so a newcomer cannot overtake it.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  // Notified with the mutex held: the waiter cannot return and destroy its condition variable
  // before this call is done.
  next->cv.notify_one();
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t FairSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::expected<std::vector<net::IpAddress>, std::string> system_lookup(const std::string& host) {
  if (auto literal = net::parse_ip_address(host)) return std::vector<net::IpAddress>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), "0", &hints, &found);
  if (rc != 0) {
    return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  std::vector<net::IpAddress> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    net::IpAddress address;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      address.v6 = true;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(address);
  }
  return out;
}

namespace {

using LookupResult = std::expected<std::vector<net::IpAddress>, std::string>;

// The one-shot channel between a lookup thread and its caller.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<LookupResult> result;
  // Set even when the lookup threw, so the caller can tell a thread that ended empty from one
  // still running.
  bool sender_gone = false;
};

}  // namespace

Resolver::Resolver(std::shared_ptr<const net::AddressPolicy> policy, LookupFn lookup)
    : policy_(std::move(policy)),
      lookup_(std::make_shared<const LookupFn>(std::move(lookup))),
      permits_(std::make_shared<FairSemaphore>(kLookupPermits)) {}

std::optional<std::expected<std::vector<net::IpAddress>, net::AddressPolicyError>> Resolver::resolve(
    const std::string& host, std::chrono::steady_clock::time_point deadline) const {
  using Kind = net::AddressPolicyError::Kind;
  auto refused = [&](std::string reason) {
    return std::unexpected(net::AddressPolicyError{Kind::Resolve, host, {}, std::move(reason)});
  };
  auto permit = FairSemaphore::acquire(permits_, deadline);
  if (!permit) return std::nullopt;

  auto answer = std::make_shared<Answer>();
  try {
    NamedThread thread(kLookupThreadName,
                       [host, lookup = lookup_, answer,
                        permit = std::make_shared<FairSemaphore::Permit>(std::move(*permit))]() mutable {
                         std::optional<LookupResult> result;
                         try {
                           result = (*lookup)(host);
                         } catch (...) {
                           // No answer: the caller hears that the thread ended without one.
                         }
                         {
                           // Result and flag change under one lock, so a caller that sees the flag
                           // also sees the result.
                           std::lock_guard lock(answer->mu);
                           answer->result = std::move(result);
                           answer->sender_gone = true;
                         }
                         answer->cv.notify_all();
                         // The permit goes when this thread ends, whether or not anybody still waits.
                         permit.reset();
                       });
    thread.detach();
  } catch (const std::system_error& e) {
    // The permit went back with the lambda that never ran.
    return refused(fmt::format("failed to spawn lookup thread: {}", e.what()));
  }

  std::unique_lock lock(answer->mu);
  // An answer already posted is taken even if the deadline has passed, because the predicate is
  // tested before waiting.
  if (!answer->cv.wait_until(lock, deadline, [&] { return answer->sender_gone; })) return std::nullopt;
  if (!answer->result) return refused("lookup thread exited without an answer");
  if (!*answer->result) return refused(answer->result->error());
  return net::check_resolved_addresses(*policy_, host, std::move(**answer->result));
}

}  // namespace tarvok::http

/*
 * Drives a resolver that runs blocking host lookups on threads of its own, at most 32 at once, and
 * checks its queue, deadlines and address policy. The two concurrency tests hand it a fake lookup
 * that parks each thread on a condition variable, so the test decides which lookup ends and when.
 * They move in steps: wait until a known number have started or queued, check, then release. The
 * other tests need no such control and look at what comes back from fixed answers, an exception
 * and the system's own lookup.
 */
#include "http/resolver.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvok::http {
namespace {

using namespace std::chrono_literals;
using net::IpAddress;

// Far longer than a test should take, yet finite: adding a maximal duration to now() would
// overflow the time point.
constexpr auto kForever = std::chrono::hours(1);

// A list that does not parse marks the test as failed but still yields a policy, with no entries.
// ASSERT_TRUE cannot be used here because it needs a function returning void.
std::shared_ptr<const net::AddressPolicy> policy_of(std::string_view allow, bool loopback = false) {
  auto entries = net::parse_allowlist(allow);
  EXPECT_TRUE(entries);
  return std::make_shared<const net::AddressPolicy>(
      net::AddressPolicy{entries.value_or(std::vector<net::AllowEntry>{}), loopback});
}

IpAddress ip(std::string_view text) {
  return net::parse_ip_address(text).value();
}

// A lookup that records which hosts started, on which thread, and blocks each until released.
struct BlockingLookup {
  std::mutex mu;
  // Shared by lookups awaiting release and tests awaiting a count, hence notify_all throughout;
  // notify_one could wake a waiter whose condition is still false and leave the right one asleep.
  std::condition_variable cv;
  std::vector<std::string> started;
  std::vector<std::string> thread_names;
  std::map<std::string, bool> released;
  bool all_released = false;
  std::size_t finished = 0;

  // The returned function holds a bare pointer to this object, so the object has to outlive the
  // lookup threads, even those whose caller has left.
  LookupFn fn() {
    return [this](const std::string& host) -> std::expected<std::vector<IpAddress>, std::string> {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::unique_lock lock(mu);
      started.push_back(host);
      thread_names.emplace_back(name);
      cv.notify_all();
      // The flags stay set and are read under the lock, so a release that comes before its lookup
      // is not lost.
      cv.wait(lock, [&] { return all_released || released[host]; });
      ++finished;
      cv.notify_all();
      return std::vector<IpAddress>{ip("10.0.0.1")};
    };
  }
  void release(const std::string& host) {
    std::lock_guard lock(mu);
    released[host] = true;
    cv.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mu);
    all_released = true;
    cv.notify_all();
  }
  void wait_started(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started.size() >= n; });
  }
  void wait_finished(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished >= n; });
  }
  std::vector<std::string> started_copy() {
    std::lock_guard lock(mu);
    return started;
  }
};

// Spins on a condition the resolver exposes without a signal (its queue length).
template <class F>
void wait_until(F&& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

TEST(Resolver, RunsAtMost32LookupsAndServesTheRestInArrivalOrder) {
  auto lookup = std::make_shared<BlockingLookup>();
  Resolver resolver(policy_of("10.0.0.0/8"), lookup->fn());
  std::vector<std::thread> callers;
  std::mutex results_mu;
  std::map<std::string, bool> ok;
  auto call = [&](std::string host, std::chrono::steady_clock::time_point deadline) {
    // host and deadline are copied because the thread outlives this call; the captured references
    // are to locals of the test, which joins the threads before it ends.
    callers.emplace_back([&, host, deadline] {
      auto r = resolver.resolve(host, deadline);
      std::lock_guard lock(results_mu);
      ok[host] = r && *r;
    });
  };
  auto returned = [&](const std::string& host) {
    std::lock_guard lock(results_mu);
    return ok.contains(host);
  };
  const auto forever = std::chrono::steady_clock::now() + kForever;
  for (int i = 0; i < 32; ++i) call("h" + std::to_string(i), forever);
  lookup->wait_started(32);
  // Eight more arrive one after another; the last gives up while queued.
  for (int i = 32; i < 39; ++i) {
    call("h" + std::to_string(i), forever);
    // Queuing each caller before starting the next fixes the arrival order: i = 32 waits for
    // length 1, i = 38 for length 7. Started together, the threads could queue in any order.
    wait_until([&] { return resolver.waiting() == static_cast<std::size_t>(i - 31); });
  }
  call("h39", std::chrono::steady_clock::now() + 20ms);
  wait_until([&] { return returned("h39"); });
  EXPECT_EQ(resolver.waiting(), 7u);  // h39 left the queue
  EXPECT_EQ(lookup->started_copy().size(), 32u);

  // One finished lookup frees one permit, which goes to the head of the queue: h32 after h5, then
  // h33 after h7. Releasing singly keeps back() unambiguous.
  lookup->release("h5");
  lookup->wait_started(33);
  EXPECT_EQ(lookup->started_copy().back(), "h32");
  lookup->release("h7");
  lookup->wait_started(34);
  EXPECT_EQ(lookup->started_copy().back(), "h33");

  lookup->release_all();
  // The first 32 plus the 7 still queued make 39. No further lookup starts after that, so
  // thread_names is read without the lock.
  lookup->wait_finished(39);
  const auto started = lookup->started_copy();
  EXPECT_EQ(started.size(), 39u);
  EXPECT_EQ(std::count(started.begin(), started.end(), "h39"), 0);
  for (const auto& name : lookup->thread_names) EXPECT_EQ(name, "tarvok-dns");
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.size(), 40u);
  for (const auto& [host, fine] : ok) EXPECT_EQ(fine, host != "h39") << host;
}

TEST(Resolver, AThreadKeepsItsPermitUntilItEndsEvenWhenItsCallerGaveUp) {
  auto lookup = std::make_shared<BlockingLookup>();
  Resolver resolver(policy_of("10.0.0.0/8"), lookup->fn());
  std::vector<std::thread> callers;
  for (int i = 0; i < 32; ++i) {
    callers.emplace_back([&, i] {
      // The caller gives up at once; its thread goes on.
      (void)resolver.resolve("g" + std::to_string(i), std::chrono::steady_clock::now() + 10ms);
    });
  }
  lookup->wait_started(32);
  // All callers have returned while their lookups are still blocked, so the queuing of "late"
  // below shows that the permits belong to the threads, not the callers.
  for (auto& t : callers) t.join();
  std::optional<std::expected<std::vector<IpAddress>, net::AddressPolicyError>> late;
  std::thread waiter([&] { late = resolver.resolve("late", std::chrono::steady_clock::now() + kForever); });
  wait_until([&] { return resolver.waiting() == 1; });
  EXPECT_EQ(lookup->started_copy().size(), 32u);
  lookup->release("g0");
  lookup->wait_started(33);
  lookup->release_all();
  waiter.join();
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(**late, std::vector<IpAddress>{ip("10.0.0.1")});
  // Abandoned lookups go on using the struct after their callers return, so the test waits for all
  // 32 of them and "late" before dropping it.
  lookup->wait_finished(33);
}

TEST(Resolver, AnswersPassThePolicyOrFailWithItsText) {
  struct Case {
    std::string host;
    std::expected<std::vector<IpAddress>, std::string> answer;
    std::string error;  // empty: the answer comes back unchanged
  };
  const std::vector<Case> cases = {
      {"api.test", std::vector<IpAddress>{ip("10.1.2.3"), ip("8.8.8.8")}, ""},
      {"api.test", std::vector<IpAddress>{ip("10.1.2.3"), ip("169.254.169.254"), ip("127.0.0.1")},
       "host 'api.test' resolves to 169.254.169.254, which is never a valid destination"},
      {"api.test", std::unexpected(std::string("Name or service not known")),
       "could not resolve 'api.test': Name or service not known"},
      {"api.test", std::vector<IpAddress>{}, "could not resolve 'api.test': no addresses"},
  };
  for (const auto& c : cases) {
    Resolver resolver(policy_of("api.test"), [&](const std::string&) { return c.answer; });
    auto r = resolver.resolve(c.host, std::chrono::steady_clock::now() + kForever);
    ASSERT_TRUE(r);
    if (c.error.empty()) {
      ASSERT_TRUE(*r) << r->error().display();
      EXPECT_EQ(**r, *c.answer);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().display(), c.error);
    }
  }
  // The return type is spelled out because a body that only throws would deduce void. The
  // exception becomes an ordinary error for the caller, without its own text "boom".
  Resolver thrower(policy_of("api.test"), [](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
    throw std::runtime_error("boom");
  });
  auto r = thrower.resolve("api.test", std::chrono::steady_clock::now() + kForever);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().display(), "could not resolve 'api.test': lookup thread exited without an answer");
}

TEST(Resolver, SystemLookupOfLiteralsAndLocalhost) {
  EXPECT_EQ(system_lookup("10.1.2.3"), (std::vector<IpAddress>{ip("10.1.2.3")}));
  EXPECT_EQ(system_lookup("::1"), (std::vector<IpAddress>{ip("::1")}));
  auto local = system_lookup("localhost");
  ASSERT_TRUE(local) << local.error();
  ASSERT_FALSE(local->empty());
  // Whether localhost gives an IPv4 address, an IPv6 one or both depends on the machine, so only
  // the loopback property is checked.
  for (const auto& a : *local) EXPECT_TRUE(net::is_loopback_address(a)) << a.to_string();

  Resolver resolver(policy_of("localhost", true));
  auto r = resolver.resolve("localhost", std::chrono::steady_clock::now() + kForever);
  ASSERT_TRUE(r && *r);
  // Listing localhost by name is not enough: with the loopback flag off, the same lookup is
  // refused.
  Resolver strict(policy_of("localhost", false));
  auto refused = strict.resolve("localhost", std::chrono::steady_clock::now() + kForever);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind, net::AddressPolicyError::Kind::NeverRoutable);
}

}  // namespace
}  // namespace tarvok::http

// Joining overlapping claim passes: who waits, what the joined claim is asked for, and how its
// answer is shared out. The claim is a stand-in that answers jobs named 1, 2, ... in order.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "storage/postgres/claim_join.hpp"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

// Drives PgClaimJoin from several threads with a claim function whose timing the test controls. A
// test starts a pass that blocks inside StandIn, lines further passes up behind it, then sets
// `release` and compares each pass's share with the recorded calls. until_called and until_waiting
// fix the order of events, so that nothing depends on how threads are scheduled. Kinds built here
// differ only in their owner; passes with equal kinds may be joined.
PgClaimKind kind_of(std::string owner) {
  return PgClaimKind{.queues = {"q"}, .namespace_name = std::nullopt, .lifo_queues = {}, .owner = std::move(owner)};
}

// A claim that answers `available` jobs at most ("1", "2", ...), each with an epoch of 100 + its
// number, and one expired job; the first `blocked` calls wait until `release` is set.
struct StandIn {
  std::size_t available = 100;
  std::size_t blocked = 1;
  std::promise<void> release;
  // A shared future lets several blocked calls wait for the one promise.
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  // Written under `mu`, because claims may run on several threads at once.
  std::vector<std::pair<std::size_t, std::int64_t>> calls;  // (limit, now)
  std::optional<CoreError> fails;

  Result<ClaimPass> operator()(std::size_t limit, std::int64_t now) {
    bool waits = false;
    {
      std::lock_guard lock(mu);
      calls.emplace_back(limit, now);
      // Decided by the call's own position: with `blocked` at 1 the first call waits and the
      // second goes straight through.
      waits = calls.size() <= blocked;
    }
    // The wait happens outside the lock, so until_called can count this call while it is still
    // blocked.
    if (waits) released.wait();
    // Read after the wait, so an error set while a call is blocked still applies to that call.
    if (fails) return std::unexpected(*fails);
    ClaimPass out;
    // A limit of 3 with 100 available gives jobs "1" to "3" with epochs 101 to 103; with only 2
    // available it stops at "2".
    for (std::size_t i = 1; i <= std::min(limit, available); ++i) {
      Job job;
      job.id = std::to_string(i);
      out.jobs.push_back(job);
      out.epochs.push_back(100 + static_cast<std::int64_t>(i));
    }
    Job expired;
    expired.id = "expired";
    out.expired.push_back(expired);
    return out;
  }
};

std::vector<std::string> ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& job : jobs) out.push_back(job.id);
  return out;
}

// Waits until the stand-in was called `n` times.
void until_called(StandIn& claim, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    {
      std::lock_guard lock(claim.mu);
      if (claim.calls.size() >= n) return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the claim was never called";
    std::this_thread::sleep_for(1ms);
  }
}

// Waits until `n` passes of `kind` wait behind the claims under way.
void until_waiting(PgClaimJoin& join, const PgClaimKind& kind, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (join.waiting(kind) < n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "passes never lined up";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(PgClaimJoinTest, APassAloneClaimsAtOnceWithItsOwnLimitAndTime) {
  PgClaimJoin join;
  StandIn claim;
  // This pass runs on the test's own thread, so the release must come first or nobody could set
  // it.
  claim.release.set_value();
  // The reference makes the join call this very object, whose recorded calls are checked below;
  // with its mutex and promise it could not be copied anyway.
  auto got = join.claim(kind_of("w"), 3, 42, std::ref(claim));
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(got->jobs), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(got->epochs, (std::vector<std::optional<std::int64_t>>{101, 102, 103}));
  EXPECT_EQ(ids(got->expired), std::vector<std::string>{"expired"});
  EXPECT_EQ(claim.calls, (std::vector<std::pair<std::size_t, std::int64_t>>{{3, 42}}));
  EXPECT_EQ(join.waiting(kind_of("w")), 0u);
}

// Passes lined up behind a claim under way: (limit, now) of each in arrival order, the jobs the
// joined claim has, and the ids each pass should get.
struct JoinCase {
  const char* name;
  std::vector<std::pair<std::size_t, std::int64_t>> waiting;
  std::size_t available;
  std::vector<std::vector<std::string>> shares;
};

class PgClaimJoinShares : public ::testing::TestWithParam<JoinCase> {};

TEST_P(PgClaimJoinShares, WaitingPassesAreClaimedTogetherAndSharedInArrivalOrder) {
  const JoinCase& c = GetParam();
  // Allows one claim of a kind at a time, so every pass after the first has to line up.
  PgClaimJoin join(1);
  StandIn claim;
  claim.available = c.available;
  const PgClaimKind kind = kind_of("w");
  auto first = std::async(std::launch::async, [&] { return join.claim(kind, 1, 10, std::ref(claim)); });
  until_called(claim, 1);
  std::vector<std::future<Result<ClaimPass>>> passes;
  for (std::size_t i = 0; i < c.waiting.size(); ++i) {
    const auto [limit, now] = c.waiting[i];
    // The limit and time are captured by value, as they go out of scope while the pass is still
    // waiting.
    passes.push_back(
        std::async(std::launch::async, [&, limit, now] { return join.claim(kind, limit, now, std::ref(claim)); }));
    // The next pass starts only once this one is in line. Otherwise the threads would race for
    // their places and the expected shares would not be fixed.
    until_waiting(join, kind, i + 1);
  }
  claim.release.set_value();
  ASSERT_TRUE(first.get());

  for (std::size_t i = 0; i < passes.size(); ++i) {
    auto got = passes[i].get();
    ASSERT_TRUE(got) << i;
    // With 3 jobs for limits 2, 2 and 1, the first pass gets "1" and "2", the second gets "3", and
    // the third succeeds with nothing.
    EXPECT_EQ(ids(got->jobs), c.shares[i]) << "pass " << i;
    ASSERT_EQ(got->epochs.size(), got->jobs.size()) << i;
    // Each epoch must stay with its job when the answer is split: job "4" carries 104 whichever
    // pass receives it.
    for (std::size_t j = 0; j < got->jobs.size(); ++j) EXPECT_EQ(got->epochs[j], 100 + std::stoll(got->jobs[j].id));
    // Expired jobs go to the first pass in line only, so each is reported once.
    EXPECT_EQ(ids(got->expired), i == 0 ? std::vector<std::string>{"expired"} : std::vector<std::string>{}) << i;
  }
  std::size_t total = 0;
  std::int64_t latest = 0;
  // The joined claim asks for the sum of the limits at the latest time. In one_each that is 3 at
  // 30, although the pass with 30 arrived first.
  for (const auto& [limit, now] : c.waiting) {
    total += limit;
    latest = std::max(latest, now);
  }
  // Every pass has its answer, so no claim runs any more.
  EXPECT_EQ(claim.calls, (std::vector<std::pair<std::size_t, std::int64_t>>{{1, 10}, {total, latest}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PgClaimJoinShares,
    ::testing::Values(JoinCase{"one_each", {{1, 30}, {1, 20}, {1, 25}}, 100, {{"1"}, {"2"}, {"3"}}},
                      JoinCase{"uneven_limits", {{2, 11}, {1, 12}, {3, 13}}, 100, {{"1", "2"}, {"3"}, {"4", "5", "6"}}},
                      JoinCase{"fewer_jobs_than_places", {{2, 11}, {2, 12}, {1, 13}}, 3, {{"1", "2"}, {"3"}, {}}},
                      JoinCase{"no_jobs", {{1, 11}, {1, 12}}, 0, {{}, {}}}),
    [](const auto& info) { return info.param.name; });

TEST(PgClaimJoinTest, AFailedClaimGivesEveryPassOfItTheError) {
  PgClaimJoin join(1);
  StandIn claim;
  const PgClaimKind kind = kind_of("w");
  auto first = std::async(std::launch::async, [&] { return join.claim(kind, 1, 10, std::ref(claim)); });
  std::vector<std::future<Result<ClaimPass>>> passes;
  until_called(claim, 1);
  for (std::size_t i = 0; i < 2; ++i) {
    passes.push_back(std::async(std::launch::async, [&] { return join.claim(kind, 1, 11, std::ref(claim)); }));
    until_waiting(join, kind, i + 1);
  }
  {
    std::lock_guard lock(claim.mu);
    // Set while the first claim is still blocked. That claim fails with it, and so does the joined
    // claim that runs next for the two waiting passes.
    claim.fails = storage_error("server gone");
  }
  claim.release.set_value();
  EXPECT_FALSE(first.get());
  for (auto& pass : passes) {
    auto got = pass.get();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().display().find("server gone"), std::string::npos) << got.error().display();
  }
  // The join is free again: the next pass claims at once.
  claim.fails.reset();
  EXPECT_TRUE(join.claim(kind, 1, 12, std::ref(claim)));
}

TEST(PgClaimJoinTest, PassesOfAnotherKindDoNotWait) {
  PgClaimJoin join(1);
  StandIn blocked;
  auto first = std::async(std::launch::async, [&] { return join.claim(kind_of("a"), 1, 10, std::ref(blocked)); });
  until_called(blocked, 1);
  // Each of these differs from the blocked kind in one field. If one were taken for the same kind,
  // the call below would line up behind a claim that is released only after the loop, and the test
  // would hang.
  const PgClaimKind others[] = {
      kind_of("b"), PgClaimKind{.queues = {"q", "r"}, .namespace_name = std::nullopt, .lifo_queues = {}, .owner = "a"},
      PgClaimKind{.queues = {"q"}, .namespace_name = "ns", .lifo_queues = {}, .owner = "a"},
      PgClaimKind{.queues = {"q"}, .namespace_name = std::nullopt, .lifo_queues = {{"q", true}}, .owner = "a"},
      PgClaimKind{.queues = {"q"}, .namespace_name = std::nullopt, .lifo_queues = {}, .owner = std::nullopt}};
  for (const PgClaimKind& other : others) {
    StandIn free;
    free.release.set_value();
    auto got = join.claim(other, 1, 11, std::ref(free));
    ASSERT_TRUE(got);
    EXPECT_EQ(free.calls.size(), 1u);
  }
  blocked.release.set_value();
  EXPECT_TRUE(first.get());
}

TEST(PgClaimJoinTest, AsManyClaimsAsAllowedRunAtOnceAndTheNextPassesJoin) {
  PgClaimJoin join;  // two at once
  StandIn claim;
  // Both first calls block, so both places stay taken until the release.
  claim.blocked = 2;
  const PgClaimKind kind = kind_of("w");
  auto a = std::async(std::launch::async, [&] { return join.claim(kind, 1, 10, std::ref(claim)); });
  auto b = std::async(std::launch::async, [&] { return join.claim(kind, 1, 11, std::ref(claim)); });
  // a and b must both be inside their claims before c starts, or c could take one of the two
  // places.
  until_called(claim, 2);
  auto c = std::async(std::launch::async, [&] { return join.claim(kind, 2, 12, std::ref(claim)); });
  until_waiting(join, kind, 1);
  auto d = std::async(std::launch::async, [&] { return join.claim(kind, 1, 13, std::ref(claim)); });
  until_waiting(join, kind, 2);
  claim.release.set_value();
  for (auto* pass : {&a, &b, &c, &d}) ASSERT_TRUE(pass->get());
  // Three calls serve four passes: c and d share the third, with a limit of 2 + 1 = 3 and the
  // later time 13.
  ASSERT_EQ(claim.calls.size(), 3u);
  EXPECT_EQ(claim.calls[2], (std::pair<std::size_t, std::int64_t>{3, 13}));
}

}  // namespace
}  // namespace tarvok

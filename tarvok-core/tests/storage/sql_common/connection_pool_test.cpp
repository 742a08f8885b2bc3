/*
 * Drives ConnectionPool through fake traits, so that failed opens, idle time and unfit connections
 * can be played out without a database. The pool asks FakeTraits to open and judge connections,
 * and these answer from the FakeServer in the config and from flags on the connection. Both tests
 * are tables of cases, each with a pool of its own. Connections are numbered as they are opened,
 * which is how a test tells a kept connection from a replacement.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/sql_common/pool.hpp"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

// A connection that remembers which open made it and whether it is in a state the pool must not
// hand out or keep.
struct FakeConnection {
  int id = 0;
  bool in_transaction = false;
  bool answers = true;
  bool reusable = true;
};

struct FakeFailure {
  CoreError error;
  // The one answer to both retry questions of the traits, at build and at checkout.
  bool retried = false;
};

// What the next opens do: a failure from the front of `failures`, or a new connection.
struct FakeServer {
  std::deque<FakeFailure> failures;
  bool fail_always = false;  // the last failure of `failures` repeats
  int opened = 0;
};

struct FakeConfig {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Held by pointer so that copies of the config still reach the same server, whose failures a
  // test sets and whose counter open() advances.
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::size_t at_build = 0;
  // With room for a single connection, a slot that was not given back would block the next open.
  std::size_t max_size = 1;
  // Short, because the cases that fail for good have to wait it out in real time.
  std::chrono::milliseconds checkout_timeout{60};
  std::chrono::milliseconds max_lifetime{1h};
  std::chrono::milliseconds idle_timeout{1h};
  Clock clock;
};

struct FakeTraits {
  struct NoWait {};
  using Connection = FakeConnection;
  using Config = FakeConfig;
  using Failure = FakeFailure;
  using Wait = NoWait;
  static constexpr PoolBuildRetry kBuildRetry{1ms, 4ms, true};
  static constexpr bool kOpensDetached = false;

  static std::size_t opened_at_build(FakeConfig& config) { return config.at_build; }
  static std::expected<FakeConnection, FakeFailure> open(const FakeConfig& config,
                                                         std::chrono::steady_clock::time_point) {
    FakeServer& server = *config.server;
    if (!server.failures.empty()) {
      FakeFailure failure = server.failures.front();
      // With fail_always the last failure stays in the queue and meets every later open. Otherwise
      // it is used up, and the next open succeeds.
      if (!server.fail_always || server.failures.size() > 1) server.failures.pop_front();
      return std::unexpected(std::move(failure));
    }
    // Failed opens are not counted, so the first connection that succeeds has id 1 even after a
    // retry.
    return FakeConnection{.id = ++server.opened};
  }
  static std::string failure_text(const FakeConfig&, const FakeFailure& failure) { return failure.error.display(); }
  static bool retried_at_build(const FakeFailure& failure) { return failure.retried; }
  static bool retried_at_checkout(const FakeFailure& failure) { return failure.retried; }
  // The prefix lets a test tell a refusal from a time-out, as both arrive as a Pool error with the
  // same cause in the text.
  static std::optional<CoreError> refusal(const FakeConfig&, const FakeFailure&, const std::string& last_error) {
    return core_error::Pool{"refused: " + last_error};
  }
  // Lies between the idle times of the cases: after 0 minutes the connection is not queried, after
  // 2 minutes it is.
  static std::chrono::milliseconds test_after_idle(const FakeConfig&) { return 1s; }
  static bool usable(FakeConnection& conn) { return !conn.in_transaction; }
  static bool answers(FakeConnection& conn) { return conn.answers; }
  static bool reusable_after_return(FakeConnection& conn) { return conn.reusable; }
};

using FakePool = ConnectionPool<FakeTraits>;

FakeFailure failure(std::string text, bool retried) {
  return FakeFailure{core_error::Storage{std::move(text)}, retried};
}

std::string pool_message(const CoreError& error) {
  // get() gives a null pointer for another kind of error. That becomes text too, so the comparison
  // fails with the actual error in view.
  const auto* pool = error.get<core_error::Pool>();
  return pool != nullptr ? pool->message : "not a Pool error: " + error.display();
}

TEST(ConnectionPool, FailedOpensEndTheBuildOrCheckoutAsTheTraitsSay) {
  struct Case {
    const char* name;
    bool at_build;         // the open that fails is the build's, else the first checkout's
    bool retried;          // the traits retry the failure
    bool fails_always;     // it fails on every try
    std::string expected;  // the Pool error's message; empty: a connection comes
  };
  const Case cases[] = {
      {"a refused build", true, false, false, "refused: storage error: busy file"},
      {"a build retried until it opens", true, true, false, ""},
      {"a build retried past the time-out", true, true, true,
       "timed out waiting for connection: storage error: busy file"},
      {"a refused checkout", false, false, false, "refused: storage error: busy file"},
      {"a checkout retried until it opens", false, true, false, ""},
      {"a checkout retried past the time-out", false, true, true,
       "timed out waiting for connection: storage error: busy file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConfig config;
    // With no connection opened at build, the queued failure is met by the first get() instead.
    config.at_build = c.at_build ? 1 : 0;
    config.server->failures = {failure("busy file", c.retried)};
    config.server->fail_always = c.fails_always;
    auto pool = FakePool::build(config);
    if (c.at_build && !c.expected.empty()) {
      ASSERT_FALSE(pool);
      EXPECT_EQ(pool_message(pool.error()), c.expected);
      // A failed build leaves no pool to check out from.
      continue;
    }
    ASSERT_TRUE(pool) << pool.error().display();
    auto conn = (*pool)->get();
    if (c.expected.empty()) {
      ASSERT_TRUE(conn) << conn.error().display();
      EXPECT_EQ((*conn)->id, 1);
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(pool_message(conn.error()), c.expected);
      // The failed open gave its slot back.
      EXPECT_EQ((*pool)->size(), 0u);
    }
  }
}

TEST(ConnectionPool, ACheckoutHandsOutOnlyAConnectionFitToUse) {
  struct Case {
    const char* name;
    std::chrono::minutes idle_for;  // how far the clock moves while the connection sits idle
    FakeConnection state;           // what the handed-back connection is like
    int expected_id;                // 1: the same connection again; 2: a new one
  };
  const Case cases[] = {
      {"a fit one is handed out again", 0min, {}, 1},
      {"one not asked the query so soon after use", 0min, {.answers = false}, 1},
      {"one that no longer answers after idling", 2min, {.answers = false}, 2},
      {"one left in a transaction", 0min, {.in_transaction = true}, 2},
      {"one idle past the idle time-out", 90min, {}, 2},
      {"one the traits do not keep once handed back", 0min, {.reusable = false}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock handed to the pool reads this shared value, so a case can let 90 minutes pass
    // without waiting.
    auto at = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    FakeConfig config;
    config.at_build = 1;
    config.idle_timeout = 1h;
    config.clock = [at] { return *at; };
    auto pool = FakePool::build(config);
    ASSERT_TRUE(pool);
    {
      // The scope hands the connection back at its end, before the clock moves, so the time that
      // passes counts as idle time.
      auto conn = (*pool)->get();
      ASSERT_TRUE(conn);
      // The state from the table has id 0, so the real id is saved and put back after the
      // assignment.
      const int id = (*conn)->id;
      **conn = c.state;
      (*conn)->id = id;
    }
    *at += c.idle_for;
    auto again = (*pool)->get();
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ((*again)->id, c.expected_id);
    // A rejected connection is replaced and not added to, so the pool still holds one.
    EXPECT_EQ((*pool)->size(), 1u);
  }
}

}  // namespace
}  // namespace tarvok

/*
 * Covers three kinds of small shared state in the store: settings with a compare-and-set write,
 * circuit breaker rows and the token buckets of the rate limiter. The bucket arithmetic is first
 * tested on a row in memory, where the clock and the refill rate can take extreme values. Stored
 * buckets follow with fixed times, and at the end two processes draw on one bucket in the same
 * database file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "storage/sql_common/token_bucket.hpp"
#include "storage/sqlite/settings.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/sqlite/tokens.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class SqliteSettings : public SqliteStoreTest {};

TEST_F(SqliteSettings, GetSetListDelete) {
  EXPECT_EQ(ok(sqlite_get_setting(storage(), "k")), std::nullopt);
  EXPECT_TRUE(ok(sqlite_list_settings(storage())).empty());
  ok(sqlite_set_setting(storage(), "k", "1"));
  ok(sqlite_set_setting(storage(), "k", "2"));
  ok(sqlite_set_setting(storage(), "other", "x"));
  EXPECT_EQ(ok(sqlite_get_setting(storage(), "k")), "2");
  EXPECT_EQ(ok(sqlite_list_settings(storage())), (std::map<std::string, std::string>{{"k", "2"}, {"other", "x"}}));
  // Delete reports whether the key was there, so the second call returns false without being an
  // error.
  EXPECT_TRUE(ok(sqlite_delete_setting(storage(), "k")));
  EXPECT_FALSE(ok(sqlite_delete_setting(storage(), "k")));
  EXPECT_EQ(ok(sqlite_get_setting(storage(), "k")), std::nullopt);
}

// An expected value of nullopt demands that the key be absent; it does not mean that any value
// will do. A refused write must leave the stored state as it was, including a key that was absent.
TEST_F(SqliteSettings, CompareAndSet) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
    bool written;
  };
  const Case cases[] = {
      {"absent key, expected absent", std::nullopt, std::nullopt, true},
      {"present key, expected absent", "old", std::nullopt, false},
      {"present key, expectation holds", "old", "old", true},
      {"present key, stale expectation", "old", "older", false},
      {"absent key, expected a value", std::nullopt, "old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one key, so what the previous case left has to go first.
    ok(sqlite_delete_setting(storage(), "cas"));
    if (c.stored) ok(sqlite_set_setting(storage(), "cas", *c.stored));
    EXPECT_EQ(ok(sqlite_set_setting_if(storage(), "cas", c.expected, "new")), c.written);
    EXPECT_EQ(ok(sqlite_get_setting(storage(), "cas")), c.written ? std::optional<std::string>("new") : c.stored);
  }
}

TEST_F(SqliteSettings, BreakerSaveReplacesTheWholeRow) {
  EXPECT_EQ(ok(sqlite_load_circuit_breaker(storage(), "t")), std::nullopt);
  CircuitBreakerState first;
  first.task_name = "t";
  first.state = 1;
  first.failure_count = 4;
  first.opened_at = 100;
  first.threshold = 5;
  first.half_open_success_rate = 0.5;
  ok(sqlite_save_circuit_breaker(storage(), first));
  CircuitBreakerState second = first;
  second.state = 0;
  // The first save stored 100 here. A save that wrote only the fields with a value would leave it
  // behind.
  second.opened_at.reset();
  second.last_failure_at = 7;
  ok(sqlite_save_circuit_breaker(storage(), second));
  EXPECT_EQ(ok(sqlite_load_circuit_breaker(storage(), "t")), second);
  EXPECT_EQ(ok(sqlite_list_circuit_breakers(storage())), std::vector<CircuitBreakerState>{second});
}

// The refill is the elapsed seconds times the rate, capped at the capacity: 1 + 0.2 * 10 gives 3,
// while 4 + 8 * 10 is cut to 5. In the infinite case, zero elapsed time times an infinite rate is
// not a number, and the bucket is taken as full.
TEST(TokenBucketArithmetic, RefillAndTake) {
  struct Case {
    const char* what;
    double tokens;
    std::int64_t last_refill;
    std::int64_t now;
    double count, max_tokens, refill_rate;
    bool taken;
    double left;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"full bucket, one taken", 5, 1000, 1000, 1, 5, 5, true, 4},
      {"too few after refill: nothing taken, refill kept", 2.5, 1000, 1000, 3, 5, 1, false, 2.5},
      {"200 ms at 10/s refills exactly 2", 1, 1000, 1200, 3, 10, 10, true, 0},
      {"refill capped at the capacity", 4, 1000, 9000, 1, 5, 10, true, 4},
      {"clock went back: no refill", 1, 5000, 1000, 1, 5, 10, true, 0},
      {"a sum that is no number counts as full", 1, 1000, 1000, 1, 5, inf, true, 4},
      {"fractions accumulate", 0, 1000, 1050, 1, 5, 10, false, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql::RateLimitRow bucket{"k", c.tokens, 99, 99, c.last_refill};
    EXPECT_EQ(refill_and_take(bucket, c.now, c.count, c.max_tokens, c.refill_rate), c.taken);
    EXPECT_DOUBLE_EQ(bucket.tokens, c.left);
    // The time moves to now even when the take is refused or the clock went back. The refill is
    // already in the tokens, so keeping the old time would add it again at the next take.
    EXPECT_EQ(bucket.last_refill, c.now);
    EXPECT_EQ(bucket.max_tokens, 99);  // the stored capacity and rate are never rewritten
    EXPECT_EQ(bucket.refill_rate, 99);
  }
}

class SqliteTokens : public SqliteStoreTest {
 protected:
  // Returns the whole row as one text; at(0) throws when the key has no bucket, which fails the
  // test.
  std::string bucket(std::string_view key) {
    return strings(
               "SELECT tokens || ' ' || max_tokens || ' ' || refill_rate || ' ' || last_refill FROM rate_limits "
               "WHERE key = '" +
               std::string(key) + "'")
        .at(0);
  }
};

TEST_F(SqliteTokens, FirstTakeCreatesTheBucketAndLaterTakesKeepItsSettings) {
  // A new bucket starts full, so taking 1 of 5 leaves 4.
  EXPECT_TRUE(ok(sqlite_take_rate_token_at(storage(), "k", 1, 5, 5, 1000)));
  EXPECT_EQ(bucket("k"), "4.0 5.0 5.0 1000");
  // Another capacity and rate refill this take; the stored ones stay as first written.
  EXPECT_TRUE(ok(sqlite_take_rate_token_at(storage(), "k", 2, 20, 10, 1500)));
  // Half a second at the passed rate of 10 adds 5 to the 4, and taking 2 leaves 7. The stored rate
  // and capacity of 5 would have left 3.
  EXPECT_EQ(bucket("k"), "7.0 5.0 5.0 1500");
  EXPECT_FALSE(ok(sqlite_take_rate_token_at(storage(), "k", 8, 20, 0, 1400)));
  EXPECT_EQ(bucket("k"), "7.0 5.0 5.0 1400");
}

// The 80 takes compete for 30 tokens and the rate of 0 adds none, so exactly 30 may succeed
// however the two processes interleave.
TEST_F(SqliteTokens, TwoProcessesNeverTakeMoreThanTheBucketHolds) {
  constexpr int kCapacity = 30;
  constexpr int kTakesEach = 40;
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each child opens the file itself, because an SQLite connection must not be carried across
      // a fork.
      auto opened = sqlite_open(path(), 2, false);
      if (!opened) _exit(255);
      int taken = 0;
      for (int i = 0; i < kTakesEach; ++i) {
        auto r = sqlite_take_rate_token(*opened, "shared", 1, kCapacity, 0);
        if (!r) _exit(254);
        taken += *r ? 1 : 0;
      }
      // The exit code carries the count, at most 40, which leaves 254 and 255 free for failures.
      // _exit also keeps the child from running the parent's test teardown.
      _exit(taken);
    }
  }
  int total = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LT(WEXITSTATUS(status), 254) << "child failed";
    total += WEXITSTATUS(status);
  }
  EXPECT_EQ(total, kCapacity);
  EXPECT_EQ(count("SELECT CAST(tokens AS INTEGER) FROM rate_limits WHERE key = 'shared'"), 0);
}

}  // namespace
}  // namespace tarvok::testing

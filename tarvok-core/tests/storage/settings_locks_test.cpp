// Settings, circuit-breaker rows and token buckets through the Storage handle, on every backend
// (named locks: locks_store_test). The token cases that need a chosen clock reach the backend's
// own entry point through one small per-backend function.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "storage/postgres/coordination.hpp"
#include "storage/postgres/side.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/redis/small_stores.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "storage/sql_common/token_bucket.hpp"
#include "storage/sqlite/locks.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/sqlite/tokens.hpp"
#include "support/backend_expectations.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"
#include "util/overloaded.hpp"

namespace tarvok::testing {
namespace {

// Checks settings, breaker rows and token buckets against one set of expectations on SQLite,
// PostgreSQL and Redis. Settings and breakers go through the Storage handle, while token takes go
// through take_tokens_at, which picks the backend's own function from the variant so that a test
// can pass the time itself. The refill arithmetic is also tested alone, without a store. For
// stored buckets, Tokens::bucket reads the raw row or document, which shows what a take wrote and
// not just its answer.
Result<bool> take_tokens_at(const Storage& store, const std::string& key, std::uint32_t count, double max_tokens,
                            double refill_rate, std::int64_t now) {
  return std::visit(Overloaded{
                        [&](const std::shared_ptr<const SqliteStorage>& s) {
                          return sqlite_take_rate_token_at(*s, key, count, max_tokens, refill_rate, now);
                        },
                        [&](const std::shared_ptr<const PostgresStorage>& s) {
                          // The PostgreSQL take works on a connection it is given, so the
                          // transaction around it is opened here.
                          return run_in_pg_transaction(*s, [&](PgConnection& conn) {
                            return pg_take_rate_token_tx(conn, key, count, max_tokens, refill_rate, now);
                          });
                        },
                        [&](const std::shared_ptr<const RedisBackend>& s) {
                          return redis_take_rate_limit_tokens(*s, key, count, max_tokens, refill_rate, now);
                        },
                    },
                    store.backend());
}

class Settings : public BackendStoreTest {};

TEST_P(Settings, GetSetListDelete) {
  // A key that is not stored reads as an empty optional and not as an error.
  EXPECT_EQ(ok(store().get_setting("k")), std::nullopt);
  EXPECT_TRUE(ok(store().list_settings()).empty());
  ok(store().set_setting("k", "1"));
  ok(store().set_setting("k", "2"));
  ok(store().set_setting("other", "x"));
  EXPECT_EQ(ok(store().get_setting("k")), "2");
  EXPECT_EQ(ok(store().list_settings()), (std::map<std::string, std::string>{{"k", "2"}, {"other", "x"}}));
  EXPECT_TRUE(ok(store().delete_setting("k")));
  // Delete reports whether a value was there, so the second call gives false.
  EXPECT_FALSE(ok(store().delete_setting("k")));
  EXPECT_EQ(ok(store().get_setting("k")), std::nullopt);
}

TEST_P(Settings, CompareAndSet) {
  // An empty `stored` means the key does not exist, and an empty `expected` means the caller
  // requires that it does not.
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
    // Clears what the case before left behind, since all cases share one key.
    ok(store().delete_setting("cas"));
    if (c.stored) ok(store().set_setting("cas", *c.stored));
    EXPECT_EQ(ok(store().set_setting_if("cas", c.expected, "new")), c.written);
    // A refused write must leave the key as it was, which includes leaving an absent key absent.
    EXPECT_EQ(ok(store().get_setting("cas")), c.written ? std::optional<std::string>("new") : c.stored);
  }
}

TEST_P(Settings, BreakerSaveReplacesTheWholeRow) {
  EXPECT_EQ(ok(store().load_circuit_breaker("t")), std::nullopt);
  CircuitBreakerState first;
  first.task_name = "t";
  first.state = 1;
  first.failure_count = 4;
  first.opened_at = 100;
  first.half_open_at = 150;
  first.threshold = 5;
  first.half_open_success_rate = 0.5;
  ok(store().save_circuit_breaker(first));
  // The copy drops both open times. A save that wrote only the fields with a value would leave 100
  // and 150 in place and fail the comparison.
  CircuitBreakerState second = first;
  second.state = 0;
  second.opened_at.reset();
  second.half_open_at.reset();
  second.last_failure_at = 7;
  ok(store().save_circuit_breaker(second));
  EXPECT_EQ(ok(store().load_circuit_breaker("t")), second);
  // One entry in the list shows that the second save replaced the row and did not add another.
  EXPECT_EQ(ok(store().list_circuit_breakers()), std::vector<CircuitBreakerState>{second});
}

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
  // With no time passed, 0 seconds times an infinite rate is not a number. Such a sum must count
  // as a full bucket: 5, less 1 taken, leaves 4.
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
    // The row holds 99 as capacity and rate, unlike the arguments of any case, so a result based
    // on the stored values would show.
    sql::RateLimitRow bucket{"k", c.tokens, 99, 99, c.last_refill};
    EXPECT_EQ(refill_and_take(bucket, c.now, c.count, c.max_tokens, c.refill_rate), c.taken);
    EXPECT_DOUBLE_EQ(bucket.tokens, c.left);
    // The time moves to `now` even when the take is refused or the clock went back.
    EXPECT_EQ(bucket.last_refill, c.now);
    EXPECT_EQ(bucket.max_tokens, 99);  // the stored capacity and rate are never rewritten
    EXPECT_EQ(bucket.refill_rate, 99);
  }
}

class Tokens : public BackendStoreTest {
 protected:
  // tokens, max_tokens, refill_rate, last_refill of the bucket, as numbers.
  std::vector<double> bucket(std::string_view key) {
    const char* const fields[] = {"tokens", "max_tokens", "refill_rate", "last_refill"};
    std::vector<double> out;
    if (!is_sql()) {
      // One JSON document per bucket.
      RedisReply doc = redis({"GET", redis_keys()->key("rate_limit:" + std::string(key))});
      const std::string text = doc.as_text() ? *doc.as_text() : std::string();
      for (const char* field : fields) {
        // The opening quote is part of the search, so "tokens" does not match inside "max_tokens".
        const auto at = text.find("\"" + std::string(field) + "\":");
        // The 3 skips two quotes and the colon, and stod stops after the number. A missing field
        // becomes NAN, which equals nothing and so fails the comparison.
        out.push_back(at == std::string::npos ? NAN : std::stod(text.substr(at + std::strlen(field) + 3)));
      }
      return out;
    }
    for (const char* column : fields) {
      auto value =
          strings("SELECT " + std::string(column) + " FROM rate_limits WHERE key = '" + std::string(key) + "'");
      out.push_back(value.empty() ? NAN : std::stod(value.at(0)));
    }
    return out;
  }
};

TEST_P(Tokens, FirstTakeCreatesTheBucketAndLaterTakesKeepItsSettings) {
  // The first take starts from a full bucket: 5 - 1 = 4.
  EXPECT_TRUE(ok(take_tokens_at(store(), "k", 1, 5, 5, 1000)));
  EXPECT_EQ(bucket("k"), (std::vector<double>{4, 5, 5, 1000}));
  // Another capacity and rate refill this take; the stored ones stay as first written.
  EXPECT_TRUE(ok(take_tokens_at(store(), "k", 2, 20, 10, 1500)));
  // Backends differ in whether a later take rewrites the stored capacity and rate, so the
  // expectation table decides.
  const double max = expected().bucket_keeps_first_settings ? 5 : 20;
  EXPECT_EQ(bucket("k"), (std::vector<double>{7, max, expected().bucket_keeps_first_settings ? 5.0 : 10.0, 1500}));
  // The clock went back and the rate is 0, so 7 tokens cannot cover 8. The refused take still
  // stores its time, 1400.
  EXPECT_FALSE(ok(take_tokens_at(store(), "k", 8, 20, 0, 1400)));
  EXPECT_EQ(bucket("k"), (std::vector<double>{7, max, expected().bucket_keeps_first_settings ? 5.0 : 0.0, 1400}));
}

TARVOK_STORAGE_BACKENDS(Settings, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);
TARVOK_STORAGE_BACKENDS(Tokens, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

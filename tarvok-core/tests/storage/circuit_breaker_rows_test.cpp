#include <gtest/gtest.h>

#include <cmath>

#include "quota/circuit_breaker.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class CircuitBreakerRows : public BackendStoreTest {
 protected:
  const Storage& handle() const { return store(); }
};

TEST_P(CircuitBreakerRows, ATaskWithoutARowIsNotGuarded) {
  EXPECT_TRUE(ok(circuit_allows(handle(), "free")));
  ok(record_circuit_failure(handle(), "free"));
  ok(record_circuit_success(handle(), "free"));
  EXPECT_TRUE(ok(handle().list_circuit_breakers()).empty());
}

TEST_P(CircuitBreakerRows, RegistrationKeepsAStoredBreaker) {
  ok(ensure_circuit_breaker(handle(), "t", {1, 60000, 300000, 5, 0.8}));
  ok(ensure_circuit_breaker(handle(), "t", {9, 1, 1, 1, 0.1}));
  const auto stored = ok(handle().load_circuit_breaker("t"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->threshold, 1);
  EXPECT_EQ(stored->cooldown_ms, 300000);

  // One failure opens it (threshold 1) and holds the task's jobs back until the cooldown.
  ok(record_circuit_failure(handle(), "t"));
  EXPECT_FALSE(ok(circuit_allows(handle(), "t")));
  ok(record_circuit_success(handle(), "t"));  // a late success closes it at once
  EXPECT_TRUE(ok(circuit_allows(handle(), "t")));
  EXPECT_EQ(ok(handle().load_circuit_breaker("t"))->state, 0);
}

// Successes recorded together (a settled batch) count one by one: a half-open breaker waiting for
// five probe results stays half-open after three and closes on the fifth.
TEST_P(CircuitBreakerRows, SuccessesRecordedTogetherCountOneByOne) {
  ok(ensure_circuit_breaker(handle(), "t", {1, 60000, 300000, 5, 0.8}));
  CircuitBreakerState probing = *ok(handle().load_circuit_breaker("t"));
  probing.state = 2;
  probing.half_open_at = now_ms();
  probing.half_open_probe_count = 5;
  ok(handle().save_circuit_breaker(probing));
  ok(record_circuit_successes(handle(), "t", 3));
  const auto waiting = ok(handle().load_circuit_breaker("t"));
  EXPECT_EQ(waiting->state, 2);
  EXPECT_EQ(waiting->half_open_success_count, 3);
  ok(record_circuit_successes(handle(), "t", 2));
  EXPECT_EQ(ok(handle().load_circuit_breaker("t"))->state, 0);
  ok(record_circuit_successes(handle(), "free", 4));
  EXPECT_EQ(ok(handle().load_circuit_breaker("free")), std::nullopt);  // no breaker is made for it
}

// A batch settle answers the breaker rows of its tasks as they stand when it settles, one another
// process created meanwhile included; a task without a row is answered without one. The answer
// names each task once however many of its jobs the batch holds.
TEST_P(CircuitBreakerRows, ABatchSettleAnswersTheBreakersOfItsTasks) {
  ok(ensure_circuit_breaker(handle(), "guarded", {3, 60000, 300000, 5, 0.8}));
  ok(record_circuit_failure(handle(), "guarded"));
  std::vector<BatchCompletion> items;
  for (const char* task : {"guarded", "free", "guarded", "late"}) {
    EnqueueRequest r = request();
    r.task_name = task;
    const std::string id = enqueue(r);
    run_attempt(id, 0, "w", 1);
    items.push_back(BatchCompletion{id, task, Bytes{1}, 1});
  }
  ok(ensure_circuit_breaker(reopen(), "late", {1, 1, 1, 1, 1.0}));

  const SettleBreakers answered = ok(handle().complete_batch(items, std::nullopt));
  for (const auto& [task, row] : answered) EXPECT_EQ(row, ok(handle().load_circuit_breaker(task))) << task;
  EXPECT_EQ(answered.size(), 3u);
  ASSERT_TRUE(answered.contains("late") && answered.at("late"));
  EXPECT_EQ(answered.at("guarded")->failure_count, 1);
  EXPECT_EQ(answered.at("free"), std::nullopt);
}

TEST_P(CircuitBreakerRows, RegistrationRefusesABadRateBeforeWriting) {
  EXPECT_FALSE(ensure_circuit_breaker(handle(), "t", {1, 1, 1, 5, std::nan("")}));
  EXPECT_TRUE(ok(handle().list_circuit_breakers()).empty());
}

TARVOK_STORAGE_BACKENDS(CircuitBreakerRows, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

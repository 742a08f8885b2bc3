/*
 * Pins how a stored contract floor is read, how migrate refuses a floor above this build's level,
 * and when enqueueing or completing a job wakes the run loop. The floor is tested on the parser
 * alone and then through migrate, where it is stored as an ordinary setting. The wake tests share
 * one wake_state, holding due times and a woken flag under a mutex, and one wake_signal that keeps
 * its permit until someone takes it. Both therefore have to be emptied before the next operation
 * can be judged by itself.
 */
#include <gtest/gtest.h>

#include "storage/contract.hpp"
#include "storage/facade_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// An absent setting counts as 2. Surrounding whitespace and one leading plus are accepted, while a
// sign alone, a fraction or inner space is an error. 4294967295 is the largest 32-bit value, and
// one more must be refused, not wrapped to 0.
TEST(ContractFloor, ParsesAWholeNumberAndChecksItAgainstTheBuild) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::uint32_t> floor;  // none: the Config error
  };
  const Case cases[] = {
      {std::nullopt, 2},
      {"2", 2},
      {" 2 ", 2},
      {"+2", 2},
      {"\t1\n", 1},
      {"0", 0},
      {"3", 3},
      {"4294967295", 4294967295u},
      {"2.0", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"4294967296", std::nullopt},
      {"2 2", std::nullopt},
      {"++2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    auto floor = parse_contract_floor(c.stored);
    // Fatal on purpose: the dereference of floor below is valid only when both sides agree that a
    // value exists.
    ASSERT_EQ(floor.has_value(), c.floor.has_value());
    if (c.floor) {
      EXPECT_EQ(*floor, *c.floor);
    }
  }
  // Parsing and checking are separate steps: 3 parses without error above, but it exceeds this
  // build's level of 2 and fails here. A floor equal to the level passes.
  EXPECT_TRUE(check_contract_floor(2));
  EXPECT_FALSE(check_contract_floor(3));
}

// The contract floor is checked by migrate on every backend, Redis included (it migrates nothing).
class StorageMigrate : public BackendStoreTest {};

TEST_P(StorageMigrate, ChecksTheStoredFloor) {
  EXPECT_TRUE(store().migrate());  // no floor stored

  struct Case {
    const char* stored;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {" 2 ", nullptr},
      {"+2", nullptr},
      {"2.0",
       "config error: contract:min_sdk holds \"2.0\", which is not a contract level;              set it to a whole "
       "number to repair the floor"},
      {"3",
       "storage requires contract 3, but this build speaks contract 2:          upgrade this process, or lower the "
       "floor from one that is already current"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ok(store().set_setting("contract:min_sdk", c.stored));
    // Each case overwrites the same setting, so a refused migrate must not stop later cases from
    // being stored and checked.
    auto report = store().migrate();
    if (!c.error) {
      EXPECT_TRUE(report) << report.error().display();
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().display(), c.error);
    }
  }
}

TARVOK_STORAGE_BACKENDS(StorageMigrate, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

class StorageWake : public FacadeTest {
 protected:
  WakeState& wake() const { return *storage().wake_state; }
  // Clears the recorded times and the flag but not the signal's permit, which a test drains by
  // calling notified().
  void reset() {
    std::lock_guard lock(wake().mu);
    wake().wake_times.clear();
    wake().woken = false;
  }
  // Whether a run loop waiting now would be woken (takes the stored permit).
  bool notified() const { return storage().wake_signal->wait_for(std::chrono::milliseconds(0)); }
};

// A future job records its due time and leaves woken false, yet still raises the signal, so a
// sleeping loop can shorten its wait. A job due now sets woken and records no time.
TEST_F(StorageWake, SingleEnqueueRecordsAFutureTimeOrWakesAtOnce) {
  EnqueueRequest later = request();
  later.scheduled_at = now_ms() + 60'000;
  const Job job = ok(handle().enqueue(later));
  EXPECT_EQ(wake().wake_times, std::vector<std::int64_t>{job.scheduled_at});
  EXPECT_FALSE(wake().woken);
  EXPECT_TRUE(notified());

  reset();
  ok(handle().enqueue(request()));
  EXPECT_TRUE(wake().wake_times.empty());
  EXPECT_TRUE(wake().woken);
  EXPECT_TRUE(notified());

  // A unique enqueue that finds the live job still wakes.
  EnqueueRequest unique = request();
  unique.unique_key = "k";
  ok(handle().enqueue_unique(unique));
  (void)notified();
  // With the flag cleared and the permit drained, the checks below can be met only by the second,
  // duplicate enqueue.
  reset();
  EXPECT_TRUE(ok(handle().enqueue_unique(unique)).existing);
  EXPECT_TRUE(wake().woken);
  EXPECT_TRUE(notified());
}

TEST_F(StorageWake, BatchWakesOncePerFutureTime) {
  const std::int64_t base = now_ms() + 60'000;
  std::vector<EnqueueRequest> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(request(i % 2 ? "a" : "b"));
  // base + 1 is listed twice, so four future jobs yield three wake times. With the 100 immediate
  // jobs the batch holds 104.
  for (std::int64_t at : {base, base + 1, base + 2, base + 1}) {
    EnqueueRequest r = request("c");
    r.scheduled_at = at;
    batch.push_back(r);
  }
  EXPECT_EQ(ok(handle().enqueue_batch(batch)).size(), 104u);
  EXPECT_TRUE(wake().woken);
  EXPECT_EQ(wake().wake_times, (std::vector<std::int64_t>{base, base + 1, base + 2}));

  // Starts from a clean state to show that an empty batch succeeds without waking anyone.
  reset();
  (void)notified();
  EXPECT_TRUE(ok(handle().enqueue_batch({})).empty());
  EXPECT_FALSE(wake().woken);
  EXPECT_FALSE(notified());
}

TEST_F(StorageWake, CompletionWakesDependentsOnlyWithPushDispatch) {
  for (bool push : {false, true}) {
    SCOPED_TRACE(push);
    storage().push_dispatch->store(push);
    const std::string id = enqueue(request());
    enqueue(request("q", {id}));
    set("status = 1", id);
    (void)notified();
    // The permit left by the two enqueues has been taken by now, so a signal seen after this call
    // comes from the completion.
    ok(handle().complete_job(id, Bytes{7}, std::nullopt));
    EXPECT_EQ(notified(), push);
  }
}

}  // namespace
}  // namespace tarvok::testing

/*
 * Checks wake bookkeeping, batch deduplication and the contract check of migrate on Storage
 * handles over one SQLite store. Every handle() call builds a new Storage around the fixture's
 * store, so whatever one call leaves for the next has to live in the shared wake_state or in the
 * database. The helpers touch that state under its mutex.
 */
#include "storage/storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "sqlite_store/store_fixture.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class StorageHandleTest : public SqliteStoreTest {
 protected:
  Storage handle() const { return Storage(storage()); }

  std::vector<std::int64_t> wake_times() {
    std::lock_guard lock(storage().wake_state->mu);
    // Sorting a copy keeps the shared vector as it was and frees the tests from the order of
    // recording.
    auto times = storage().wake_state->wake_times;
    std::sort(times.begin(), times.end());
    return times;
  }
  bool take_woken() {
    std::lock_guard lock(storage().wake_state->mu);
    // Reads and clears the flag under one lock, so each check covers just the wakes since the
    // previous one.
    return std::exchange(storage().wake_state->woken, false);
  }
  static EnqueueRequest at(std::int64_t scheduled_at, std::string queue = "q") {
    EnqueueRequest r = request(std::move(queue));
    r.scheduled_at = scheduled_at;
    return r;
  }
};

TEST_F(StorageHandleTest, SingleEnqueueWakesOrRecordsItsDueTime) {
  const std::int64_t later = now_ms() + 60000;
  ok(handle().enqueue(at(later)));
  EXPECT_EQ(wake_times(), std::vector<std::int64_t>{later});
  EXPECT_FALSE(take_woken());
  EXPECT_TRUE(storage().wake_signal->wait_for(std::chrono::milliseconds(0)));

  // A due time of 0 lies in the past, so the job is ready at once and sets the flag.
  ok(handle().enqueue(at(0)));
  EXPECT_TRUE(take_woken());
}

TEST_F(StorageHandleTest, UniqueEnqueueOfAnExistingJobStillWakes) {
  EnqueueRequest r = at(0);
  r.unique_key = "k";
  auto first = ok(handle().enqueue_unique(r));
  EXPECT_TRUE(take_woken());
  auto again = ok(handle().enqueue_unique(r));
  EXPECT_TRUE(again.existing);
  EXPECT_EQ(again.job.id, first.job.id);
  // The flag was taken after the first enqueue, so this wake belongs to the duplicate.
  EXPECT_TRUE(take_woken());
}

TEST_F(StorageHandleTest, BatchRecordsEachDistinctFutureTimeOnce) {
  const std::int64_t t = now_ms() + 60000;
  // Times are deduplicated per queue: the two jobs at (q, t) share one entry while (other, t)
  // keeps its own, so five jobs leave four entries.
  std::vector<EnqueueRequest> batch = {at(t), at(t), at(t + 1), at(t + 2), at(t, "other")};
  auto jobs = ok(handle().enqueue_batch(std::move(batch)));
  EXPECT_EQ(jobs.size(), 5u);
  EXPECT_EQ(wake_times(), (std::vector<std::int64_t>{t, t, t + 1, t + 2}));  // (q, t) and (other, t)
  EXPECT_FALSE(take_woken());
  ok(handle().enqueue_batch({at(0), at(0, "other")}));
  EXPECT_TRUE(take_woken());
}

TEST_F(StorageHandleTest, MigrateEndsWithTheContractCheck) {
  EXPECT_EQ(ok(handle().migrate()).applied, std::vector<std::string>{});
  exec("INSERT INTO dashboard_settings (key, value, updated_at) VALUES ('contract:min_sdk', '3', 0)");
  auto refused = handle().migrate();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<core_error::ContractTooNew>());
  // The refused migrate leaves the stored floor untouched, and it can still be read as 3.
  EXPECT_EQ(ok(read_contract_floor(handle())), 3u);
}

}  // namespace
}  // namespace tarvok::testing

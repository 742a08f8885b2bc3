// Named leases through the storage handle, on every backend that has them.
#include <chrono>
#include <limits>
#include <thread>

#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_expectations.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Checks named leases by acquiring, extending, releasing and reaping them with different owners
// and reading back the stored lease. Ownership and expiry decide every outcome, and a refusal is a
// false value, not an error. Backends differ in whether an expired lease stays stored until it is
// reaped, so the affected assertions take their answer from the backend's expectations. Short
// sleeps let real leases run out.
class LockStore : public BackendStoreTest {
 protected:
  std::optional<sql::DistributedLockRow> info(const std::string& name) { return ok(store().get_lock_info(name)); }
  static void pass_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

TEST_P(LockStore, AcquireExtendReleaseAndTakeOver) {
  const std::int64_t before = now_ms();
  EXPECT_TRUE(ok(store().acquire_lock("L", "a", 60000)));
  EXPECT_FALSE(ok(store().acquire_lock("L", "b", 60000)));  // held by another
  EXPECT_FALSE(ok(store().acquire_lock("L", "a", 60000)));  // the owner extends instead
  EXPECT_FALSE(ok(store().extend_lock("L", "b", 60000)));
  EXPECT_FALSE(ok(store().release_lock("L", "b")));
  auto held = info("L");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->lock_name, "L");
  EXPECT_EQ(held->owner_id, "a");
  EXPECT_GE(held->acquired_at, before);
  // The expiry is derived from the stored acquired_at, so the difference is exactly the 60000
  // requested.
  EXPECT_EQ(held->expires_at, held->acquired_at + 60000);

  // A lease that ran out is anyone's, with a new acquired_at; its old owner cannot extend it.
  EXPECT_TRUE(ok(store().acquire_lock("short", "a", 1)));
  // Outlasts the lease of one millisecond, so the next acquire meets an expired one.
  pass_ms(5);
  EXPECT_TRUE(ok(store().acquire_lock("short", "b", 60000)));
  EXPECT_EQ(info("short")->owner_id, "b");
  EXPECT_FALSE(ok(store().extend_lock("short", "a", 100)));

  EXPECT_TRUE(ok(store().extend_lock("short", "b", 120000)));
  // Extension counts from the time of the call, not from the old expiry. The second of slack
  // covers the time between the two calls.
  EXPECT_GE(info("short")->expires_at, now_ms() + 119000);
  EXPECT_TRUE(ok(store().release_lock("short", "b")));
  EXPECT_EQ(info("short"), std::nullopt);
  EXPECT_EQ(info("never"), std::nullopt);
}

TEST_P(LockStore, ALeaseThatRanOutIsExtendableOnlyWhileItIsStillStored) {
  EXPECT_TRUE(ok(store().acquire_lock("x", "a", 1)));
  // Two leases are needed because a successful extend makes x live again, while the release has to
  // be tried on one that is still expired.
  EXPECT_TRUE(ok(store().acquire_lock("y", "a", 1)));
  pass_ms(10);
  EXPECT_EQ(info("x").has_value(), expected().expired_lock_kept);
  EXPECT_EQ(ok(store().extend_lock("x", "a", 60000)), expected().expired_lock_kept);
  EXPECT_EQ(ok(store().release_lock("y", "a")), expected().expired_lock_kept);
}

TEST_P(LockStore, ZeroTtlExpiresAtOnceAndReapTakesExpiryEqualToCutoff) {
  EXPECT_TRUE(ok(store().acquire_lock("Z", "a", 0)));
  // With a ttl of 0 the expiry equals the time of acquiring, so b can take over even within the
  // same millisecond.
  EXPECT_TRUE(ok(store().acquire_lock("Z", "b", 0)));
  EXPECT_TRUE(ok(store().acquire_lock("later", "a", 600000)));
  const std::int64_t expiry = info("later")->expires_at;
  // One below the expiry of later, so only Z can be reaped: 1 where expired leases are kept, 0
  // where the backend has already dropped it.
  EXPECT_EQ(ok(store().reap_expired_locks(expiry - 1)), expected().expired_lock_kept ? 1 : 0);  // Z
  EXPECT_TRUE(info("later"));
  EXPECT_EQ(ok(store().reap_expired_locks(expiry)), 1);
  EXPECT_EQ(info("later"), std::nullopt);
  EXPECT_EQ(info("Z"), std::nullopt);
}

TEST_P(LockStore, ExpirySaturates) {
  // Added to the current time, this ttl would overflow, so the expiry is capped at kMaxMillis and
  // the lease stays live.
  EXPECT_TRUE(ok(store().acquire_lock("forever", "a", std::numeric_limits<std::uint64_t>::max())));
  EXPECT_EQ(info("forever")->expires_at, kMaxMillis);
  EXPECT_FALSE(ok(store().acquire_lock("forever", "b", 1)));
  EXPECT_TRUE(ok(store().extend_lock("forever", "a", std::numeric_limits<std::uint64_t>::max())));
  EXPECT_EQ(ok(store().reap_expired_locks(now_ms())), 0);
}

TEST(LockExpiry, Saturates) {
  EXPECT_EQ(lock_expiry(1000, 500), 1500);
  EXPECT_EQ(lock_expiry(1000, std::numeric_limits<std::uint64_t>::max()), kMaxMillis);
  // The sum would pass the maximum by 5 and is capped. The ttl alone is small, so the cap has to
  // apply to the sum.
  EXPECT_EQ(lock_expiry(kMaxMillis - 5, 10), kMaxMillis);
}

TARVOK_STORAGE_BACKENDS(LockStore, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

// What only Redis stores of periodic tasks and locks: the due index beside the documents, strays in
// it, keyspaces whose prefixes hold glob characters, and writers of one task racing each other.
#include <algorithm>
#include <atomic>
#include <thread>

#include "storage/redis/keys.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Drives the store through its public calls and looks at the raw Redis keys beside it, so that the
// task documents and the due index can be checked against each other.
class RedisPeriodicLocks : public BackendStoreTest {
 protected:
  // An enabled task whose next run is at 1000, so a due read at 1000 includes it.
  PeriodicEntry entry(std::string name = "nightly", std::optional<std::string> ns = std::nullopt) {
    PeriodicEntry e;
    e.name = std::move(name);
    e.task_name = "t";
    e.cron_expr = "0 0 * * *";
    e.queue = "q";
    e.enabled = true;
    e.next_run = 1000;
    e.namespace_ = std::move(ns);
    return e;
  }
  // A failed command is reported as a test failure and gives an empty reply, so callers can read
  // the result without a check of their own.
  RedisReply run(RedisCommand command) {
    RedisConnection conn = redis_keys()->connection();
    auto reply = conn.run_command(command);
    EXPECT_TRUE(reply) << reply.error().display();
    return reply ? std::move(*reply) : RedisReply();
  }
  std::string due_key() { return redis_prefix() + "periodic:due"; }
  // The task's score in the due index, nullopt when it is not in it.
  std::optional<std::string> due_score(const std::string& task_key) {
    // ZSCORE answers nil for a member that is not there, and nil has no text. Scores come back as
    // text, hence comparisons such as "1000".
    auto score = run(RedisCommand{"ZSCORE", due_key(), task_key});
    if (score.as_text() == nullptr) return std::nullopt;
    return score.text;
  }
};

// Follows one task through its life. After each call the due index must hold the task's next run
// while it is enabled, and no entry while it is paused or deleted.
TEST_P(RedisPeriodicLocks, TheDueIndexFollowsRegistrationPauseResumeAndDelete) {
  // A task without a namespace has "-" in its key. With one, the namespace follows its length, as
  // in "4:acme".
  const std::string key = redis_prefix() + "periodic:-:nightly";
  EXPECT_EQ(periodic_key(redis_prefix(), std::nullopt, "nightly"), key);
  EXPECT_EQ(periodic_key(redis_prefix(), std::string("acme"), "nightly"), redis_prefix() + "periodic:4:acme:nightly");
  ok(store().register_periodic(entry()));
  EXPECT_EQ(due_score(key), "1000");
  EXPECT_TRUE(ok(store().set_periodic_enabled("nightly", false, std::nullopt)));
  EXPECT_EQ(due_score(key), std::nullopt);
  // entry() sets enabled to true, yet registering a paused task again does not resume it.
  PeriodicEntry moved = entry();
  moved.cron_expr = "0 12 * * *";
  moved.next_run = 7000;
  ok(store().register_periodic(moved));  // still paused, with the new next_run
  EXPECT_EQ(due_score(key), std::nullopt);
  // The score comes from the stored document, which took 7000 from the second registration, and
  // not from the 1000 of the first.
  EXPECT_TRUE(ok(store().set_periodic_enabled("nightly", true, std::nullopt)));
  EXPECT_EQ(due_score(key), "7000");
  // The arguments after the name are the last run, the new next run and the next run the caller
  // expects to find. The stored 7000 matches, so the task moves to 8000.
  EXPECT_TRUE(ok(store().advance_periodic("nightly", 7000, 8000, 7000, std::nullopt)));
  EXPECT_EQ(due_score(key), "8000");
  EXPECT_TRUE(ok(store().delete_periodic("nightly", std::nullopt)));
  EXPECT_EQ(run(RedisCommand{"EXISTS", key}).integer, 0);
  EXPECT_EQ(due_score(key), std::nullopt);
}

TEST_P(RedisPeriodicLocks, TheDueReadDropsStraysAndSkipsMissingOrMisplacedDocuments) {
  ok(store().register_periodic(entry("real")));
  ok(store().register_periodic(entry("other", "acme")));
  // This key has the proper form, but no document is ever stored under it.
  const std::string missing = periodic_key(redis_prefix(), std::nullopt, "missing");
  const std::string misplaced = periodic_key(redis_prefix(), std::nullopt, "misplaced");
  // The document names another task than its key does.
  run(RedisCommand{"SET", misplaced, *encode_periodic_doc(entry("someone-else"))});
  // Score 5 makes the three strays due before 1000, so the read has to deal with each of them.
  run(RedisCommand{"ZADD", due_key(), "5", "stray-member", "5", missing, "5", misplaced});
  std::vector<std::string> names;
  for (const auto& e : ok(store().list_due_periodic(1000, std::nullopt))) names.push_back(e.name);
  // Both tasks have the same score, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other", "real"}));  // of every namespace
  // A member that is no task key is removed from the index by the read. A well-formed key without
  // a document is passed over and keeps its score.
  EXPECT_EQ(due_score("stray-member"), std::nullopt);
  EXPECT_EQ(due_score(missing), "5");
  EXPECT_EQ(ok(store().list_due_periodic(1000, "acme")).size(), 1u);
  EXPECT_EQ(ok(store().list_periodic(std::nullopt)).size(), 1u);  // "real"; the misplaced one is left out

  // "broken" is not in the due index. The listing still finds its document, and one that does not
  // parse fails the whole listing.
  run(RedisCommand{"SET", periodic_key(redis_prefix(), std::nullopt, "broken"), "{"});
  EXPECT_FALSE(store().list_periodic(std::nullopt));
  // Registering over a document that cannot be decoded is refused with an error.
  auto refused = store().register_periodic(entry("broken"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display().rfind("redis error: malformed periodic task document", 0), 0u)
      << refused.error().display();
}

// In a glob "?" stands for one character, so an unescaped pattern on the prefix "q?:" would also
// match the keys under "qz:".
TEST_P(RedisPeriodicLocks, APrefixWithGlobCharactersReachesOnlyItsOwnKeys) {
  auto wild = Storage::open_redis(redis_test_url(), redis_prefix() + "q?:");
  auto tame = Storage::open_redis(redis_test_url(), redis_prefix() + "qz:");
  ASSERT_TRUE(wild && tame);
  ok(tame->register_periodic(entry()));
  // The hash is written by hand without acquired_at, and its expiry of 1 is long past.
  run(RedisCommand{"HSET", redis_prefix() + "qz:lock:old", "lock_name", "old", "owner_id", "a", "expires_at", "1"});
  // If the prefix leaked, the listing would show the neighbour's task and the reaping would remove
  // its lock.
  EXPECT_TRUE(ok(wild->list_periodic(std::nullopt)).empty());
  EXPECT_EQ(ok(wild->reap_expired_locks(now_ms())), 0);
  EXPECT_EQ(ok(tame->get_lock_info("old"))->owner_id, "a");
  EXPECT_EQ(ok(tame->get_lock_info("old"))->acquired_at, 0);  // a missing field reads as 0
  EXPECT_EQ(ok(tame->list_periodic(std::nullopt)).size(), 1u);
  // A lock that expires at 1 is already reaped at time 1, so the bound is inclusive.
  EXPECT_EQ(ok(tame->reap_expired_locks(1)), 1);
  EXPECT_EQ(ok(tame->get_lock_info("old")), std::nullopt);
}

// Two threads change different fields of one task document. A write based on a stale read would
// bring back an old next run or an old pause flag.
TEST_P(RedisPeriodicLocks, AResumeRacingTheAdvanceKeepsThePauseFlagAndLastRun) {
  ok(store().register_periodic(entry()));
  constexpr int kRounds = 150;
  std::thread scheduler([&] {
    Storage own = reopen();
    for (int i = 1; i <= kRounds; ++i) {
      // Round i expects the next run that round i - 1 left: round 1 finds 1000 and stores 1001. If
      // the other thread put back an older value, the next advance would be refused.
      EXPECT_TRUE(ok(own.advance_periodic("nightly", i, 1000 + i, 1000 + i - 1, std::nullopt)));
    }
  });
  std::thread operator_([&] {
    Storage own = reopen();
    // Even rounds resume and odd ones pause. The last round is 149, so the task ends paused.
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(ok(own.set_periodic_enabled("nightly", i % 2 == 0, std::nullopt)));
  });
  scheduler.join();
  operator_.join();
  auto stored = ok(store().list_periodic(std::nullopt)).at(0);
  EXPECT_EQ(stored.last_run, kRounds);
  EXPECT_EQ(stored.next_run, 1000 + kRounds);
  EXPECT_FALSE(stored.enabled);  // the operator's last word
  // An advance that comes after the last pause must not put the task back into the index.
  EXPECT_EQ(due_score(redis_prefix() + "periodic:-:nightly"), std::nullopt);
}

// Both threads may read the same slot as due, and the expected next run decides which of them gets
// to fire it.
TEST_P(RedisPeriodicLocks, TwoSchedulersFiringOneSlotAdvanceItOnce) {
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i) ok(store().register_periodic(entry("t" + std::to_string(i))));
  std::atomic<int> wins{0};
  std::vector<std::thread> schedulers;
  for (int s = 0; s < 2; ++s) {
    schedulers.emplace_back([&] {
      Storage own = reopen();
      for (const PeriodicEntry& due : ok(own.list_due_periodic(1000, std::nullopt))) {
        // The first advance moves the task from 1000 to 2000. The second still expects 1000, finds
        // 2000 and gets false, so the wins add up to one per task.
        if (ok(own.advance_periodic(due.name, 1000, 2000, due.next_run, due.namespace_))) ++wins;
      }
    });
  }
  for (auto& t : schedulers) t.join();
  EXPECT_EQ(wins.load(), kTasks);
}

// The suite is instantiated for the Redis backend alone, since it reads Redis keys directly.
TARVOK_STORAGE_BACKENDS(RedisPeriodicLocks, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

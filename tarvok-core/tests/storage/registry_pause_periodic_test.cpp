// The worker registry and paused queues through the Storage handle, on every backend (periodic
// tasks: periodic_store_test). The reap at a chosen time reaches the backend's own entry point through one small
// per-backend function.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "storage/postgres/coordination.hpp"
#include "storage/redis/workers.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/sqlite/workers.hpp"
#include "support/backend_store.hpp"
#include "util/overloaded.hpp"

namespace tarvok::testing {
namespace {

// Passing the time in lets a test place heartbeats exactly on either side of the cutoff. The visit
// must cover each backend the handle can hold, so adding one to the variant will not compile until
// it has a lambda here, returning the same Result type.
Result<std::vector<std::string>> reap_stale_workers_at(const Storage& store, std::int64_t now) {
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<const SqliteStorage>& s) { return sqlite_reap_stale_workers_at(*s, now); },
          [&](const std::shared_ptr<const PostgresStorage>& s) { return pg_reap_stale_workers(*s, now); },
          [&](const std::shared_ptr<const RedisBackend>& s) { return redis_reap_dead_workers(*s, now); },
      },
      store.backend());
}

class PausedQueues : public BackendStoreTest {};

TEST_P(PausedQueues, PauseResumeAndListByNamespace) {
  ok(store().pause_queue("q1", std::nullopt));
  ok(store().pause_queue("q1", std::nullopt));
  ok(store().pause_queue("q1", "a"));
  ok(store().pause_queue("q2", "a"));
  if (is_sql()) {
    // The repeated pause of q1 adds no row. The three are q1 without a namespace, q1 in a and q2
    // in a.
    EXPECT_EQ(count("SELECT count(*) FROM queue_state"), 3);
  }
  EXPECT_EQ(ok(store().list_paused_queues(std::nullopt)), std::vector<std::string>{"q1"});
  auto in_a = ok(store().list_paused_queues("a"));
  std::sort(in_a.begin(), in_a.end());
  EXPECT_EQ(in_a, (std::vector<std::string>{"q1", "q2"}));
  ok(store().resume_queue("q1", "a"));
  // Resuming a queue that was never paused succeeds and changes nothing.
  ok(store().resume_queue("never-paused", "a"));
  EXPECT_EQ(ok(store().list_paused_queues("a")), std::vector<std::string>{"q2"});
  // Resuming q1 in a leaves the pause of q1 without a namespace in place.
  EXPECT_EQ(ok(store().list_paused_queues(std::nullopt)), std::vector<std::string>{"q1"});
}

// Two first pauses of one queue race to create its row: both succeed, and the queue is paused once.
TEST_P(PausedQueues, TwoFirstPausesOfOneQueueBothSucceed) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string queue = "race-" + std::to_string(round);
    // Even rounds pause without a namespace and odd rounds in a, so the race covers both a null
    // and a set namespace.
    const std::optional<std::string> ns = round % 2 ? std::optional<std::string>("a") : std::nullopt;
    // Each thread spins until both have started, so the two calls overlap as closely as possible.
    std::atomic<int> ready{0};
    Result<void> results[2];
    std::thread pausers[2];
    for (int i = 0; i < 2; ++i) {
      pausers[i] = std::thread([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        // Each thread writes its own slot and the slots are read only after the joins, so they
        // need no lock.
        results[i] = store().pause_queue(queue, ns);
      });
    }
    // Both joins must come before the ASSERT: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    for (std::thread& t : pausers) t.join();
    for (const Result<void>& r : results) ASSERT_TRUE(r) << queue << ": " << r.error().display();
  }
  // Ten queues in each listing make 20; a race that left a queue listed twice would push the sum
  // above that.
  EXPECT_EQ(ok(store().list_paused_queues(std::nullopt)).size() + ok(store().list_paused_queues("a")).size(),
            std::size_t{kRounds});
}

class Workers : public BackendStoreTest {
 protected:
  WorkerRecord worker(std::string id, std::optional<std::string> ns = std::nullopt) {
    WorkerRecord w;
    w.worker_id = std::move(id);
    // Tags and resources stay unset, which the re-registration test relies on.
    w.queues = "default";
    w.threads = 4;
    w.hostname = "h";
    w.namespace_ = std::move(ns);
    return w;
  }
  // The registered worker as its namespace's listing shows it.
  WorkerRecord listed(const std::string& id, std::optional<std::string> ns = std::nullopt) {
    for (WorkerRecord& w : ok(store().list_workers(ns))) {
      if (w.worker_id == id) return w;
    }
    // ASSERT cannot be used in a function that returns a value, so this records the failure and
    // hands back an empty record for the caller's checks to go on with.
    ADD_FAILURE() << "no worker " << id;
    return {};
  }
  std::size_t registered() {
    std::size_t n = 0;
    // A listing covers one namespace, so the total adds up those used by these tests; the empty
    // string stands for no namespace, and "any" is an ordinary name. A worker registered under
    // another name would go uncounted.
    for (const char* ns : {"", "a", "any"}) {
      n += ok(store().list_workers(*ns ? std::optional<std::string>(ns) : std::nullopt)).size();
    }
    return n;
  }
  // Moves a worker's last heartbeat, behind the registry's back.
  void beat_at(const std::string& id, std::int64_t at) {
    // The worker must already be registered: the SQL update would match no row, and HSET would
    // create a hash holding nothing but the heartbeat.
    if (is_sql()) {
      return exec("UPDATE workers SET last_heartbeat = " + std::to_string(at) + " WHERE worker_id = '" + id + "'");
    }
    redis({"HSET", redis_keys()->key("worker:" + id), "last_heartbeat", std::to_string(at)});
  }
};

TEST_P(Workers, RegisterHeartbeatAndDrain) {
  ok(store().register_worker(worker("w")));
  // The heartbeat's answer tells the worker whether it should drain: false for no, true once a
  // drain is requested, and null when the worker is not registered.
  EXPECT_EQ(ok(store().worker_heartbeat("w", "ok")), false);
  EXPECT_EQ(listed("w").resource_health, "ok");
  // A null health clears the stored value instead of keeping the last one.
  EXPECT_EQ(ok(store().worker_heartbeat("w", std::nullopt)), false);
  EXPECT_EQ(listed("w").resource_health, std::nullopt);
  EXPECT_EQ(ok(store().worker_heartbeat("ghost", "ok")), std::nullopt);
  EXPECT_EQ(registered(), 1u);

  // The worker has no namespace, so a drain request naming one does not reach it.
  EXPECT_FALSE(ok(store().request_worker_drain("w", "ns")));
  EXPECT_TRUE(ok(store().request_worker_drain("w", std::nullopt)));
  EXPECT_EQ(ok(store().worker_heartbeat("w", std::nullopt)), true);
  ok(store().set_worker_status("w", false));
  EXPECT_EQ(ok(store().worker_heartbeat("w", std::nullopt)), false);

  // Re-registration makes the worker active again and writes what it carries, a new process's host
  // and pid; the optional fields it leaves out keep the earlier registration's.
  WorkerRecord tagged = worker("w");
  tagged.tags = "gpu";
  tagged.resources = "{\"gpu\":1}";
  tagged.pid = 1;
  ok(store().register_worker(tagged));
  // Set to draining first, so that the "active" checked below can only come from the
  // re-registration.
  ok(store().set_worker_status("w", true));
  WorkerRecord again = worker("w");
  again.hostname = "new-host";
  again.pid = 2;
  ok(store().register_worker(again));
  const WorkerRecord row = listed("w");
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.hostname, "new-host");
  EXPECT_EQ(row.pid, 2);
  EXPECT_EQ(row.tags, "gpu");
  EXPECT_EQ(row.resources, "{\"gpu\":1}");
  EXPECT_EQ(registered(), 1u);
}

TEST_P(Workers, NamespacesOfListingAndDrain) {
  ok(store().register_worker(worker("plain")));
  ok(store().register_worker(worker("in-a", "a")));
  // Null selects the workers without a namespace, not all workers; the drain request below reads
  // it the same way.
  auto plain = ok(store().list_workers(std::nullopt));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].worker_id, "plain");
  EXPECT_EQ(plain[0].threads, 4);
  EXPECT_EQ(plain[0].status, "active");
  EXPECT_EQ(ok(store().list_workers("a")).at(0).worker_id, "in-a");
  EXPECT_FALSE(ok(store().request_worker_drain("in-a", std::nullopt)));
  ok(store().set_worker_status("in-a", true));  // any namespace
  EXPECT_EQ(listed("in-a", "a").status, "draining");
  ok(store().unregister_worker("in-a"));
  // A second unregister of the same worker is not an error.
  ok(store().unregister_worker("in-a"));
  EXPECT_EQ(registered(), 1u);
}

TEST_P(Workers, ReapRemovesOnlyWorkersStrictlyOlderThan30Seconds) {
  const std::int64_t now = 1000000;
  for (const char* id : {"stale", "edge", "fresh"}) ok(store().register_worker(worker(id, "any")));
  // The cutoff is 1000000 - 30000 = 970000. Stale, at 969999, falls below it; edge, exactly on it,
  // counts as live both in the listing and in the reap.
  beat_at("stale", now - 30001);
  beat_at("edge", now - 30000);
  beat_at("fresh", now);
  auto live = ok(store().list_live_workers(now - 30000));
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<std::string>{"edge", "fresh"}));
  EXPECT_EQ(ok(reap_stale_workers_at(store(), now)), std::vector<std::string>{"stale"});
  // A reaped worker is reported once, so the second pass finds nothing.
  EXPECT_TRUE(ok(reap_stale_workers_at(store(), now)).empty());
  EXPECT_EQ(registered(), 2u);
}

TARVOK_STORAGE_BACKENDS(PausedQueues, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);
TARVOK_STORAGE_BACKENDS(Workers, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

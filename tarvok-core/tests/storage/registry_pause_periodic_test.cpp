// The worker registry and paused queues through the Storage handle, on each SQL backend (periodic
// tasks: periodic_store_test). The reap at a chosen time reaches the backend's own entry point through one small
// per-backend function.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/postgres/coordination.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/sqlite/workers.hpp"
#include "support/backend_store.hpp"
#include "util/overloaded.hpp"

namespace tarvok::testing {
namespace {

Result<std::vector<std::string>> reap_stale_workers_at(const Storage& store, std::int64_t now) {
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<const SqliteStorage>& s) { return sqlite_reap_stale_workers_at(*s, now); },
          [&](const std::shared_ptr<const PostgresStorage>& s) { return pg_reap_stale_workers(*s, now); },
          [](const auto&) -> Result<std::vector<std::string>> {
            return std::unexpected(config_error("no SQL backend"));
          },
      },
      store.backend());
}

class PausedQueues : public BackendStoreTest {};

TEST_P(PausedQueues, PauseResumeAndListByNamespace) {
  ok(store().pause_queue("q1", std::nullopt));
  ok(store().pause_queue("q1", std::nullopt));
  ok(store().pause_queue("q1", "a"));
  ok(store().pause_queue("q2", "a"));
  EXPECT_EQ(count("SELECT count(*) FROM queue_state"), 3);
  EXPECT_EQ(ok(store().list_paused_queues(std::nullopt)), std::vector<std::string>{"q1"});
  auto in_a = ok(store().list_paused_queues("a"));
  std::sort(in_a.begin(), in_a.end());
  EXPECT_EQ(in_a, (std::vector<std::string>{"q1", "q2"}));
  ok(store().resume_queue("q1", "a"));
  ok(store().resume_queue("never-paused", "a"));
  EXPECT_EQ(ok(store().list_paused_queues("a")), std::vector<std::string>{"q2"});
  EXPECT_EQ(ok(store().list_paused_queues(std::nullopt)), std::vector<std::string>{"q1"});
}

class Workers : public BackendStoreTest {
 protected:
  WorkerRecord worker(std::string id, std::optional<std::string> ns = std::nullopt) {
    WorkerRecord w;
    w.worker_id = std::move(id);
    w.queues = "default";
    w.threads = 4;
    w.hostname = "h";
    w.namespace_ = std::move(ns);
    return w;
  }
  std::string field(const std::string& column, const std::string& id) {
    return strings("SELECT coalesce(" + column + ", 'NULL') FROM workers WHERE worker_id = '" + id + "'").at(0);
  }
};

TEST_P(Workers, RegisterHeartbeatAndDrain) {
  ok(store().register_worker(worker("w")));
  EXPECT_EQ(ok(store().worker_heartbeat("w", "ok")), false);
  EXPECT_EQ(field("resource_health", "w"), "ok");
  EXPECT_EQ(ok(store().worker_heartbeat("w", std::nullopt)), false);
  EXPECT_EQ(field("resource_health", "w"), "NULL");
  EXPECT_EQ(ok(store().worker_heartbeat("ghost", "ok")), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM workers"), 1);

  EXPECT_FALSE(ok(store().request_worker_drain("w", "ns")));
  EXPECT_TRUE(ok(store().request_worker_drain("w", std::nullopt)));
  EXPECT_EQ(ok(store().worker_heartbeat("w", std::nullopt)), true);
  ok(store().set_worker_status("w", false));
  EXPECT_EQ(ok(store().worker_heartbeat("w", std::nullopt)), false);

  // Re-registration resets the row whole, status included.
  ok(store().set_worker_status("w", true));
  WorkerRecord again = worker("w");
  again.hostname.reset();
  ok(store().register_worker(again));
  EXPECT_EQ(field("status", "w"), "active");
  EXPECT_EQ(field("hostname", "w"), "NULL");
  EXPECT_EQ(count("SELECT count(*) FROM workers"), 1);
}

TEST_P(Workers, NamespacesOfListingAndDrain) {
  ok(store().register_worker(worker("plain")));
  ok(store().register_worker(worker("in-a", "a")));
  auto listed = ok(store().list_workers(std::nullopt));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].worker_id, "plain");
  EXPECT_EQ(listed[0].threads, 4);
  EXPECT_EQ(listed[0].status, "active");
  EXPECT_EQ(ok(store().list_workers("a")).at(0).worker_id, "in-a");
  EXPECT_FALSE(ok(store().request_worker_drain("in-a", std::nullopt)));
  ok(store().set_worker_status("in-a", true));  // any namespace
  EXPECT_EQ(field("status", "in-a"), "draining");
  ok(store().unregister_worker("in-a"));
  ok(store().unregister_worker("in-a"));
  EXPECT_EQ(count("SELECT count(*) FROM workers"), 1);
}

TEST_P(Workers, ReapRemovesOnlyWorkersStrictlyOlderThan30Seconds) {
  const std::int64_t now = 1000000;
  for (const char* id : {"stale", "edge", "fresh"}) ok(store().register_worker(worker(id, "any")));
  exec("UPDATE workers SET last_heartbeat = " + std::to_string(now - 30001) + " WHERE worker_id = 'stale'");
  exec("UPDATE workers SET last_heartbeat = " + std::to_string(now - 30000) + " WHERE worker_id = 'edge'");
  exec("UPDATE workers SET last_heartbeat = " + std::to_string(now) + " WHERE worker_id = 'fresh'");
  auto live = ok(store().list_live_workers(now - 30000));
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<std::string>{"edge", "fresh"}));
  EXPECT_EQ(ok(reap_stale_workers_at(store(), now)), std::vector<std::string>{"stale"});
  EXPECT_TRUE(ok(reap_stale_workers_at(store(), now)).empty());
  EXPECT_EQ(count("SELECT count(*) FROM workers"), 2);
}

TARVOK_STORAGE_BACKENDS(PausedQueues, TestBackend::Sqlite, TestBackend::Postgres);
TARVOK_STORAGE_BACKENDS(Workers, TestBackend::Sqlite, TestBackend::Postgres);

}  // namespace
}  // namespace tarvok::testing

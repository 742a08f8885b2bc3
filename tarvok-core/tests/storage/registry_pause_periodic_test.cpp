// The worker registry, paused queues and periodic tasks through the Storage handle, on each SQL
// backend. The reap at a chosen time reaches the backend's own entry point through one small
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

class Periodic : public BackendStoreTest {
 protected:
  PeriodicEntry entry(std::string name = "p", std::optional<std::string> ns = std::nullopt) {
    PeriodicEntry e;
    e.name = std::move(name);
    e.task_name = "t";
    e.cron_expr = "* * * * *";
    e.args = Bytes{1};
    e.queue = "q";
    e.enabled = true;
    e.next_run = 1000;
    e.namespace_ = std::move(ns);
    return e;
  }
  std::int64_t next_run(const std::optional<std::string>& ns = std::nullopt) {
    return ok(store().list_periodic(ns)).at(0).next_run;
  }
};

TEST_P(Periodic, ReRegistrationReplacesNextRunOnlyWhenTheScheduleChanged) {
  struct Case {
    const char* what;
    std::string cron;
    std::optional<std::string> stored_zone;
    std::optional<std::string> zone;
    bool replaced;
  };
  const Case cases[] = {
      {"same schedule", "* * * * *", std::nullopt, std::nullopt, false},
      {"same schedule with a zone", "* * * * *", "Europe/Paris", "Europe/Paris", false},
      {"cron changed", "0 * * * *", std::nullopt, std::nullopt, true},
      {"zone added", "* * * * *", std::nullopt, "UTC", true},
      {"zone removed", "* * * * *", "UTC", std::nullopt, true},
      {"zone changed", "* * * * *", "UTC", "Asia/Tokyo", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM periodic_tasks");
    PeriodicEntry first = entry();
    first.timezone = c.stored_zone;
    ok(store().register_periodic(first));
    PeriodicEntry again = entry();
    again.cron_expr = c.cron;
    again.timezone = c.zone;
    again.next_run = 5000;
    ok(store().register_periodic(again));
    EXPECT_EQ(next_run(), c.replaced ? 5000 : 1000);
    EXPECT_EQ(count("SELECT count(*) FROM periodic_tasks"), 1);
  }
}

TEST_P(Periodic, ReRegistrationKeepsPauseAndClearsArgs) {
  ok(store().register_periodic(entry()));
  EXPECT_TRUE(ok(store().set_periodic_enabled("p", false, std::nullopt)));
  PeriodicEntry again = entry();
  again.args.reset();
  ok(store().register_periodic(again));
  auto listed = ok(store().list_periodic(std::nullopt)).at(0);
  EXPECT_FALSE(listed.enabled);
  EXPECT_EQ(listed.args, std::nullopt);
  EXPECT_EQ(listed.last_run, std::nullopt);

  PeriodicEntry with_kwargs = entry("k");
  with_kwargs.kwargs = Bytes{2};
  auto refused = store().register_periodic(with_kwargs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "config error: periodic task 'k': kwargs is reserved; fold keyword arguments into args");
  EXPECT_EQ(count("SELECT count(*) FROM periodic_tasks WHERE name = 'k'"), 0);
}

TEST_P(Periodic, NamespacesDueListingAndGuardedAdvance) {
  ok(store().register_periodic(entry("p")));
  ok(store().register_periodic(entry("p", "a")));
  PeriodicEntry later = entry("later", "a");
  later.next_run = 9000;
  ok(store().register_periodic(later));
  ok(store().register_periodic(entry("off")));
  EXPECT_TRUE(ok(store().set_periodic_enabled("off", false, std::nullopt)));
  EXPECT_FALSE(ok(store().set_periodic_enabled("missing", false, std::nullopt)));

  auto due = ok(store().list_due_periodic(1000, std::nullopt));
  std::vector<std::string> names;
  for (const auto& e : due) names.push_back(e.name + "/" + e.namespace_.value_or("-"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"p/-", "p/a"}));
  EXPECT_EQ(ok(store().list_due_periodic(1000, "a")).size(), 1u);

  // Of two schedulers that saw the task due, only one advances it.
  EXPECT_TRUE(ok(store().advance_periodic("p", 1000, 2000, 1000, std::nullopt)));
  EXPECT_FALSE(ok(store().advance_periodic("p", 1000, 2000, 1000, std::nullopt)));
  EXPECT_FALSE(ok(store().advance_periodic("missing", 1, 2, 1, std::nullopt)));
  auto plain = ok(store().list_periodic(std::nullopt));
  for (const auto& e : plain) {
    if (e.name == "p") {
      EXPECT_EQ(e.last_run, 1000);
      EXPECT_EQ(e.next_run, 2000);
    }
  }
  EXPECT_EQ(next_run("a"), 1000);  // the namesake in namespace a is its own task

  EXPECT_TRUE(ok(store().delete_periodic("p", std::nullopt)));
  EXPECT_FALSE(ok(store().delete_periodic("p", std::nullopt)));
  EXPECT_EQ(ok(store().list_periodic("a")).size(), 2u);
}

TARVOK_STORAGE_BACKENDS(PausedQueues, TestBackend::Sqlite, TestBackend::Postgres);
TARVOK_STORAGE_BACKENDS(Workers, TestBackend::Sqlite, TestBackend::Postgres);
TARVOK_STORAGE_BACKENDS(Periodic, TestBackend::Sqlite, TestBackend::Postgres);

}  // namespace
}  // namespace tarvok::testing

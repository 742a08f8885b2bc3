#include <gtest/gtest.h>

#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sqlite/admin.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/side_fixture.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/sqlite/workers.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class SqliteAdmin : public SqliteStoreTest {
 protected:
  std::string archived_status_error(const std::string& id) {
    auto rows = strings(
        "SELECT status || ' ' || coalesce(error, '-') || ' ' || (completed_at IS NOT NULL) FROM "
        "archived_jobs WHERE id = '" +
        id + "'");
    return rows.empty() ? "not archived" : rows[0];
  }
  std::int64_t live(const std::string& id) { return count("SELECT count(*) FROM jobs WHERE id = '" + id + "'"); }
};

TEST_F(SqliteAdmin, CancelArchivesThePendingJobAndClosesItsPendingDependents) {
  const std::string a = enqueue(request());
  const std::string b = enqueue(request("q", {a}));
  const std::string c = enqueue(request("q", {b}));
  const std::string running = enqueue(request("q", {a}));
  set("status = 1", running);
  const std::string behind_running = enqueue(request("q", {running}));
  exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('" + a + "', 'w', 1)");

  auto [cancelled, closed] = ok(sqlite_cancel_job(storage(), a, std::nullopt));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(closed.size(), 3u);
  EXPECT_EQ(archived_status_error(a), "5 - 1");
  EXPECT_EQ(live(a) + count("SELECT count(*) FROM execution_claims"), 0);
  for (const std::string& id : {b, c, behind_running}) {
    EXPECT_EQ(archived_status_error(id), "5 dependency cancelled: " + a + " 1") << id;
  }
  EXPECT_EQ(live(running), 1);  // a running dependent is not touched
}

TEST_F(SqliteAdmin, AFailingCascadeUndoesTheCancel) {
  const std::string a = enqueue(request());
  const std::string b = enqueue(request("q", {a}));
  // B's id is already archived, so closing B fails inside the cancel's transaction.
  run_all(storage(), {sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job(b, JobStatus::Complete, 1))});
  auto failed = sqlite_cancel_job(storage(), a, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<core_error::Storage>());
  EXPECT_EQ(live(a) + live(b), 2);
  EXPECT_EQ(archived_status_error(a), "not archived");
}

TEST_F(SqliteAdmin, CancelRefusals) {
  const std::string running = enqueue(request());
  set("status = 1", running);
  EnqueueRequest other = request();
  other.namespace_ = "other";
  const std::string foreign = enqueue(other);
  const std::string plain = enqueue(request());
  EXPECT_FALSE(ok(sqlite_cancel_job(storage(), running, std::nullopt)).first);
  EXPECT_FALSE(ok(sqlite_cancel_job(storage(), foreign, "mine")).first);
  EXPECT_FALSE(ok(sqlite_cancel_job(storage(), plain, "mine")).first);  // a job without a namespace never matches one
  EXPECT_FALSE(ok(sqlite_cancel_job(storage(), "no-such-job", std::nullopt)).first);
  EXPECT_TRUE(ok(sqlite_cancel_job(storage(), foreign, "other")).first);
  EXPECT_FALSE(ok(sqlite_cancel_job(storage(), foreign, "other")).first);  // already archived
  EXPECT_EQ(live(running) + live(plain), 2);
}

TEST_F(SqliteAdmin, CancelRequests) {
  const std::string pending = enqueue(request());
  const std::string running = enqueue(request());
  set("status = 1", running);
  EXPECT_FALSE(ok(sqlite_request_cancel(storage(), pending, std::nullopt)));
  EXPECT_FALSE(ok(sqlite_request_cancel(storage(), running, "ns")));
  EXPECT_FALSE(ok(sqlite_is_cancel_requested(storage(), running, std::nullopt)));
  EXPECT_TRUE(ok(sqlite_request_cancel(storage(), running, std::nullopt)));
  EXPECT_TRUE(ok(sqlite_is_cancel_requested(storage(), running, std::nullopt)));
  EXPECT_FALSE(ok(sqlite_is_cancel_requested(storage(), running, "ns")));
  EXPECT_FALSE(ok(sqlite_is_cancel_requested(storage(), "no-such-job", std::nullopt)));
}

TEST_F(SqliteAdmin, PauseResumeAndListByNamespace) {
  ok(sqlite_pause_queue(storage(), "q1", std::nullopt));
  ok(sqlite_pause_queue(storage(), "q1", std::nullopt));
  ok(sqlite_pause_queue(storage(), "q1", "a"));
  ok(sqlite_pause_queue(storage(), "q2", "a"));
  EXPECT_EQ(count("SELECT count(*) FROM queue_state"), 3);
  EXPECT_EQ(ok(sqlite_list_paused_queues(storage(), std::nullopt)), std::vector<std::string>{"q1"});
  auto in_a = ok(sqlite_list_paused_queues(storage(), "a"));
  std::sort(in_a.begin(), in_a.end());
  EXPECT_EQ(in_a, (std::vector<std::string>{"q1", "q2"}));
  ok(sqlite_resume_queue(storage(), "q1", "a"));
  ok(sqlite_resume_queue(storage(), "never-paused", "a"));
  EXPECT_EQ(ok(sqlite_list_paused_queues(storage(), "a")), std::vector<std::string>{"q2"});
  EXPECT_EQ(ok(sqlite_list_paused_queues(storage(), std::nullopt)), std::vector<std::string>{"q1"});
}

TEST_F(SqliteAdmin, ReplayHistoryNewestFirst) {
  ok(sqlite_record_replay(storage(), "orig", "r1", Bytes{1}, std::nullopt, std::nullopt, std::nullopt));
  ok(sqlite_record_replay(storage(), "orig", "r2", std::nullopt, Bytes{2}, "was", "now"));
  exec("UPDATE replay_history SET replayed_at = 1 WHERE replay_job_id = 'r1'");
  auto history = ok(sqlite_get_replay_history(storage(), "orig"));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].replay_job_id, "r2");
  EXPECT_EQ(history[0].replay_result, Bytes{2});
  EXPECT_EQ(history[0].original_error, "was");
  EXPECT_EQ(history[1].original_result, Bytes{1});
  EXPECT_EQ(history[1].replay_error, std::nullopt);
  EXPECT_TRUE(ok(sqlite_get_replay_history(storage(), "other")).empty());
}

TEST_F(SqliteAdmin, Progress) {
  const std::string id = enqueue(request());
  ok(sqlite_update_progress(storage(), id, 100, std::nullopt));
  EXPECT_EQ(count("SELECT progress FROM jobs WHERE id = '" + id + "'"), 100);
  for (int bad : {101, -1}) {
    auto refused = sqlite_update_progress(storage(), id, bad, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "progress must be between 0 and 100");
  }
  auto foreign = sqlite_update_progress(storage(), id, 5, "ns");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "job not found: " + id);
  archive_as(id, 2);
  EXPECT_TRUE(sqlite_update_progress(storage(), id, 100, std::nullopt).error().is<core_error::JobNotFound>());
}

class SqliteWorkers : public SqliteStoreTest {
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

TEST_F(SqliteWorkers, RegisterHeartbeatAndDrain) {
  ok(sqlite_register_worker(storage(), worker("w")));
  EXPECT_EQ(ok(sqlite_worker_heartbeat(storage(), "w", "ok")), false);
  EXPECT_EQ(field("resource_health", "w"), "ok");
  EXPECT_EQ(ok(sqlite_worker_heartbeat(storage(), "w", std::nullopt)), false);
  EXPECT_EQ(field("resource_health", "w"), "NULL");
  EXPECT_EQ(ok(sqlite_worker_heartbeat(storage(), "ghost", "ok")), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM workers"), 1);

  EXPECT_FALSE(ok(sqlite_request_worker_drain(storage(), "w", "ns")));
  EXPECT_TRUE(ok(sqlite_request_worker_drain(storage(), "w", std::nullopt)));
  EXPECT_EQ(ok(sqlite_worker_heartbeat(storage(), "w", std::nullopt)), true);
  ok(sqlite_set_worker_status(storage(), "w", false));
  EXPECT_EQ(ok(sqlite_worker_heartbeat(storage(), "w", std::nullopt)), false);

  // Re-registration resets the row whole, status included.
  ok(sqlite_set_worker_status(storage(), "w", true));
  WorkerRecord again = worker("w");
  again.hostname.reset();
  ok(sqlite_register_worker(storage(), again));
  EXPECT_EQ(field("status", "w"), "active");
  EXPECT_EQ(field("hostname", "w"), "NULL");
  EXPECT_EQ(count("SELECT count(*) FROM workers"), 1);
}

TEST_F(SqliteWorkers, NamespacesOfListingAndDrain) {
  ok(sqlite_register_worker(storage(), worker("plain")));
  ok(sqlite_register_worker(storage(), worker("in-a", "a")));
  auto listed = ok(sqlite_list_workers(storage(), std::nullopt));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].worker_id, "plain");
  EXPECT_EQ(listed[0].threads, 4);
  EXPECT_EQ(listed[0].status, "active");
  EXPECT_EQ(ok(sqlite_list_workers(storage(), "a")).at(0).worker_id, "in-a");
  EXPECT_FALSE(ok(sqlite_request_worker_drain(storage(), "in-a", std::nullopt)));
  ok(sqlite_set_worker_status(storage(), "in-a", true));  // any namespace
  EXPECT_EQ(field("status", "in-a"), "draining");
  ok(sqlite_unregister_worker(storage(), "in-a"));
  ok(sqlite_unregister_worker(storage(), "in-a"));
  EXPECT_EQ(count("SELECT count(*) FROM workers"), 1);
}

TEST_F(SqliteWorkers, ReapRemovesOnlyWorkersStrictlyOlderThan30Seconds) {
  const std::int64_t now = 1000000;
  for (const char* id : {"stale", "edge", "fresh"}) ok(sqlite_register_worker(storage(), worker(id, "any")));
  exec("UPDATE workers SET last_heartbeat = " + std::to_string(now - 30001) + " WHERE worker_id = 'stale'");
  exec("UPDATE workers SET last_heartbeat = " + std::to_string(now - 30000) + " WHERE worker_id = 'edge'");
  exec("UPDATE workers SET last_heartbeat = " + std::to_string(now) + " WHERE worker_id = 'fresh'");
  auto live = ok(sqlite_list_live_workers(storage(), now - 30000));
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<std::string>{"edge", "fresh"}));
  EXPECT_EQ(ok(sqlite_reap_stale_workers_at(storage(), now)), std::vector<std::string>{"stale"});
  EXPECT_TRUE(ok(sqlite_reap_stale_workers_at(storage(), now)).empty());
  EXPECT_EQ(count("SELECT count(*) FROM workers"), 2);
}

}  // namespace
}  // namespace tarvok::testing

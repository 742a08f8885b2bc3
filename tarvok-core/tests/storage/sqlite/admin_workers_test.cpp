/*
 * Runs job control against a real SQLite store: cancelling jobs, asking running ones to stop, and
 * recording progress. Jobs are enqueued through the fixture, put into other states by direct SQL
 * where a case needs it, and then acted on through SqliteSide. The outcome is read back from the
 * live and archive tables. Cancelling moves a pending job and its pending dependents to the
 * archive in one transaction, while a cancel request only marks a running job.
 */
#include <gtest/gtest.h>

#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql_common/job_control.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/side_fixture.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class SqliteAdmin : public SqliteStoreTest {
 protected:
  // Joins status, error and whether completed_at is set: "5 - 1" means status 5, no error,
  // completion time present. The id is pasted into the SQL, so it must hold no quote.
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
  // Depends on a only through the running job, yet it is closed as well: the walk over dependents
  // passes through a running job without closing it.
  const std::string behind_running = enqueue(request("q", {running}));
  // Gives a an execution claim, so that the check below also proves the cancel removes claims.
  exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('" + a + "', 'w', 1)");

  const CancelledJobs closed = ok(job_control::cancel_job(SqliteSide{storage()}, a, std::nullopt));
  EXPECT_EQ(closed.cancelled.size(), 1u);
  EXPECT_EQ(closed.dependents.size(), 3u);
  EXPECT_EQ(archived_status_error(a), "5 - 1");
  // Neither count can be negative, so a sum of 0 means both are 0.
  EXPECT_EQ(live(a) + count("SELECT count(*) FROM execution_claims"), 0);
  for (const std::string& id : {b, c, behind_running}) {
    // The error names a, the job that was cancelled, even for c, whose direct dependency is b.
    EXPECT_EQ(archived_status_error(id), "5 dependency cancelled: " + a + " 1") << id;
  }
  EXPECT_EQ(live(running), 1);  // a running dependent is not touched
}

TEST_F(SqliteAdmin, AFailingCascadeUndoesTheCancel) {
  const std::string a = enqueue(request());
  const std::string b = enqueue(request("q", {a}));
  // B's id is already archived, so closing B fails inside the cancel's transaction.
  run_all(storage(), {sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job(b, JobStatus::Complete, 1))});
  auto failed = job_control::cancel_job(SqliteSide{storage()}, a, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<core_error::Storage>());
  // Each id counts 0 or 1, so 2 means both jobs are live again after the rollback.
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
  // A refusal is a successful result with an empty list, not an error, so ok() passes and
  // emptiness decides.
  auto cancels = [&](const std::string& id, const std::optional<std::string>& ns) {
    return !ok(job_control::cancel_job(SqliteSide{storage()}, id, ns)).cancelled.empty();
  };
  EXPECT_FALSE(cancels(running, std::nullopt));
  EXPECT_FALSE(cancels(foreign, "mine"));
  EXPECT_FALSE(cancels(plain, "mine"));  // a job without a namespace never matches one
  EXPECT_FALSE(cancels("no-such-job", std::nullopt));
  EXPECT_TRUE(cancels(foreign, "other"));
  EXPECT_FALSE(cancels(foreign, "other"));  // already archived
  EXPECT_EQ(live(running) + live(plain), 2);
}

TEST_F(SqliteAdmin, CancelRequests) {
  const std::string pending = enqueue(request());
  const std::string running = enqueue(request());
  set("status = 1", running);
  EXPECT_FALSE(ok(job_control::request_cancel(SqliteSide{storage()}, pending, std::nullopt)));
  EXPECT_FALSE(ok(job_control::request_cancel(SqliteSide{storage()}, running, "ns")));
  // Neither refused request left a mark: the first was for a pending job, the second named a
  // namespace the running job does not have.
  EXPECT_FALSE(ok(job_control::is_cancel_requested(SqliteSide{storage()}, running, std::nullopt)));
  EXPECT_TRUE(ok(job_control::request_cancel(SqliteSide{storage()}, running, std::nullopt)));
  EXPECT_TRUE(ok(job_control::is_cancel_requested(SqliteSide{storage()}, running, std::nullopt)));
  EXPECT_FALSE(ok(job_control::is_cancel_requested(SqliteSide{storage()}, running, "ns")));
  // An unknown id answers false instead of failing.
  EXPECT_FALSE(ok(job_control::is_cancel_requested(SqliteSide{storage()}, "no-such-job", std::nullopt)));
}

TEST_F(SqliteAdmin, Progress) {
  const std::string id = enqueue(request());
  ok(job_control::update_progress(SqliteSide{storage()}, id, 100, std::nullopt));
  EXPECT_EQ(count("SELECT progress FROM jobs WHERE id = '" + id + "'"), 100);
  // The first values outside the range on either side; 100 itself was accepted above.
  for (int bad : {101, -1}) {
    auto refused = job_control::update_progress(SqliteSide{storage()}, id, bad, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "progress must be between 0 and 100");
  }
  // A job outside the given namespace is reported just like one that does not exist.
  auto foreign = job_control::update_progress(SqliteSide{storage()}, id, 5, "ns");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "job not found: " + id);
  // Once archived, the job no longer takes progress, even with a value in range.
  archive_as(id, 2);
  EXPECT_TRUE(
      job_control::update_progress(SqliteSide{storage()}, id, 100, std::nullopt).error().is<core_error::JobNotFound>());
}

}  // namespace
}  // namespace tarvok::testing

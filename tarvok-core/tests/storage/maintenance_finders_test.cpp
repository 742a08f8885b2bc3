// The timed-out finder and the expiry sweep of the maintenance tick, through the storage handle, on every backend that
// has it. Each backend's direct write of the attempt's clock and settle deadline is one function.
#include <gtest/gtest.h>

#include "storage/redis/backend.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Checks which running jobs the reaper reports and how pending jobs are expired in bulk. Tests use
// small fixed times in place of the real clock: a job is claimed normally, then its start,
// time-out or settle deadline is written straight into the backend, and the finders are called
// with a chosen time. SQL backends are changed by statements and Redis by writing keys, so these
// helpers depend on each backend's storage layout.
class MaintenanceFinders : public BackendStoreTest {
 protected:
  // A Running job started at 1000 with a time-out of 500, in the namespace when given; its id.
  std::string running_job(const std::optional<std::string>& ns = std::nullopt) {
    EnqueueRequest r = request("q");
    r.namespace_ = ns;
    const std::string id = enqueue(r);
    auto claimed = store().claim_batch({"q"}, now_ms(), ns, 1, {});
    EXPECT_TRUE(claimed && claimed->jobs.size() == 1);
    if (is_sql()) {
      set("started_at = 1000, timeout_ms = 500", id);
    } else {
      RedisConnection conn = *checkout_redis_connection(redis());
      Job job = **redis_load_job_doc(redis(), conn, id);
      job.started_at = 1000;
      // The SET below replaces the whole stored document, so the job is loaded, changed and
      // written back in full. Writing only the two changed fields would lose the rest.
      job.timeout_ms = 500;
      EXPECT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(redis(), {"job", id}), encode_job_json(job)}));
    }
    return id;
  }

  // Gives the job's claim a settle deadline.
  void settle_deadline(const std::string& id, std::int64_t deadline) {
    if (is_sql()) {
      exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch, settle_deadline_ms) VALUES ('" + id +
           "', 'w', 1, 1, " + std::to_string(deadline) + ")");
    } else {
      RedisConnection conn = *checkout_redis_connection(redis());
      EXPECT_TRUE(
          conn.run_command(RedisCommand{"SET", redis_key(redis(), {"claim_settle", id}), std::to_string(deadline)}));
    }
  }

 private:
  const RedisBackend& redis() {
    // Opened on first use, so SQL runs never connect to Redis. It uses the fixture's prefix so
    // that the keys written here are the ones the store reads.
    if (!redis_) redis_ = *open_redis_backend(redis_test_url(), redis_prefix());
    return *redis_;
  }
  std::optional<RedisBackend> redis_;
};

TEST_P(MaintenanceFinders, ReapFindsRunsPastTheirDeadline) {
  const std::string id = running_job();  // started 1000, time-out 500
  const auto reaped_at = [&](std::int64_t now, const std::optional<std::string>& ns = std::nullopt) {
    auto reaped = store().reap_stale_claims(now, ns);
    EXPECT_TRUE(reaped) << reaped.error().display();
    return reaped.value_or(std::vector<std::pair<Job, bool>>{});
  };
  // The deadline is 1000 + 500 = 1500 and the comparison is strict: 1500 finds nothing, 1501 finds
  // the job.
  EXPECT_TRUE(reaped_at(1500).empty());  // the deadline itself has not passed
  auto reaped = reaped_at(1501);
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].first.id, id);
  EXPECT_TRUE(reaped[0].first.payload.empty());
  EXPECT_FALSE(reaped[0].second);
  EXPECT_TRUE(reaped_at(1501, std::string("a")).empty());

  settle_deadline(id, 2000);
  // The settle deadline takes the place of the time-out: 1999 is well past 1500, yet the job is
  // not reported.
  EXPECT_TRUE(reaped_at(1999).empty());  // its target still has time
  // Unlike the time-out, the settle deadline is inclusive, so 2000 already reports the job. The
  // flag in the pair is now true and tells this case from a plain time-out.
  reaped = reaped_at(2000);
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_TRUE(reaped[0].second);
}

TEST_P(MaintenanceFinders, ExpiryWorksInPassesOf500) {
  std::vector<EnqueueRequest> batch;
  for (int i = 0; i < 1234; ++i) {
    batch.push_back(request());
    batch.back().expires_at = 10;
  }
  auto expiring = store().enqueue_batch(std::move(batch));
  ASSERT_TRUE(expiring) << expiring.error().display();
  EnqueueRequest later = request();
  // Equal to the time given to the sweep, which must leave it alone: a job expires only once the
  // time is past expires_at.
  later.expires_at = 20;
  const std::string keeps = enqueue(later);
  const std::string first_expired = expiring->front().id;
  const std::string waiting = enqueue(request("q", {first_expired}));
  std::vector<std::size_t> passes;
  auto total = store().expire_pending_jobs(20, [&](std::vector<Job> jobs) {
    passes.push_back(jobs.size());
    EXPECT_EQ(jobs.front().error, "expired");
  });
  ASSERT_TRUE(total) << total.error().display();
  // The dependent cancelled along with its expired parent is not counted, neither here nor in the
  // passes.
  EXPECT_EQ(*total, 1234);
  // 1234 jobs make two full passes of 500 and a last one of 234, with one callback for each.
  EXPECT_EQ(passes, (std::vector<std::size_t>{500, 500, 234}));
  const auto status_of = [&](const std::string& id) {
    auto job = store().get_job(id, std::nullopt);
    EXPECT_TRUE(job && *job) << id;
    // The fallback pair matches no expected value, so a failed read shows up as a mismatch and not
    // as a crash.
    return job && *job ? std::pair((*job)->status, (*job)->error.value_or(""))
                       : std::pair(JobStatus::Pending, std::string("?"));
  };
  EXPECT_EQ(status_of(keeps), std::pair(JobStatus::Pending, std::string()));
  // This job has no expiry of its own. It is cancelled because its dependency was, and the error
  // names that dependency.
  EXPECT_EQ(status_of(waiting), std::pair(JobStatus::Cancelled, "dependency cancelled: " + first_expired));
  // One millisecond later the job expiring at 20 is past its time and is the only one left to
  // close.
  EXPECT_EQ(store().expire_pending_jobs(21), 1);
}

TARVOK_STORAGE_BACKENDS(MaintenanceFinders, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

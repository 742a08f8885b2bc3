// Revoke and purge-queue through the storage handle, on every backend that has them.
#include <gtest/gtest.h>

#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"

namespace tarvok::testing {
namespace {

// Each test enqueues jobs through the fixture, cancels them in bulk by task name or by queue, then
// reads back the returned count and the stored jobs. A swept job ends with status code 5 and its
// reason as the error text, which status_error joins into one string to compare.
class AdminSweeps : public BackendStoreTest {
 protected:
  // "<status code> <error>" of a job, live or archived.
  std::string status_error(const std::string& id) {
    auto job = store().get_job(id, std::nullopt);
    EXPECT_TRUE(job && *job) << id;
    // EXPECT_TRUE only records the failure and carries on, so this return keeps the next line from
    // dereferencing an absent job.
    if (!job || !*job) return "missing";
    return std::to_string(job_status_code((*job)->status)) + " " + (*job)->error.value_or("");
  }
};

TEST_P(AdminSweeps, RevokeAndPurgeWorkInBatchesOf500) {
  // 1200 needs two full batches and a rest of 200; 500 fills one batch exactly. Both rounds share
  // one store, so n is part of the queue and task names.
  for (const int n : {1200, 500}) {
    SCOPED_TRACE(n);
    const std::string queue = "rq" + std::to_string(n);
    const std::string task = "doomed" + std::to_string(n);
    for (int i = 0; i < n; ++i) {
      EnqueueRequest r = request(queue);
      r.task_name = task;
      r.payload = {};
      enqueue(r);
    }
    const std::string other = enqueue(request("other" + std::to_string(n)));
    EXPECT_EQ(store().revoke_task(task), static_cast<std::uint64_t>(n));
    auto stats = store().stats_by_queue(queue, std::nullopt);
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(stats->cancelled, n);
    EXPECT_EQ(stats->pending, 0);
    EXPECT_EQ(store().purge_queue("other" + std::to_string(n)), 1u);
    EXPECT_EQ(status_error(other), "5 purged");
  }
}

TEST_P(AdminSweeps, RevokeClosesDependentsOfTheRevokedJobs) {
  EnqueueRequest doomed = request();
  doomed.task_name = "doomed";
  const std::string a = enqueue(doomed);
  // b depends on a but is not of the revoked task, so the count stays 1 although two jobs close.
  const std::string b = enqueue(request("q", {a}));
  EXPECT_EQ(store().revoke_task("doomed"), 1u);
  EXPECT_EQ(status_error(a), "5 revoked");
  EXPECT_EQ(status_error(b), "5 dependency cancelled: " + a);
}

TARVOK_STORAGE_BACKENDS(AdminSweeps, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

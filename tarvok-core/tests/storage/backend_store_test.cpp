// The shared backend fixture itself: every backend opens fresh, empty and migrated, reopens onto the
// same data, and the SQL backends' direct reads see what the handle wrote.
#include "support/backend_store.hpp"

#include "storage/sqlite/store_fixture.hpp"

namespace tarvok::testing {
namespace {

class BackendStore : public BackendStoreTest {};

TEST_P(BackendStore, OpensEmptyAndReopensOntoTheSameJobs) {
  auto stats = store().stats(std::nullopt);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->pending, 0);

  const std::string id = enqueue(request());
  Storage other = reopen();
  auto job = other.get_job(id, std::nullopt);
  ASSERT_TRUE(job) << job.error().display();
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->queue, "q");
  if (is_sql()) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = '" + id + "'"), 1);
    set("priority = 7", id);
    EXPECT_EQ(strings("SELECT priority FROM jobs"), std::vector<std::string>{"7"});
  }
}

TEST_P(BackendStore, EnqueueStoresTheJobUnderAnEngineChosenId) {
  EnqueueRequest r = request();
  r.job_id = "0190aaaa-0000-7000-8000-00000000c0de";
  auto job = store().enqueue(std::move(r));
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->id, "0190aaaa-0000-7000-8000-00000000c0de");
  auto read = store().get_job("0190aaaa-0000-7000-8000-00000000c0de", std::nullopt);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->task_name, job->task_name);
}

TARVOK_STORAGE_BACKENDS(BackendStore, TestBackend::Sqlite, TestBackend::Postgres);

}  // namespace
}  // namespace tarvok::testing

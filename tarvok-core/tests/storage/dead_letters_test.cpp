// A dead letter seeded straight into the SQL backends' dead_letter table with every column chosen,
// retried through the Storage handle: the new job takes each of them, and the topic and subscription
// of its notes land in the job's own columns. Everything else of the dead-letter queue runs on every
// backend in dead_letter_queue_test.
#include <gtest/gtest.h>

#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "support/sql_rows.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class DeadLetters : public BackendStoreTest {
 protected:
  // One entry "d-00000" with the given metadata columns and counts.
  void store_entry(const std::optional<std::string>& metadata, const std::optional<std::string>& job_metadata,
                   std::int64_t dlq_retry_count, const std::optional<std::string>& origin,
                   const std::optional<std::string>& ns = std::nullopt) {
    store_dead_letters(store(), "d", 1, 100, ns);
    auto quoted = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
    exec("UPDATE dead_letter SET metadata = " + quoted(metadata) + ", job_metadata = " + quoted(job_metadata) +
         ", dlq_retry_count = " + std::to_string(dlq_retry_count) + ", origin_job_id = " + quoted(origin) +
         ", notes = '{\"topic\":\"tp\",\"subscription\":\"sb\"}', enqueued_by = 'me', priority = 7, "
         "max_retries = 3, timeout_ms = 1234, result_ttl_ms = 99");
  }
};

TEST_P(DeadLetters, RetryMakesAFreshPendingJobFromTheEntry) {
  store_entry(std::nullopt, std::nullopt, 0, std::nullopt, "ns");
  const std::int64_t before = now_ms();
  auto foreign = store().retry_dead("d-00000", "other");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "job not found: d-00000");
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter"), 1);

  const std::string id = ok(store().retry_dead("d-00000", "ns"));
  auto job = ok(store().get_job(id, std::nullopt));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, JobStatus::Pending);
  EXPECT_GE(job->scheduled_at, before);
  EXPECT_EQ(job->retry_count, 0);
  EXPECT_FALSE(job->has_deps);
  EXPECT_EQ(job->unique_key, std::nullopt);
  EXPECT_EQ(job->payload, (Bytes{9, 9}));
  EXPECT_EQ(job->priority, 7);
  EXPECT_EQ(job->max_retries, 3);
  EXPECT_EQ(job->timeout_ms, 1234);
  EXPECT_EQ(job->result_ttl_ms, 99);
  EXPECT_EQ(job->namespace_, "ns");
  EXPECT_EQ(job->enqueued_by, "me");
  EXPECT_EQ(strings("SELECT topic || '/' || subscription_name FROM jobs"), std::vector<std::string>{"tp/sb"});

  auto again = store().retry_dead("d-00000", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "job not found: d-00000");
}

TARVOK_STORAGE_BACKENDS(DeadLetters, TestBackend::Sqlite, TestBackend::Postgres);

}  // namespace
}  // namespace tarvok::testing

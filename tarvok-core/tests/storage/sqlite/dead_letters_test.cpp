#include <gtest/gtest.h>

#include "storage/sqlite/dead_letters.hpp"
#include "storage/sqlite/job_reads.hpp"
#include "storage/sqlite/side_fixture.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class SqliteDeadLetters : public SqliteStoreTest {
 protected:
  // One entry "d" with the given metadata columns and counts.
  void store(const std::optional<std::string>& metadata, const std::optional<std::string>& job_metadata,
             std::int32_t dlq_retry_count, const std::optional<std::string>& origin,
             const std::optional<std::string>& ns = std::nullopt) {
    store_dead_letters(storage(), "d", 1, 100, ns);
    auto quoted = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
    exec("UPDATE dead_letter SET metadata = " + quoted(metadata) + ", job_metadata = " + quoted(job_metadata) +
         ", dlq_retry_count = " + std::to_string(dlq_retry_count) + ", origin_job_id = " + quoted(origin) +
         ", notes = '{\"topic\":\"tp\",\"subscription\":\"sb\"}', enqueued_by = 'me', priority = 7, "
         "max_retries = 3, timeout_ms = 1234, result_ttl_ms = 99");
  }
};

TEST_F(SqliteDeadLetters, RetryMetadata) {
  struct Case {
    const char* what;
    std::optional<std::string> metadata;
    std::optional<std::string> job_metadata;
    std::int32_t count;
    std::optional<std::string> origin;
    std::string expected;
  };
  const Case cases[] = {
      {"job_metadata wins, members in key order", R"({"m":1})", R"({"a":1})", 2, std::nullopt,
       R"({"__dlq_retry_count":3,"__origin_job_id":"d-job-00000","a":1})"},
      {"an origin in the metadata is kept", R"({"__origin_job_id":"x"})", std::nullopt, 0, std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"x"})"},
      {"the origin column wins over the metadata", R"({"__origin_job_id":"x"})", std::nullopt, 0, "y",
       R"({"__dlq_retry_count":1,"__origin_job_id":"y"})"},
      {"an array is no object", "[1,2]", std::nullopt, 0, std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"d-job-00000"})"},
      {"not JSON", "not json", std::nullopt, 0, std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"d-job-00000"})"},
      {"the count saturates", std::nullopt, std::nullopt, 2147483647, std::nullopt,
       R"({"__dlq_retry_count":2147483647,"__origin_job_id":"d-job-00000"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM dead_letter");
    store(c.metadata, c.job_metadata, c.count, c.origin);
    const std::string id = ok(sqlite_retry_dead(storage(), "d-00000", std::nullopt));
    EXPECT_EQ(strings("SELECT metadata FROM jobs WHERE id = '" + id + "'"), std::vector<std::string>{c.expected});
    EXPECT_EQ(count("SELECT count(*) FROM dead_letter"), 0);
  }
}

TEST_F(SqliteDeadLetters, RetryMakesAFreshPendingJobFromTheEntry) {
  store(std::nullopt, std::nullopt, 0, std::nullopt, "ns");
  const std::int64_t before = now_ms();
  auto foreign = sqlite_retry_dead(storage(), "d-00000", "other");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "job not found: d-00000");
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter"), 1);

  const std::string id = ok(sqlite_retry_dead(storage(), "d-00000", "ns"));
  auto job = ok(sqlite_get_job(storage(), id, std::nullopt));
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

  auto again = sqlite_retry_dead(storage(), "d-00000", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "job not found: d-00000");
}

TEST(DeadLetterRetryCount, ReadFromMetadataOnlyWhenItFitsACount) {
  struct Case {
    std::optional<std::string> metadata;
    std::int32_t count;
  };
  const Case cases[] = {
      {R"({"__dlq_retry_count":4})", 4},          {R"({"__dlq_retry_count":2147483647})", 2147483647},
      {R"({"__dlq_retry_count":2147483648})", 0}, {R"({"__dlq_retry_count":-1})", 0},
      {R"({"__dlq_retry_count":"4"})", 0},        {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata.value_or("absent"));
    EXPECT_EQ(dlq_retry_count_from_metadata(c.metadata), c.count);
  }
}

}  // namespace
}  // namespace tarvok::testing

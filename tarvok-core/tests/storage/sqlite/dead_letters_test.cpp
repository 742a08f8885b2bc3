/*
 * Checks how jobs refused for lack of room are recorded as dead letters, and how a retry count is
 * read from dead-letter metadata. The first test passes jobs that were never stored as live rows
 * and reads back the dead-letter and archive tables. The second needs no database and feeds
 * metadata strings straight to the parser.
 */
#include <gtest/gtest.h>

#include "storage/sql_common/settlement.hpp"
#include "storage/sqlite/side_fixture.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/store_fixture.hpp"

namespace tarvok::testing {
namespace {

class SqliteDeadLetters : public SqliteStoreTest {};

TEST_F(SqliteDeadLetters, ShedJobsLeaveADeadLetterAndAnArchivedRowOnly) {
  std::vector<Job> jobs;
  for (const char* id : {"s1", "s2"}) {
    Job job = archived_job(id, JobStatus::Dead, 0);
    job.completed_at.reset();
    job.error = "quota: namespace full";
    job.metadata = R"({"own":true})";
    // The jobs carry unique keys so that the check on the archived rows can show the keys are
    // dropped there.
    job.unique_key = std::string("u-") + id;
    jobs.push_back(job);
  }
  ok(settlement::record_shed_jobs(SqliteSide{storage()}, jobs, R"({"shed":"quota"})"));
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  // The metadata argument and the job's own metadata land in separate columns, so neither
  // overwrites the other.
  EXPECT_EQ(strings("SELECT original_job_id || ' ' || shed || ' ' || metadata || ' ' || job_metadata || ' ' || error "
                    "FROM dead_letter ORDER BY original_job_id"),
            (std::vector<std::string>{R"(s1 1 {"shed":"quota"} {"own":true} quota: namespace full)",
                                      R"(s2 1 {"shed":"quota"} {"own":true} quota: namespace full)"}));
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs WHERE status = 4 AND unique_key IS NULL"), 2);
  // "s4" is valid and comes first, while "s3" lacks the error that serves as its reason. The count
  // staying at 2 shows that one bad job keeps the whole list from being written.
  jobs[1].id = "s3";
  jobs[1].error.reset();
  jobs[0].id = "s4";
  auto refused = settlement::record_shed_jobs(SqliteSide{storage()}, jobs, R"({"shed":"quota"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "shed job s3 carries no dead-letter reason");
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter"), 2);
}

TEST(DeadLetterRetryCount, ReadFromMetadataOnlyWhenItFitsACount) {
  struct Case {
    std::optional<std::string> metadata;
    std::int32_t count;
  };
  // The count must be a JSON number from 0 to 2147483647, the largest 32-bit signed value. One
  // more, a negative number, a string or absent metadata all read as 0.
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

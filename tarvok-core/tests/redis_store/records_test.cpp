/*
 * Exercises the record helpers on jobs built in memory, with no Redis connection. Each test shapes
 * its jobs with job_at, calls a helper directly and compares the returned value, so nothing
 * carries over between tests. The cases cover grouping wake times by queue, turning a job into its
 * dead-letter forms, and sorting and paging a job list by cursor.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "job/job_error.hpp"
#include "storage/redis/records.hpp"

namespace tarvok {
namespace {

Job job_at(std::string id, std::int64_t created_at, std::int64_t scheduled_at = 0, std::string queue = "q",
           std::optional<std::string> ns = std::nullopt) {
  Job job;
  job.id = std::move(id);
  job.created_at = created_at;
  job.scheduled_at = scheduled_at;
  job.queue = std::move(queue);
  job.namespace_ = std::move(ns);
  return job;
}

TEST(RedisRecords, BatchWakesOnePerDueGroupAndOnePerLaterTime) {
  const std::int64_t now = 100'000;
  const std::vector<Job> jobs = {
      job_at("1", 0, now),          job_at("2", 0, now - 5000),        job_at("3", 0, now + 10'000),
      job_at("4", 0, now + 10'000), job_at("5", 0, now + 20, "other"), job_at("6", 0, now - 1, "q", "ns"),
  };
  // For q without a namespace, the due times 100000 and 95000 collapse to the earliest, 95000,
  // while the two jobs at 110000 share one entry. The q in namespace ns is a separate group, so
  // its 99999 stays apart.
  const auto wakes = earliest_schedule_by_queue(jobs, now);
  const std::map<QueueChannel, std::vector<std::int64_t>> expected = {
      {{std::nullopt, "q"}, {now - 5000, now + 10'000}},
      {{std::nullopt, "other"}, {now + 20}},
      {{std::string("ns"), "q"}, {now - 1}},
  };
  EXPECT_EQ(wakes, expected);
}

TEST(RedisRecords, DeadLetterRowAndListingForm) {
  Job job = job_at("j1", 5);
  job.metadata = R"({"__dlq_retry_count":2,"__origin_job_id":"j0"})";
  job.enqueued_by = "api";
  const Job row = dead_letter_row_from_job(job, "boom", 77);
  EXPECT_EQ(row.status, JobStatus::Dead);
  EXPECT_EQ(row.error, "boom");
  EXPECT_EQ(row.completed_at, 77);
  EXPECT_EQ(row.metadata, job.metadata);

  DeadJobEntry entry = dead_job_entry_from_job(job, "e1", "quota", std::string(R"({"shed":"quota"})"), true, 77);
  EXPECT_EQ(entry.dlq_retry_count, 2);
  EXPECT_EQ(entry.origin_job_id, "j0");
  EXPECT_EQ(entry.job_metadata, job.metadata);
  // The listing form loses the two bulky or private-to-the-entry fields checked next; clearing the
  // same two on the full entry and comparing shows that everything else survives.
  const DeadJobEntry listed = dead_doc_into_entry(entry);
  EXPECT_FALSE(listed.job_metadata);
  EXPECT_FALSE(listed.enqueued_by);
  entry.job_metadata.reset();
  entry.enqueued_by.reset();
  EXPECT_EQ(listed, entry);

  // Metadata that does not parse is tolerated: the retry count falls back to 0 instead of failing
  // the conversion.
  job.metadata = "not json";
  const DeadJobEntry plain = dead_job_entry_from_job(job, "e2", "boom", std::nullopt, false, 1);
  EXPECT_EQ(plain.dlq_retry_count, 0);
  EXPECT_EQ(plain.origin_job_id, "j1");  // none recorded: the job itself
  EXPECT_FALSE(plain.job_metadata);
}

std::vector<std::string> ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& job : jobs) out.push_back(job.id);
  return out;
}

TEST(RedisRecords, JobPagesFollowCreatedAtThenIdDescending) {
  // 25 jobs, more than a small-input sort handles, with ties on created_at.
  std::vector<Job> jobs;
  // The created_at values are 0 to 40 with five jobs each, and the zero-padded ids make string
  // order agree with numeric order.
  for (int i = 0; i < 25; ++i) jobs.push_back(job_at(fmt::format("id{:02}", i), 10 * (i % 5)));
  const auto all = sort_and_page_jobs(jobs, std::nullopt, 100);
  ASSERT_EQ(all.size(), 25u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    const Job& a = all[i - 1];
    const Job& b = all[i];
    EXPECT_TRUE(a.created_at > b.created_at || (a.created_at == b.created_at && a.id > b.id)) << i;
  }
  // Paging by cursors walks the same order without gaps or repeats.
  std::vector<std::string> walked;
  std::optional<ListCursor> cursor;
  for (;;) {
    const auto page = sort_and_page_jobs(jobs, cursor, 4);
    if (page.empty()) break;
    for (const auto& job : page) walked.push_back(job.id);
    // The cursor needs the id as well as the time. The first page is id24, id19, id14, id09, all
    // at 40, and the next must resume at id04 with that same time.
    cursor = ListCursor{page.back().created_at, page.back().id};
  }
  EXPECT_EQ(walked, ids(all));
  EXPECT_TRUE(sort_and_page_jobs(jobs, std::nullopt, 0).empty());
  EXPECT_TRUE(sort_and_page_jobs(jobs, std::nullopt, -3).empty());
}

TEST(RedisRecords, EqualJobsKeepTheirInputOrder) {
  std::vector<Job> jobs = {job_at("same", 1), job_at("same", 1), job_at("same", 1)};
  // The three jobs tie on both sort keys, so task_name is the only mark that reveals whether the
  // sort is stable.
  jobs[0].task_name = "first";
  jobs[1].task_name = "second";
  jobs[2].task_name = "third";
  const auto page = sort_and_page_jobs(jobs, std::nullopt, 3);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].task_name, "first");
  EXPECT_EQ(page[1].task_name, "second");
  EXPECT_EQ(page[2].task_name, "third");
}

}  // namespace
}  // namespace tarvok

// Dead-letter administration through the Storage handle, on each SQL backend: the retry's new job
// and metadata, concurrent retries of one entry, deletes, task purges, the listings and the
// automatic retry's selection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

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

std::vector<std::string> ids_of(const std::vector<DeadJobEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

TEST_P(DeadLetters, RetryMetadata) {
  struct Case {
    const char* what;
    std::optional<std::string> metadata;
    std::optional<std::string> job_metadata;
    std::int64_t count;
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
      {"a negative count counts as 0", std::nullopt, std::nullopt, -5, std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"d-job-00000"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM dead_letter");
    store_entry(c.metadata, c.job_metadata, c.count, c.origin);
    const std::string id = ok(store().retry_dead("d-00000", std::nullopt));
    EXPECT_EQ(strings("SELECT metadata FROM jobs WHERE id = '" + id + "'"), std::vector<std::string>{c.expected});
    EXPECT_EQ(count("SELECT count(*) FROM dead_letter"), 0);
  }
}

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

TEST_P(DeadLetters, ConcurrentRetriesOfOneEntryMakeOneJob) {
  for (int round = 0; round < 20; ++round) {
    exec("DELETE FROM dead_letter");
    store_dead_letters(store(), "d", 1, 100);
    std::atomic<int> made{0};
    std::atomic<int> not_found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto r = store().retry_dead("d-00000", std::nullopt);
        if (r) {
          ++made;
        } else if (r.error().is<core_error::JobNotFound>()) {
          ++not_found;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(not_found.load(), 3);
  }
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 20);
}

TEST_P(DeadLetters, ProcessesRetryingOneEntryMakeOneJobEachRound) {
  constexpr int kProcesses = 4;
  for (int round = 0; round < 20; ++round) {
    exec("DELETE FROM dead_letter");
    store_dead_letters(store(), "d", 1, 100);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // A handle of its own: no connection is used across fork.
        Storage mine = reopen();
        auto r = mine.retry_dead("d-00000", std::nullopt);
        _exit(r ? 0 : (r.error().is<core_error::JobNotFound>() ? 1 : 2));
      }
      children.push_back(pid);
    }
    int made = 0;
    int not_found = 0;
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      made += WEXITSTATUS(status) == 0 ? 1 : 0;
      not_found += WEXITSTATUS(status) == 1 ? 1 : 0;
    }
    EXPECT_EQ(made, 1) << "round " << round;
    EXPECT_EQ(not_found, kProcesses - 1) << "round " << round;
  }
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 20);
}

TEST_P(DeadLetters, DeleteAndPurgeByTask) {
  store_dead_letters(store(), "a", 2, 100, "a");
  store_dead_letters(store(), "b", 2, 100);
  EXPECT_FALSE(ok(store().delete_dead("a-00000", "b")));
  EXPECT_TRUE(ok(store().delete_dead("a-00000", std::nullopt)));
  EXPECT_FALSE(ok(store().delete_dead("a-00000", std::nullopt)));
  EXPECT_EQ(ok(store().purge_dead_by_task("t", "a")), 1);
  EXPECT_EQ(ok(store().purge_dead_by_task("t", std::nullopt)), 2);
  EXPECT_EQ(ok(store().purge_dead_by_task("t", std::nullopt)), 0);
}

TEST_P(DeadLetters, Listings) {
  store_dead_letters(store(), "d", 4, 100);
  exec("UPDATE dead_letter SET failed_at = 100");  // equal times: keyset pages order by id
  store_dead_letters(store(), "n", 1, 50, "ns");
  auto all = ok(store().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_TRUE(all[0].payload.empty());
  EXPECT_EQ(all.back().id, "n-00000");
  EXPECT_EQ(ids_of(ok(store().dead_letters(10, 0, "ns"))), std::vector<std::string>{"n-00000"});

  EXPECT_TRUE(ok(store().dead_letters_by_task("t", 0, 0, std::nullopt)).empty());
  EXPECT_EQ(ok(store().dead_letters_by_task("t", 10, -5, std::nullopt)).size(), 5u);
  EXPECT_EQ(ok(store().dead_letters_by_task("t", 10, 4, std::nullopt)).size(), 1u);

  EXPECT_TRUE(ok(store().dead_letters_after(std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt)).empty());
  std::vector<std::string> paged;
  std::optional<sql::DeadLetterCursor> cursor;
  while (true) {
    auto page = ok(store().dead_letters_after(std::nullopt, std::nullopt, 2, cursor, std::nullopt));
    if (page.empty()) break;
    for (const auto& e : page) paged.push_back(e.id);
    cursor = sql::DeadLetterCursor{page.back().failed_at, page.back().id};
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"d-00003", "d-00002", "d-00001", "d-00000", "n-00000"}));
}

TEST_P(DeadLetters, EveryListingReadsTheShedFlagAsStored) {
  store_dead_letters(store(), "d", 2, 100);
  exec("UPDATE dead_letter SET shed = TRUE WHERE id = 'd-00001'");
  auto flags = [](const std::vector<DeadJobEntry>& entries) {
    std::vector<std::string> out;
    for (const DeadJobEntry& e : entries) out.push_back(e.id + (e.shed ? " shed" : " failed"));
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> expected{"d-00000 failed", "d-00001 shed"};
  EXPECT_EQ(flags(ok(store().dead_letters(10, 0, std::nullopt))), expected);
  EXPECT_EQ(flags(ok(store().dead_letters_by_task("t", 10, 0, std::nullopt))), expected);
  EXPECT_EQ(flags(ok(store().dead_letters_after(std::nullopt, std::nullopt, 10, std::nullopt, std::nullopt))),
            expected);
}

TEST_P(DeadLetters, AutoRetrySelection) {
  store_dead_letters(store(), "ok", 2, 100);
  store_dead_letters(store(), "shed", 1, 100);
  exec("UPDATE dead_letter SET shed = TRUE WHERE id LIKE 'shed-%'");
  store_dead_letters(store(), "spent", 1, 100);
  exec("UPDATE dead_letter SET dlq_retry_count = 3 WHERE id LIKE 'spent-%'");
  store_dead_letters(store(), "late", 1, 5000);
  store_dead_letters(store(), "ns", 1, 100, "a");
  store_dead_letters(store(), "elsewhere", 1, 100);
  exec("UPDATE dead_letter SET queue = 'other' WHERE id LIKE 'elsewhere-%'");
  EXPECT_EQ(ids_of(ok(store().list_dead_for_auto_retry(1000, 3, std::nullopt, {"q"}, 50))),
            (std::vector<std::string>{"ok-00000", "ok-00001"}));
  EXPECT_EQ(ids_of(ok(store().list_dead_for_auto_retry(1000, 3, "a", {"q"}, 50))),
            std::vector<std::string>{"ns-00000"});
  EXPECT_TRUE(ok(store().list_dead_for_auto_retry(1000, 3, std::nullopt, {}, 50)).empty());
}

TARVOK_STORAGE_BACKENDS(DeadLetters, TestBackend::Sqlite, TestBackend::Postgres);

}  // namespace
}  // namespace tarvok::testing

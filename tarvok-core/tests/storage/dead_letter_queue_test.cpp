// The dead-letter queue through the storage handle, written once for every backend that has it:
// retry as a new job, delete, the listings, the automatic retry's selection, purges and the
// per-namespace trim, and jobs recorded straight from the quota gate.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "job/job_error.hpp"
#include "redis_client/command.hpp"
#include "redis_client/connection.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_expectations.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Keeps the order of the entries, which the listing and trim tests compare directly.
std::vector<std::string> ids_of(const std::vector<DeadJobEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

// Entries are made through the public operations, by enqueueing a job and dead-lettering it, and
// only then edited with patch_entry where a test needs a chosen time, count or flag. Each test
// runs once per backend named at the end.
class DeadLetterQueue : public BackendStoreTest {
 protected:
  // Dead-letters a fresh job of the request; the entry's id.
  std::string dead(EnqueueRequest r, std::string reason = "boom") {
    // EXPECT with an early return stands in for ASSERT here, because the fatal gtest assertions
    // compile only in functions returning void.
    auto job = store().enqueue(std::move(r));
    EXPECT_TRUE(job) << job.error().display();
    if (!job) return {};
    auto moved = store().dead_letter_job(*job, reason, std::nullopt, false, std::nullopt);
    EXPECT_TRUE(moved) << moved.error().display();
    // The move does not hand back the entry's id, so the entry is looked up by the job it came
    // from. The listing stops at 1000 entries; a test holding more could miss its own.
    auto entries = store().dead_letters(1000, 0, std::nullopt);
    EXPECT_TRUE(entries);
    for (const DeadJobEntry& e : entries.value_or(std::vector<DeadJobEntry>{})) {
      if (e.original_job_id == job->id) return e.id;
    }
    ADD_FAILURE() << "no entry for " << job->id;
    return {};
  }
  std::string dead_in(std::optional<std::string> ns, std::string queue = "q") {
    EnqueueRequest r = request(std::move(queue));
    r.namespace_ = std::move(ns);
    return dead(std::move(r));
  }
  // Rewrites an entry behind the operations' back: `change` edits it, then the SQL backends UPDATE
  // its row and Redis rewrites the document and its failure-time indexes.
  void patch_entry(const std::string& id, const std::function<void(DeadJobEntry&)>& change) {
    std::optional<DeadJobEntry> found;
    for (DeadJobEntry& e : all()) {
      if (e.id == id) found = std::move(e);
    }
    // A fatal failure leaves only this helper; the calling test runs on with the entry unpatched.
    ASSERT_TRUE(found) << "no entry " << id;
    DeadJobEntry entry = *found;
    change(entry);
    if (is_sql()) {
      // Builds an SQL literal: an absent value becomes NULL, and a quote inside the text is
      // doubled, so it's becomes 'it''s'.
      const auto text = [](const std::optional<std::string>& v) {
        if (!v) return std::string("NULL");
        std::string quoted = "'";
        for (char c : *v) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        return quoted + "'";
      };
      // Only these six columns reach the table. A change to another field has an effect on Redis,
      // where the whole document is rewritten, but is dropped here; extend the statement before
      // patching a new field.
      return exec(
          fmt::format("UPDATE dead_letter SET failed_at = {}, metadata = {}, job_metadata = {}, dlq_retry_count = {}, "
                      "origin_job_id = {}, shed = {} WHERE id = '{}'",
                      entry.failed_at, text(entry.metadata), text(entry.job_metadata), entry.dlq_retry_count,
                      text(entry.origin_job_id), entry.shed ? "TRUE" : "FALSE", id));
    }
    RedisConnection conn = redis_keys()->connection();
    auto doc = conn.run_command(RedisCommand{"GET", redis_prefix() + "dlq:" + id});
    ASSERT_TRUE(doc && doc->as_text());
    auto stored = decode_dead_job_entry(doc->text);
    ASSERT_TRUE(stored);
    // The listing leaves the payload out; the document keeps it.
    entry.payload = stored->payload;
    // The index key holds the namespace's length before its name, so namespace "ns" gives
    // dlq:by_ns:2:ns, while an entry without one goes under a lone dash. The key must match the
    // store's own spelling, or the ZADD below would fill an index that nothing reads.
    const std::string by_ns =
        entry.namespace_
            ? redis_prefix() + "dlq:by_ns:" + std::to_string(entry.namespace_->size()) + ":" + *entry.namespace_
            : redis_prefix() + "dlq:by_ns:-";
    // The document and both index scores change in one transaction. ZADD on a member already
    // present just moves its score, so the entry is not listed twice; without it the listings
    // would still sort by the old failure time.
    RedisPipeline tx = RedisPipeline::transaction();
    tx.add_ignored(RedisCommand{"SET", redis_prefix() + "dlq:" + id, encode_dead_job_entry_json(entry)});
    tx.add_ignored(RedisCommand{"ZADD", redis_prefix() + "dlq:all"}.arg(entry.failed_at).arg(id));
    tx.add_ignored(RedisCommand{"ZADD", by_ns}.arg(entry.failed_at).arg(id));
    ASSERT_TRUE(conn.run_pipeline(tx));
  }
  void set_failed_at(const std::string& id, std::int64_t at) {
    patch_entry(id, [&](DeadJobEntry& e) { e.failed_at = at; });
  }
  // Reads across namespaces with a limit far above what the tests create. A failed listing is
  // recorded and reads as empty, so a check for emptiness after it does not hide the error.
  std::vector<DeadJobEntry> all() {
    auto entries = store().dead_letters(10000, 0, std::nullopt);
    EXPECT_TRUE(entries) << entries.error().display();
    return entries.value_or(std::vector<DeadJobEntry>{});
  }
};

TEST_P(DeadLetterQueue, RetryMakesAFreshPendingJobFromTheEntry) {
  EnqueueRequest r = request("q");
  r.namespace_ = "ns";
  r.metadata = R"({"a":1})";
  r.priority = 7;
  r.max_retries = 3;
  r.timeout_ms = 1234;
  r.result_ttl_ms = 99;
  r.enqueued_by = "me";
  // Passes a copy, since the request is compared with the retried job below.
  const std::string entry = dead(r);
  // Read now because a successful retry removes the entry, and the id is needed for the expected
  // metadata.
  const std::string original = all().at(0).original_job_id;
  const std::int64_t before = now_ms();

  // A foreign namespace gets the same error as an unknown id, and the entry must survive the
  // attempt.
  auto foreign = store().retry_dead(entry, std::string("other"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "job not found: " + entry);
  EXPECT_EQ(all().size(), 1u);

  auto id = store().retry_dead(entry, std::string("ns"));
  ASSERT_TRUE(id) << id.error().display();
  auto job = store().get_job(*id, std::nullopt);
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->status, JobStatus::Pending);
  // The new job is scheduled from the time of the retry, not from the original job's schedule,
  // hence the clock reading taken beforehand.
  EXPECT_GE((*job)->scheduled_at, before);
  EXPECT_EQ((*job)->retry_count, 0);
  EXPECT_EQ((*job)->payload, r.payload);
  EXPECT_EQ((*job)->priority, 7);
  EXPECT_EQ((*job)->max_retries, 3);
  EXPECT_EQ((*job)->timeout_ms, 1234);
  EXPECT_EQ((*job)->result_ttl_ms, 99);
  EXPECT_EQ((*job)->namespace_, "ns");
  EXPECT_EQ((*job)->enqueued_by, "me");
  // The job's own member is merged with two bookkeeping ones: the count goes from 0 to 1, and the
  // origin names the first job. Members come in key order, and an underscore sorts before "a".
  EXPECT_EQ((*job)->metadata, R"({"__dlq_retry_count":1,"__origin_job_id":")" + original + R"(","a":1})");
  EXPECT_TRUE(all().empty());

  // The first retry consumed the entry, so a second one finds nothing and makes no duplicate job.
  auto again = store().retry_dead(entry, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "job not found: " + entry);
}

TEST_P(DeadLetterQueue, ConcurrentRetriesOfOneEntryMakeOneJob) {
  // Repeated because a race between the lookup and the removal of the entry may not show in a
  // single round.
  for (int round = 0; round < 10; ++round) {
    const std::string entry = dead(request("q"));
    std::atomic<int> made{0};
    std::atomic<int> not_found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto r = store().retry_dead(entry, std::nullopt);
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
  // Ten rounds leave ten jobs. The limit of 100 lets surplus jobs show up in the count, which the
  // counters alone would not reveal.
  auto pending = store().claim_batch({"q"}, now_ms() + 1, std::nullopt, 100, {});
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->jobs.size(), 10u);
}

TEST_P(DeadLetterQueue, DeleteAndPurgeByTask) {
  const std::string a0 = dead_in(std::string("a"));
  dead_in(std::string("a"));
  dead_in(std::nullopt);
  dead_in(std::nullopt);
  // A namespace that does not match deletes nothing and reports false rather than an error; with
  // no namespace given, the entry in "a" is found all the same.
  EXPECT_EQ(store().delete_dead(a0, std::string("b")), false);
  EXPECT_EQ(store().delete_dead(a0, std::nullopt), true);
  EXPECT_EQ(store().delete_dead(a0, std::nullopt), false);
  // One of the two entries in "a" was deleted above, so the purge takes one. The purge without a
  // namespace then takes the two entries that have none, and a repeat finds nothing left.
  EXPECT_EQ(store().purge_dead_by_task("t", std::string("a")), 1);
  EXPECT_EQ(store().purge_dead_by_task("other-task", std::nullopt), 0);
  EXPECT_EQ(store().purge_dead_by_task("t", std::nullopt), 2);
  EXPECT_EQ(store().purge_dead_by_task("t", std::nullopt), 0);
}

TEST_P(DeadLetterQueue, ListingsReadNewestFirstAndPageByKeyset) {
  std::vector<std::string> same_time;
  for (int i = 0; i < 4; ++i) {
    same_time.push_back(dead(request("q")));
    set_failed_at(same_time.back(), 100);  // equal times: pages order by id
  }
  // Reverse iterators give descending ids, the order in which the keyset pages break ties.
  std::sort(same_time.rbegin(), same_time.rend());
  const std::string older = dead_in(std::string("ns"));
  set_failed_at(older, 50);
  std::vector<std::string> newest_first = same_time;
  newest_first.push_back(older);

  // Equal failure times have no defined order in the offset listings (the keyset pages below order
  // them by id): the four ties come first in some order, then the older entry.
  EXPECT_EQ(all().at(0).payload.empty(), !expected().dead_letter_listings_carry_payload);
  auto listed = ids_of(all());
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed.back(), older);
  // The first reverse position is the older entry, so starting one past it sorts only the four
  // ties, descending, and leaves the last place alone.
  std::sort(listed.rbegin() + 1, listed.rend());
  EXPECT_EQ(listed, newest_first);
  // Offset 3 of five entries covers one of the ties and the older entry. Which tie it is stays
  // open, so only membership is checked.
  for (const std::string& id : ids_of(*store().dead_letters(2, 3, std::nullopt))) {
    EXPECT_TRUE(id == older || std::ranges::count(same_time, id) == 1) << id;
  }
  EXPECT_EQ(ids_of(*store().dead_letters(2, 3, std::nullopt)).size(), 2u);
  EXPECT_EQ(ids_of(*store().dead_letters(2, 4, std::nullopt)), std::vector<std::string>{older});
  EXPECT_EQ(ids_of(*store().dead_letters(10, 0, std::string("ns"))), std::vector<std::string>{older});
  // A limit of 0 gives an empty page, not an unlimited one, and the negative offset below reads
  // from the start.
  EXPECT_TRUE(store().dead_letters_by_task("t", 0, 0, std::nullopt)->empty());
  EXPECT_EQ(store().dead_letters_by_task("t", 10, -5, std::nullopt)->size(), 5u);
  EXPECT_EQ(store().dead_letters_by_task("t", 10, 4, std::nullopt)->size(), 1u);
  EXPECT_TRUE(store().dead_letters_by_task("u", 10, 0, std::nullopt)->empty());

  EXPECT_TRUE(store().dead_letters_after(std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt)->empty());
  std::vector<std::string> paged;
  std::optional<sql::DeadLetterCursor> cursor;
  // Five entries in pages of two arrive as 2, 2 and 1, and the empty fourth page ends the loop.
  while (true) {
    auto page = store().dead_letters_after(std::nullopt, std::nullopt, 2, cursor, std::nullopt);
    ASSERT_TRUE(page) << page.error().display();
    if (page->empty()) break;
    for (const auto& e : *page) paged.push_back(e.id);
    // The cursor needs both the time and the id of the last row. The first page ends in the middle
    // of four equal times, where the time alone could not tell which ties were already read.
    cursor = sql::DeadLetterCursor{page->back().failed_at, page->back().id};
  }
  EXPECT_EQ(paged, newest_first);
  EXPECT_EQ(
      ids_of(*store().dead_letters_after(std::string("q"), std::string("t"), 10, std::nullopt, std::string("ns"))),
      std::vector<std::string>{older});
}

TEST_P(DeadLetterQueue, AutoRetrySelection) {
  const std::string ok0 = dead(request("q"));
  const std::string ok1 = dead(request("q"));
  EnqueueRequest spent = request("q");
  // A count of 3 in the job's metadata carries over to its entry and meets the limit of 3 used
  // below, so this entry has no automatic retries left.
  spent.metadata = R"({"__dlq_retry_count":3})";
  dead(spent);
  const std::string late = dead(request("q"));
  const std::string ns = dead_in(std::string("a"));
  dead_in(std::nullopt, "other");
  Job shed_job;
  shed_job.id = "shed-job";
  shed_job.queue = "q";
  shed_job.task_name = "t";
  shed_job.error = "quota: namespace full";
  ASSERT_TRUE(store().record_shed_jobs({shed_job}));
  // Puts the entries at 100, under the cutoff of 1000, apart from one at 5000. The shed entry gets
  // 100 too, so its age cannot be the reason it is left out.
  for (const DeadJobEntry& e : all()) set_failed_at(e.id, e.id == late ? 5000 : 100);

  // Five entries drop out, each for a single reason: a spent count, a late failure time, namespace
  // "a", another queue, and the shed flag. Having no namespace here selects only entries without
  // one, unlike the listings, where it lifts the filter.
  auto due = ids_of(*store().list_dead_for_auto_retry(1000, 3, std::nullopt, {"q"}, 50));
  std::sort(due.begin(), due.end());  // equal failure times: no defined order
  EXPECT_EQ(due, (std::vector<std::string>{std::min(ok0, ok1), std::max(ok0, ok1)}));
  EXPECT_EQ(ids_of(*store().list_dead_for_auto_retry(1000, 3, std::string("a"), {"q"}, 50)),
            std::vector<std::string>{ns});
  // Two entries qualify, so a result of one shows the limit at work.
  EXPECT_EQ(store().list_dead_for_auto_retry(1000, 3, std::nullopt, {"q"}, 1)->size(), 1u);
  // An empty queue list selects nothing; it does not mean every queue.
  EXPECT_TRUE(store().list_dead_for_auto_retry(1000, 3, std::nullopt, {}, 50)->empty());
}

TEST_P(DeadLetterQueue, RetryMetadata) {
  struct Case {
    const char* what;
    std::optional<std::string> metadata;
    std::optional<std::string> job_metadata;
    std::int32_t count;
    std::optional<std::string> origin;
    std::string expected;  // "<job>" stands for the dead job's id
  };
  // Each row sets the stored columns and gives the exact metadata of the retried job. Metadata
  // that is not a JSON object contributes no members but does not stop the retry. A count of
  // 2147483647 stays there instead of overflowing, and -5 is raised to 0 before the increment,
  // giving 1.
  const Case cases[] = {
      {"job_metadata wins, members in key order", R"({"m":1})", R"({"a":1})", 2, std::nullopt,
       R"({"__dlq_retry_count":3,"__origin_job_id":"<job>","a":1})"},
      {"an origin in the metadata is kept", R"({"__origin_job_id":"x"})", std::nullopt, 0, std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"x"})"},
      {"the origin column wins over the metadata", R"({"__origin_job_id":"x"})", std::nullopt, 0, "y",
       R"({"__dlq_retry_count":1,"__origin_job_id":"y"})"},
      {"an array is no object", "[1,2]", std::nullopt, 0, std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"<job>"})"},
      {"not JSON", "not json", std::nullopt, 0, std::nullopt, R"({"__dlq_retry_count":1,"__origin_job_id":"<job>"})"},
      {"the count saturates", std::nullopt, std::nullopt, 2147483647, std::nullopt,
       R"({"__dlq_retry_count":2147483647,"__origin_job_id":"<job>"})"},
      {"a negative count counts as 0", std::nullopt, std::nullopt, -5, std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"<job>"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string entry = dead(request("q"));
    std::string job;
    patch_entry(entry, [&](DeadJobEntry& e) {
      // The job's id is generated, so it is picked up while the entry is at hand and put in the
      // expected text afterwards.
      job = e.original_job_id;
      e.metadata = c.metadata;
      e.job_metadata = c.job_metadata;
      e.dlq_retry_count = c.count;
      e.origin_job_id = c.origin;
    });
    const std::string id = ok(store().retry_dead(entry, std::nullopt));
    std::string expected = c.expected;
    // Replaces the five characters of the placeholder. Rows that expect a given origin contain
    // none and are compared as they stand.
    if (const auto at = expected.find("<job>"); at != std::string::npos) expected.replace(at, 5, job);
    EXPECT_EQ(ok(store().get_job(id, std::nullopt))->metadata, expected);
    EXPECT_TRUE(all().empty());
  }
}

// The same race as between threads, but across processes, so a lock held inside one process cannot
// be what makes the retry exclusive.
TEST_P(DeadLetterQueue, ProcessesRetryingOneEntryMakeOneJobEachRound) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string entry = dead(request("q"));
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // A handle of its own: no connection is used across fork.
        Storage mine = reopen();
        auto r = mine.retry_dead(entry, std::nullopt);
        // Leaves at once, without running the exit handlers and destructors the child inherited
        // from the parent, or the rest of the test. The status carries the outcome: 0 for a job
        // made, 1 for an entry already gone, 2 for any other error.
        _exit(r ? 0 : (r.error().is<core_error::JobNotFound>() ? 1 : 2));
      }
      children.push_back(pid);
    }
    int made = 0;
    int not_found = 0;
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // A child killed by a signal has no exit status to read and fails here.
      ASSERT_TRUE(WIFEXITED(status));
      made += WEXITSTATUS(status) == 0 ? 1 : 0;
      not_found += WEXITSTATUS(status) == 1 ? 1 : 0;
    }
    // With four processes, one must report 0 and three must report 1; a status of 2 leaves one of
    // the sums short.
    EXPECT_EQ(made, 1) << "round " << round;
    EXPECT_EQ(not_found, kProcesses - 1) << "round " << round;
  }
  // Counts the stored jobs themselves, so a duplicate that no child reported would still show.
  EXPECT_EQ(job_ids(false, JobStatus::Pending).size(), static_cast<std::size_t>(kRounds));
}

TEST_P(DeadLetterQueue, EveryListingReadsTheShedFlagAsStored) {
  const std::string failed = dead(request("q"));
  const std::string shed = dead(request("q"));
  // Both entries were dead-lettered the same way and differ only in this flag, so a listing that
  // drops or inverts it gives itself away.
  patch_entry(shed, [](DeadJobEntry& e) { e.shed = true; });
  // Sorted text makes the comparison independent of listing order, since the two failure times may
  // be equal.
  auto flags = [](const std::vector<DeadJobEntry>& entries) {
    std::vector<std::string> out;
    for (const DeadJobEntry& e : entries) out.push_back(e.id + (e.shed ? " shed" : " failed"));
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> expected{failed + " failed", shed + " shed"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(flags(ok(store().dead_letters(10, 0, std::nullopt))), expected);
  EXPECT_EQ(flags(ok(store().dead_letters_by_task("t", 10, 0, std::nullopt))), expected);
  EXPECT_EQ(flags(ok(store().dead_letters_after(std::nullopt, std::nullopt, 10, std::nullopt, std::nullopt))),
            expected);
}

TEST_P(DeadLetterQueue, PurgeByAgeWithinANamespace) {
  std::vector<std::string> ids;
  for (std::int64_t at : {10, 20, 30}) {
    ids.push_back(dead_in(std::string("a")));
    set_failed_at(ids.back(), at);
  }
  const std::string other = dead_in(std::nullopt);
  set_failed_at(other, 10);
  // An entry in another namespace is not touched, even though the cutoff of 100 lies past every
  // failure time here.
  EXPECT_EQ(store().purge_dead(std::string("b"), 100), 0u);
  const std::uint64_t at_cutoff = expected().purge_cutoff_inclusive ? 2 : 1;
  // Of the times 10, 20 and 30, a cutoff of 20 removes two where the backend counts the cutoff
  // itself, otherwise one.
  EXPECT_EQ(store().purge_dead(std::string("a"), 20), at_cutoff);
  // Without a namespace the purge reaches everything left: 4 - 2 = 2 entries, or 4 - 1 = 3 where
  // 20 was spared.
  EXPECT_EQ(store().purge_dead(std::nullopt, 100), 4 - at_cutoff);
  EXPECT_TRUE(all().empty());
}

TEST_P(DeadLetterQueue, TrimKeepsTheNewestRowsOfTheNamespace) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(dead_in(std::string("a")));
    set_failed_at(ids.back(), 100 + i);
  }
  const std::string other = dead_in(std::nullopt);
  // The limit is the number of rows to keep, not to remove: five rows with times 100 to 104 lose
  // three, and a second trim has nothing to do.
  EXPECT_EQ(store().trim_dead_over(std::string("a"), 2), 3u);
  EXPECT_EQ(store().trim_dead_over(std::string("a"), 2), 0u);
  // The entry outside the namespace was not counted or removed. It keeps its real failure time,
  // far later than 104, and so comes first.
  EXPECT_EQ(ids_of(all()), (std::vector<std::string>{other, ids[4], ids[3]}));
}

TEST_P(DeadLetterQueue, ShedJobsLeaveADeadLetterAndAnArchivedJobOnly) {
  std::vector<Job> jobs;
  for (const char* id : {"s1", "s2"}) {
    Job job;
    job.id = id;
    job.queue = "q";
    job.task_name = "t";
    job.error = "quota: namespace full";
    job.metadata = R"({"own":true})";
    // Set so that the check on the archived job below proves the key was cleared, which leaves it
    // free for a later job.
    job.unique_key = std::string("u-") + id;
    jobs.push_back(job);
  }
  ASSERT_TRUE(store().record_shed_jobs(jobs));
  std::vector<std::string> rows;
  for (const DeadJobEntry& e : all()) {
    // The entry's metadata is the shed marker, not the job's own; the latter is kept apart and
    // comes back on retry.
    rows.push_back(e.original_job_id + " " + (e.shed ? "shed " : "failed ") + e.metadata.value_or("N") + " " +
                   e.error.value_or("N"));
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{R"(s1 shed {"shed":"quota"} quota: namespace full)",
                                            R"(s2 shed {"shed":"quota"} quota: namespace full)"}));
  for (const char* id : {"s1", "s2"}) {
    auto job = store().get_job(id, std::nullopt);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->status, JobStatus::Dead);
    // Each shed job can be read as a dead job although it was not enqueued.
    EXPECT_FALSE((*job)->unique_key);
  }
  // A retry starts from the job's own metadata, not the shed marker.
  auto retried = store().retry_dead(all().at(0).id, std::nullopt);
  ASSERT_TRUE(retried) << retried.error().display();
  auto job = store().get_job(*retried, std::nullopt);
  ASSERT_TRUE(job && *job);
  EXPECT_NE((*job)->metadata->find(R"("own":true)"), std::string::npos);
  EXPECT_EQ((*job)->metadata->find("shed"), std::string::npos);

  // The second job loses its reason while the first remains valid, which tests that one bad job
  // holds back the whole call.
  jobs[1].id = "s3";
  jobs[1].error.reset();
  jobs[0].id = "s4";
  auto refused = store().record_shed_jobs(jobs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "shed job s3 carries no dead-letter reason");
  // Of the two earlier entries one was retried, leaving one. A second here would mean that the
  // valid job s4 had been stored before the refusal.
  EXPECT_EQ(all().size(), 1u);
}

// The quota gate's batch stores its admitted jobs and its shed jobs' dead letters together, or
// neither.
TEST_P(DeadLetterQueue, ABatchWithShedJobsIsStoredWhole) {
  Job shed;
  shed.id = "shed-1";
  shed.queue = "q";
  shed.task_name = "t";
  // Copied before the reason is set, so only the first of the two shed jobs carries one.
  Job unexplained = shed;
  unexplained.id = "shed-2";
  shed.error = "quota: namespace full";
  auto refused = store().enqueue_batch_with_shed_ungated({request("q")}, {shed, unexplained});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "shed job shed-2 carries no dead-letter reason");
  // Neither the valid shed job nor the admitted request may remain from the refused batch.
  EXPECT_TRUE(all().empty());
  EXPECT_TRUE(store().claim_batch({"q"}, now_ms() + 1, std::nullopt, 10, {})->jobs.empty());

  auto stored = store().enqueue_batch_with_shed_ungated({request("q"), request("q")}, {shed});
  ASSERT_TRUE(stored) << stored.error().display();
  // Only the admitted jobs are returned; the shed one appears solely as a dead letter and cannot
  // be claimed.
  ASSERT_EQ(stored->size(), 2u);
  ASSERT_EQ(all().size(), 1u);
  EXPECT_EQ(all()[0].original_job_id, "shed-1");
  EXPECT_TRUE(all()[0].shed);
  EXPECT_EQ(store().claim_batch({"q"}, now_ms() + 1, std::nullopt, 10, {})->jobs.size(), 2u);
}

TARVOK_STORAGE_BACKENDS(DeadLetterQueue, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

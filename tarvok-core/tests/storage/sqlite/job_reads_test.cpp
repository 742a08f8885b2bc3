/*
 * Job queries are checked against a store where some jobs are still in jobs and others have moved
 * to archived_jobs. Tests enqueue through the fixture, adjust times and states by SQL, archive
 * some of the rows, and then read through a SqliteSide. Much of what is checked is how the two
 * tables combine: merged order, paging across both, which table a status selects, and summed
 * statistics. Counts, dependencies and recorded errors are also read with and without a namespace.
 */
#include <gtest/gtest.h>

#include "storage/sql_common/job_reads.hpp"
#include "storage/sql_common/settlement.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/store_fixture.hpp"

namespace tarvok::testing {
namespace {

JobListFilter with_status(std::int32_t status) {
  JobListFilter f;
  f.status = status;
  return f;
}

// pending, running, completed, failed, dead, cancelled
QueueStats counts(std::int64_t p, std::int64_t r, std::int64_t c, std::int64_t f, std::int64_t d, std::int64_t x) {
  return QueueStats{p, r, c, f, d, x};
}

class SqliteInspection : public SqliteStoreTest {
 protected:
  SqliteSide side() const { return SqliteSide{storage()}; }

  // A job created at `created_at`, archived as Complete when `archived`; its id.
  std::string job_at(std::int64_t created_at, bool archived, std::string id_prefix = "") {
    const std::string id = enqueue(request());
    if (!id_prefix.empty()) {
      // The rename must come before archiving, because it updates jobs and the row leaves that
      // table afterwards. Despite its name, id_prefix becomes the whole id, so a test must not use
      // the same one twice.
      exec("UPDATE jobs SET id = '" + id_prefix + "' WHERE id = '" + id + "'");
    }
    const std::string final_id = id_prefix.empty() ? id : id_prefix;
    set("created_at = " + std::to_string(created_at) + ", result = x'0102'", final_id);
    if (archived) archive_as(final_id, 2);
    return final_id;
  }

  static std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id);
    return out;
  }
};

TEST_F(SqliteInspection, GetJobReadsTheArchiveAndHonoursTheNamespace) {
  EnqueueRequest r = request();
  r.debounce_key = "d";
  r.depends_on = {};
  const std::string id = enqueue(std::move(r));
  set("has_deps = 1", id);
  archive_as(id, 2);
  auto job = ok(job_reads::get_job(side(), id, std::nullopt));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, JobStatus::Complete);
  // has_deps and the debounce key were both set on the live job, yet neither comes back from the
  // archive. The payload does, unlike in the listings.
  EXPECT_FALSE(job->has_deps);
  EXPECT_FALSE(job->debounce_key);
  EXPECT_EQ(job->payload, (Bytes{1, 2, 3}));
  EXPECT_FALSE(ok(job_reads::get_job(side(), id, std::string("a"))));  // stored without a namespace
  EXPECT_FALSE(ok(job_reads::get_job(side(), "missing", std::nullopt)));

  const std::string odd = enqueue(request());
  set("status = 9", odd);
  // A stored status outside the known values is read as Pending instead of failing the call.
  EXPECT_EQ(ok(job_reads::get_job(side(), odd, std::nullopt))->status, JobStatus::Pending);
}

TEST_F(SqliteInspection, TheMergedOffsetListingOrdersLiveBeforeArchivedOnTies) {
  const std::string live30 = job_at(30, false);
  const std::string live10 = job_at(10, false);
  const std::string arch20 = job_at(20, true);
  const std::string arch10 = job_at(10, true);
  // The offset counts rows of the merged order, not of each table. That order is live30, arch20,
  // live10, arch10, so skipping one and taking two gives arch20 and live10.
  auto page = ok(job_reads::list_jobs(side(), {}, 2, 1));
  EXPECT_EQ(ids(page), (std::vector<std::string>{arch20, live10}));
  auto all = ok(job_reads::list_jobs(side(), {}, 10, 0));
  EXPECT_EQ(ids(all), (std::vector<std::string>{live30, arch20, live10, arch10}));
  // job_at gave each job a result, so its absence here shows that listings leave out both blobs.
  for (const Job& j : all) {
    EXPECT_TRUE(j.payload.empty());
    EXPECT_FALSE(j.result);
  }
}

TEST_F(SqliteInspection, AStatusPicksOneTable) {
  const std::string live = job_at(1, false);
  set("status = 2", live);  // a finished job the sweep has not moved yet
  const std::string archived = job_at(2, true);
  const std::string running = job_at(3, false);
  set("status = 1", running);
  // Each table now holds a row whose status belongs to the other. Status 2 reads only the archive,
  // where no such row is left, and status 1 reads only the live table, so the altered archived row
  // stays hidden.
  exec("UPDATE archived_jobs SET status = 1 WHERE id = '" + archived + "'");
  EXPECT_EQ(ids(ok(job_reads::list_jobs(side(), with_status(2), 10, 0))), std::vector<std::string>{});
  EXPECT_EQ(ids(ok(job_reads::list_jobs(side(), with_status(1), 10, 0))), std::vector<std::string>{running});
  EXPECT_EQ(ids(ok(job_reads::list_jobs_after(side(), with_status(1), 10, std::nullopt))),
            std::vector<std::string>{running});
}

TEST_F(SqliteInspection, TheKeysetMergeOrdersTiesByIdDescendingAcrossTables) {
  job_at(5, false, "a");
  job_at(5, true, "c");
  job_at(5, false, "b");
  job_at(4, true, "z");
  auto first = ok(job_reads::list_jobs_after(side(), {}, 2, std::nullopt));
  EXPECT_EQ(ids(first), (std::vector<std::string>{"c", "b"}));
  // The cursor resumes strictly after the pair (5, "b"). Job a follows because it has the same
  // time and a smaller id; z follows because its time 4 is earlier, even though its id is greater
  // than b.
  auto second = ok(job_reads::list_jobs_after(side(), {}, 2, JobListCursor{5, "b"}));
  EXPECT_EQ(ids(second), (std::vector<std::string>{"a", "z"}));
  EXPECT_TRUE(ok(job_reads::list_jobs_after(side(), {}, 0, std::nullopt)).empty());
}

TEST_F(SqliteInspection, LikeFiltersKeepTheirWildcards) {
  const std::string live = job_at(1, false);
  const std::string archived = job_at(2, true);
  exec("UPDATE jobs SET metadata = '{\"k\":\"aXb\"}', error = 'boom 100%' WHERE id = '" + live + "'");
  exec("UPDATE archived_jobs SET metadata = '{\"k\":\"aYb\"}' WHERE id = '" + archived + "'");
  JobListFilter metadata;
  // The underscore matches any one character, so both aXb and aYb are found. The pattern is
  // matched inside the longer JSON text without the caller adding percent signs.
  metadata.metadata_like = "a_b";
  EXPECT_EQ(ids(ok(job_reads::list_jobs(side(), metadata, 10, 0))), (std::vector<std::string>{archived, live}));
  JobListFilter error;
  error.error_like = "boom%";
  EXPECT_EQ(ids(ok(job_reads::list_jobs(side(), error, 10, 0))), std::vector<std::string>{live});
}

TEST_F(SqliteInspection, ArchiveListingsByCompletion) {
  for (const char* id : {"a", "b", "c"}) job_at(1, true, id);
  // Creation times are all 1, so the order below can come only from completion time, with ties by
  // descending id.
  exec("UPDATE archived_jobs SET completed_at = 7 WHERE id IN ('a', 'b')");
  exec("UPDATE archived_jobs SET completed_at = 3 WHERE id = 'c'");
  EXPECT_EQ(ids(ok(job_reads::list_archived_after(side(), 10, std::nullopt, std::nullopt))),
            (std::vector<std::string>{"b", "a", "c"}));
  // In this listing the cursor's number is a completion time, not a creation time.
  EXPECT_EQ(ids(ok(job_reads::list_archived_after(side(), 10, JobListCursor{7, "b"}, std::nullopt))),
            (std::vector<std::string>{"a", "c"}));
  // Limit 1 at offset 2 leaves the last of three rows; with the two arguments swapped, two rows
  // would come back.
  EXPECT_EQ(ok(job_reads::list_archived(side(), 1, 2, std::nullopt)).size(), 1u);
}

TEST_F(SqliteInspection, StatisticsAddLiveAndArchivedCounts) {
  for (int i = 0; i < 2; ++i) set("status = 2", job_at(1, false));
  for (int i = 0; i < 5; ++i) job_at(1, true);
  job_at(1, false);  // pending
  // Completed is 7: two finished jobs still in the live table plus five archived ones.
  EXPECT_EQ(ok(job_reads::stats(side(), std::nullopt)), counts(1, 0, 7, 0, 0, 0));
  EXPECT_EQ(ok(job_reads::stats_by_queue(side(), "q", std::nullopt)), counts(1, 0, 7, 0, 0, 0));
  EXPECT_EQ(ok(job_reads::stats(side(), std::string("a"))), QueueStats{});

  EnqueueRequest odd = request("odd");
  const std::string odd_id = enqueue(std::move(odd));
  set("status = 7", odd_id);
  auto all = ok(job_reads::stats_all_queues(side(), std::nullopt));
  // The key is checked first because operator[] on a missing queue would insert zeroes and let the
  // next check pass. A queue whose only job has an unknown status is still listed, with nothing
  // counted.
  ASSERT_EQ(all.count("odd"), 1u);
  EXPECT_EQ(all["odd"], QueueStats{});
  EXPECT_EQ(all["q"], counts(1, 0, 7, 0, 0, 0));
}

TEST_F(SqliteInspection, Counts) {
  EnqueueRequest named = request();
  named.namespace_ = "a";
  set("status = 1", enqueue(named));
  set("status = 1", enqueue(request()));
  enqueue(request());
  // Without a namespace, this count takes only jobs stored without one, so it finds one of the two
  // running jobs. count_running_for_task below instead spans all namespaces and finds both.
  EXPECT_EQ(ok(job_reads::count_by_status_in_namespace(side(), std::nullopt, 1)), 1);
  EXPECT_EQ(ok(job_reads::count_by_status_in_namespace(side(), std::string("a"), 1)), 1);
  EXPECT_EQ(ok(job_reads::count_running_for_task(side(), "t", std::nullopt)), 2);
  EXPECT_EQ(ok(job_reads::count_running_for_task(side(), "t", std::string("a"))), 1);
  EXPECT_EQ(ok(job_reads::count_pending_by_queue(side(), "q")), 1);
}

TEST_F(SqliteInspection, DependenciesDependentsAndErrorsLookTheJobUpInANamespace) {
  const std::string a = enqueue(request());
  const std::string b = enqueue(request("q", {a}));
  EXPECT_EQ(ok(job_reads::get_dependencies(side(), b, std::nullopt)), std::vector<std::string>{a});
  EXPECT_EQ(ok(job_reads::get_dependents(side(), a, std::nullopt)), std::vector<std::string>{b});
  EXPECT_TRUE(ok(job_reads::get_dependents(side(), a, std::string("x"))).empty());

  // Attempt 1 is recorded before attempt 0, so reading "first" back first shows that errors are
  // ordered by attempt and not by insertion.
  ok(settlement::record_job_error(SqliteSide{storage()}, a, 1, "second", std::nullopt));
  ok(settlement::record_job_error(SqliteSide{storage()}, a, 0, "first", std::nullopt));
  // Not in "x": not written.
  ok(settlement::record_job_error(SqliteSide{storage()}, a, 2, "elsewhere", std::string("x")));
  auto errors = ok(job_reads::get_job_errors(side(), a, std::nullopt));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].error, "first");
  EXPECT_EQ(errors[1].error, "second");
  // An unknown job gives an empty list, not an error.
  EXPECT_TRUE(ok(job_reads::get_job_errors(side(), "missing", std::nullopt)).empty());
  EXPECT_TRUE(ok(job_reads::get_job_errors(side(), "missing", std::string("x"))).empty());
}

}  // namespace
}  // namespace tarvok::testing

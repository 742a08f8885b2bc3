/*
 * Checks how old rows are removed in bounded batches. The loops purge_in_batches and
 * trim_in_batches first run over an in-memory backlog, where batch counts, limits and the cap
 * warning can be counted exactly. The SqlitePurge tests then fill real tables and check which rows
 * survive a purge by age, by a row's own time to live or by a maximum row count. Cutoffs are
 * exclusive throughout: a row stamped exactly at the cutoff stays.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/job_error_writes.hpp"
#include "storage/sql_common/purge.hpp"
#include "storage/sqlite/audit.hpp"
#include "storage/sqlite/dead_letters.hpp"
#include "storage/sqlite/purge.hpp"
#include "storage/sqlite/side_fixture.hpp"
#include "storage/sqlite/store_fixture.hpp"

namespace tarvok::testing {
namespace {

// The logged text is compared whole, so a change to its wording, the batch size or the cap has to
// be made here too: 200 batches of 500 rows give the 100000.
constexpr std::string_view kCapLine =
    "tarvok_core::storage::sql_common::purge: purge sweep stopped at the 200-batch cap after 100000 rows; the backlog "
    "resumes next tick";

// A batch over `backlog` rows that removes at most 500 (or its limit) and records what it was asked.
struct FakeBatches {
  // Rows still waiting; take() lowers it, so successive calls see what the earlier ones left.
  std::int64_t backlog = 0;
  // One entry per call, including a 0 for a call that found nothing, so its size is the number of
  // batches run.
  std::vector<std::int64_t> removed;

  Result<std::int64_t> take(std::int64_t limit = kPurgeBatchRows) {
    const std::int64_t n = std::min(backlog, limit);
    backlog -= n;
    removed.push_back(n);
    return n;
  }
};

// A full batch cannot show whether more rows wait, so a backlog of 500 costs a second batch that
// removes 0, while 1200 ends at the third, which removes 200. With 100001 rows the cap stops the
// loop after 200 full batches and one row is left for a later run.
TEST(PurgeLoops, PurgeStopsAtAShortBatchOrAtTheCap) {
  CapturedLog* log = captured_log();
  // Drops lines logged before this test, which would otherwise count towards the first case.
  // Without a captured log the line checks are skipped and the counts are still tested.
  if (log) log->take();
  struct Case {
    std::int64_t backlog;
    std::uint64_t returned;
    std::size_t batches;
    bool cap_logged;
  };
  const Case cases[] = {{0, 0, 1, false}, {500, 500, 2, false}, {1200, 1200, 3, false}, {100001, 100000, 200, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backlog);
    FakeBatches batches{c.backlog, {}};
    EXPECT_EQ(ok(purge_in_batches([&] { return batches.take(); })), c.returned);
    EXPECT_EQ(batches.removed.size(), c.batches);
    if (log) {
      auto lines = log->take();
      EXPECT_EQ(lines.size(), c.cap_logged ? 1u : 0u);
      if (c.cap_logged && !lines.empty()) {
        EXPECT_EQ(lines[0].first, LogLevel::Warn);
        EXPECT_EQ(lines[0].second, kCapLine);
      }
    }
  }
}

// Here the number of rows to remove is known beforehand, so each limit is the smaller of 500 and
// what is still to go. An excess of 1000 therefore ends after two full batches with no empty third
// one, and an excess of zero or less asks for no batch at all.
TEST(PurgeLoops, TrimAsksForTheExcessInBatchesOfAtMost500) {
  CapturedLog* log = captured_log();
  if (log) log->take();
  struct Case {
    std::int64_t excess;
    std::int64_t backlog;
    std::vector<std::int64_t> limits;
    bool cap_logged;
  };
  const Case cases[] = {
      {0, 5000, {}, false},
      {-3, 5000, {}, false},
      {1200, 5000, {500, 500, 200}, false},
      {1000, 5000, {500, 500}, false},
      {1200, 700, {500, 500}, false},  // the second batch finds only 200: a short batch ends the trim
      {100000, 200000, std::vector<std::int64_t>(200, 500), true},  // the 200th full batch logs the cap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.excess);
    FakeBatches batches{c.backlog, {}};
    std::vector<std::int64_t> limits;
    auto total = ok(trim_in_batches(c.excess, [&](std::int64_t limit) {
      limits.push_back(limit);
      return batches.take(limit);
    }));
    EXPECT_EQ(limits, c.limits);
    std::uint64_t sum = 0;
    for (auto n : batches.removed) sum += static_cast<std::uint64_t>(n);
    // The total counts rows really removed, not rows asked for: with an excess of 1200 over a
    // backlog of 700 it is 700.
    EXPECT_EQ(total, sum);
    if (log) {
      EXPECT_EQ(log->take().size(), c.cap_logged ? 1u : 0u);
    }
  }
}

// Two full batches, 1000 rows, succeed before the third call fails, and the caller then gets the
// error alone. The fake has to report full batches, since a shorter count would end the loop
// before the third call.
TEST(PurgeLoops, AnErrorIsReturnedWithoutTheCountSoFar) {
  int calls = 0;
  auto result = purge_in_batches([&]() -> Result<std::int64_t> {
    if (++calls == 3) return std::unexpected(storage_error("disk I/O error"));
    return kPurgeBatchRows;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "storage error: disk I/O error");
}

class SqlitePurge : public SqliteStoreTest {
 protected:
  // Writes n log rows with the same time. The ids are built from the time and the index, so calls
  // with different times never clash, but two calls with the same time would repeat ids.
  void logs(int n, std::int64_t logged_at) {
    std::vector<sql::Rendered> rows;
    for (int i = 0; i < n; ++i) {
      rows.push_back(
          sql::insert_task_logs(SqlDialect::Sqlite, LogEntry{fmt::format("log-{}-{}", logged_at, i), "j", "t", "INFO",
                                                             "m", std::nullopt, logged_at, std::nullopt}));
    }
    run_all(storage(), rows);
  }
};

TEST_F(SqlitePurge, RealBatchesOf500And200AndTheCutoffIsExclusive) {
  logs(1200, 100);
  logs(3, 1000);  // at the cutoff: stays
  std::vector<std::int64_t> batches;
  auto total = ok(purge_in_batches([&]() -> Result<std::int64_t> {
    // The statement picks its own batch size, which must agree with the one the loop expects: a
    // smaller batch would look like the last one and leave rows behind.
    const std::int64_t n = TRY(sqlite_purge_task_logs_batch(storage(), 1000));
    batches.push_back(n);
    return n;
  }));
  EXPECT_EQ(total, 1200u);
  EXPECT_EQ(batches, (std::vector<std::int64_t>{500, 500, 200}));
  EXPECT_EQ(count("SELECT count(*) FROM task_logs"), 3);
  // The three rows at 1000 are still there, so a purge that included its cutoff would return 3
  // here.
  EXPECT_EQ(ok(sqlite_purge_task_logs(storage(), 1000)), 0u);
}

TEST_F(SqlitePurge, MetricsAndJobErrors) {
  std::vector<sql::Rendered> rows;
  for (int i = 0; i < 3; ++i) {
    rows.push_back(sql::insert_task_metrics(
        SqlDialect::Sqlite, MetricEntry{fmt::format("m{}", i), "t", "j", 1, 0, true, 100 * i, std::nullopt}));
    rows.push_back(sql::insert_job_errors(SqlDialect::Sqlite, JobError{fmt::format("e{}", i), "j", i, "x", 100 * i}));
  }
  run_all(storage(), rows);
  // The rows are stamped 0, 100 and 200. Cutoff 150 takes the first two metrics; cutoff 100 takes
  // just the first error, as the second lies exactly on it.
  EXPECT_EQ(ok(sqlite_purge_metrics(storage(), 150)), 2u);
  EXPECT_EQ(ok(sqlite_purge_job_errors(storage(), 100)), 1u);
  EXPECT_EQ(strings("SELECT id FROM task_metrics"), std::vector<std::string>{"m2"});
  EXPECT_EQ(count("SELECT count(*) FROM job_errors"), 2);
}

// The history rows are stamped 999, well after the cutoff of 100, so they can go only because
// their job goes. The log of the dead job has the same stamp and stays with its job.
TEST_F(SqlitePurge, PurgeCompletedTakesOnlyCompleteRowsWithTheirHistory) {
  run_all(storage(),
          {sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job("done", JobStatus::Complete, 10)),
           sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job("dead", JobStatus::Dead, 10)),
           sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job("gone", JobStatus::Cancelled, 10)),
           sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job("new", JobStatus::Complete, 500)),
           sql::insert_task_logs(SqlDialect::Sqlite, LogEntry{"l1", "done", "t", "INFO", "m", {}, 999, {}}),
           sql::insert_job_errors(SqlDialect::Sqlite, JobError{"e1", "done", 0, "x", 999}),
           sql::insert_task_metrics(SqlDialect::Sqlite, MetricEntry{"m1", "t", "done", 1, 0, true, 999, {}}),
           sql::insert_task_logs(SqlDialect::Sqlite, LogEntry{"l2", "dead", "t", "INFO", "m", {}, 999, {}})});
  // The result counts archived jobs and leaves out the three history rows removed with them.
  EXPECT_EQ(ok(sqlite_purge_completed(storage(), 100)), 1u);
  EXPECT_EQ(strings("SELECT id FROM archived_jobs ORDER BY id"), (std::vector<std::string>{"dead", "gone", "new"}));
  EXPECT_EQ(strings("SELECT job_id FROM task_logs"), std::vector<std::string>{"dead"});
  EXPECT_EQ(count("SELECT count(*) FROM job_errors") + count("SELECT count(*) FROM task_metrics"), 0);
}

// Both rows with a time to live have 60000 ms: ttl-out finished 61000 ms ago and is 1000 ms past
// it, ttl-in finished 59000 ms ago and has 1000 ms left.
TEST_F(SqlitePurge, WindowAndOwnTtlPasses) {
  const std::int64_t now = 1000000;
  run_all(storage(), {
                         sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job("ttl-out", JobStatus::Complete,
                                                                                    now - 61000, std::nullopt, 60000)),
                         sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job("ttl-in", JobStatus::Complete,
                                                                                    now - 59000, std::nullopt, 60000)),
                         sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job("old", JobStatus::Dead, 5)),
                     });
  // No window: only the row whose own time to live ran out goes; the old row without one stays.
  EXPECT_EQ(ok(sqlite_purge_completed_with_ttl(storage(), std::nullopt, now)), 1u);
  EXPECT_EQ(strings("SELECT id FROM archived_jobs ORDER BY id"), (std::vector<std::string>{"old", "ttl-in"}));
  // A window never reaches a row with its own time to live.
  EXPECT_EQ(ok(sqlite_purge_completed_with_ttl(storage(), now, now)), 1u);
  EXPECT_EQ(strings("SELECT id FROM archived_jobs"), std::vector<std::string>{"ttl-in"});

  store_dead_letters(storage(), "ttl", 1, now - 61000, std::nullopt, 60000);
  // Letters of one call are stamped one millisecond apart, here 10 and 11. The window of 11 below
  // therefore takes plain-00000 and keeps plain-00001.
  store_dead_letters(storage(), "plain", 2, 10);
  EXPECT_EQ(ok(sqlite_purge_dead_with_ttl(storage(), std::nullopt, now)), 1u);
  EXPECT_EQ(ok(sqlite_purge_dead_with_ttl(storage(), 11, now)), 1u);
  EXPECT_EQ(strings("SELECT id FROM dead_letter"), std::vector<std::string>{"plain-00001"});
}

TEST_F(SqlitePurge, PurgeDeadWithAndWithoutNamespace) {
  store_dead_letters(storage(), "a", 2, 10, "a");
  store_dead_letters(storage(), "b", 2, 10, "b");
  store_dead_letters(storage(), "none", 2, 10);
  store_dead_letters(storage(), "young", 1, 1000, "a");
  EXPECT_EQ(ok(sqlite_purge_dead(storage(), "a", 100)), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter WHERE namespace = 'a'"), 1);
  // For this purge no namespace means all of them: the two b letters and the two without a
  // namespace go. The trims read a missing namespace differently and touch just the rows that have
  // none.
  EXPECT_EQ(ok(sqlite_purge_dead(storage(), std::nullopt, 100)), 4u);
  EXPECT_EQ(strings("SELECT id FROM dead_letter"), std::vector<std::string>{"young-00000"});
}

// The equal rows are inserted as a3, a1, a2, so an order by insertion would give another result
// than the order by id.
TEST_F(SqlitePurge, TrimsRemoveTheOldestOfOneNamespaceFirst) {
  std::vector<sql::Rendered> rows;
  // Equal completion times are broken by id.
  for (const char* id : {"a3", "a1", "a2"}) {
    rows.push_back(sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job(id, JobStatus::Complete, 50, "a")));
  }
  rows.push_back(sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job("a0", JobStatus::Complete, 10, "a")));
  rows.push_back(sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job("n1", JobStatus::Complete, 1)));
  rows.push_back(sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job("n2", JobStatus::Complete, 2)));
  run_all(storage(), rows);
  // Two of the four rows may stay: a0 goes as the oldest, then a1 as the lowest id among those
  // completed at 50.
  EXPECT_EQ(ok(sqlite_trim_archived_over(storage(), "a", 2)), 2u);
  EXPECT_EQ(strings("SELECT id FROM archived_jobs WHERE namespace = 'a' ORDER BY id"),
            (std::vector<std::string>{"a2", "a3"}));
  EXPECT_EQ(ok(sqlite_trim_archived_over(storage(), "a", 5)), 0u);
  // Without a namespace only the rows that have none are trimmed.
  EXPECT_EQ(ok(sqlite_trim_archived_over(storage(), std::nullopt, 1)), 1u);
  EXPECT_EQ(strings("SELECT id FROM archived_jobs ORDER BY id"), (std::vector<std::string>{"a2", "a3", "n2"}));

  store_dead_letters(storage(), "d", 5, 100, "a");
  store_dead_letters(storage(), "e", 2, 1);
  EXPECT_EQ(ok(sqlite_trim_dead_over(storage(), "a", 2)), 3u);
  EXPECT_EQ(strings("SELECT id FROM dead_letter WHERE namespace = 'a' ORDER BY id"),
            (std::vector<std::string>{"d-00003", "d-00004"}));
  // A negative maximum keeps nothing, and the count is still the two rows that existed.
  EXPECT_EQ(ok(sqlite_trim_dead_over(storage(), std::nullopt, -1)), 2u);
}

TEST_F(SqlitePurge, TrimOf1200GoesInBatchesOf500500And200) {
  store_dead_letters(storage(), "x", 1300, 100);
  std::vector<std::int64_t> limits;
  auto total = ok(trim_in_batches(1200, [&](std::int64_t limit) {
    limits.push_back(limit);
    // Each call must take the oldest letters still present, because the loop passes on a limit and
    // no position.
    return sqlite_trim_dead_batch(storage(), std::nullopt, limit);
  }));
  EXPECT_EQ(total, 1200u);
  EXPECT_EQ(limits, (std::vector<std::int64_t>{500, 500, 200}));
  // The ids are padded to five digits, so the smallest text is also the oldest letter. With 1200
  // of 1300 gone, x-01200 is the first one left.
  EXPECT_EQ(count("SELECT min(id) = 'x-01200' FROM dead_letter"), 1);
}

TEST_F(SqlitePurge, AuditPruneRunsBothPassesInItsNamespace) {
  std::vector<AuditRecord> records;
  auto record = [](std::string id, std::string ns, std::int64_t at, std::string access) {
    AuditRecord r;
    r.id = std::move(id);
    r.namespace_ = std::move(ns);
    r.at_ms = at;
    r.token_id = "tok";
    r.principal = "p";
    r.operation = "op";
    r.outcome = "ok";
    r.access = std::move(access);
    return r;
  };
  records.push_back(record("old-write", "a", 10, "write"));
  records.push_back(record("mid-read", "a", 50, "read"));
  records.push_back(record("mid-write", "a", 50, "write"));
  records.push_back(record("new-read", "a", 200, "read"));
  records.push_back(record("other", "b", 10, "write"));
  ok(sqlite_append_audit_records(storage(), records));
  // The cutoff of 20 takes old-write, stamped 10. The cutoff of 100 applies to reads alone: it
  // takes mid-read but not mid-write, though both are stamped 50. The row in namespace b is older
  // than both cutoffs and stays.
  EXPECT_EQ(ok(sqlite_purge_audit_log(storage(), "a", AuditCutoffs{20, 100})), 2u);
  EXPECT_EQ(strings("SELECT id FROM audit_log ORDER BY id"),
            (std::vector<std::string>{"mid-write", "new-read", "other"}));
}

TEST_F(SqlitePurge, DryRunCountsWithoutDeleting) {
  const std::int64_t now = 1000000;
  run_all(storage(), {
                         sql::insert_archived_jobs(SqlDialect::Sqlite, archived_job("old", JobStatus::Complete, 10)),
                         sql::insert_archived_jobs(SqlDialect::Sqlite,
                                                   archived_job("ttl", JobStatus::Complete, 10, std::nullopt, 5)),
                     });
  store_dead_letters(storage(), "d", 3, 10);
  logs(2, 10);
  RetentionCutoffs cutoffs;
  cutoffs.now = now;
  // With no cutoff set, the one row counted is the archived job whose own 5 ms ran out long before
  // now.
  EXPECT_EQ(ok(sqlite_dry_run_retention(storage(), cutoffs)), (RetentionCounts{1, 0, 0, 0, 0}));
  cutoffs.archived_jobs = 100;
  cutoffs.dead_letter = 12;
  cutoffs.task_logs = 100;
  cutoffs.task_metrics = 100;
  cutoffs.job_errors = 100;
  // Both archived jobs count now, one by the window and one by its own time to live. The letters
  // are stamped 10, 11 and 12, so a cutoff of 12 counts two of the three.
  EXPECT_EQ(ok(sqlite_dry_run_retention(storage(), cutoffs)), (RetentionCounts{2, 2, 2, 0, 0}));
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs") + count("SELECT count(*) FROM dead_letter"), 5);
}

}  // namespace
}  // namespace tarvok::testing

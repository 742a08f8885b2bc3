// The retention purges, row-quota trims, dry run and audit purge through the Storage handle, on
// each SQL backend, and their real batches on each backend's side (the loops over fake batches:
// sqlite/purge_test.cpp).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "storage/postgres/sql_side.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/job_error_writes.hpp"
#include "storage/sql_common/retention_ops.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "support/sql_rows.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Each test seeds rows on the backend under test, runs a purge, trim or dry run, and checks both
// the returned count and the rows that are left. Most calls go through store(), while the batch
// tests use on_side to open the same database directly and record the size of every batch. The
// seeding helpers render their inserts for the dialect that insert_rows hands them, so one test
// body serves SQLite and PostgreSQL. Times are small made-up numbers except where a call takes no
// current time and rows must be placed relative to the real clock.
class Retention : public BackendStoreTest {
 protected:
  // The id joins the time and the index, so logs(2, 10) stores log-10-0 and log-10-1. Calls with
  // different times can share a table, but a repeat with the same time would produce the same ids
  // again.
  void logs(int n, std::int64_t logged_at) {
    insert_rows(store(), [&](SqlDialect d) {
      std::vector<sql::Rendered> rows;
      for (int i = 0; i < n; ++i) {
        rows.push_back(sql::insert_task_logs(d, LogEntry{fmt::format("log-{}-{}", logged_at, i), "j", "t", "INFO", "m",
                                                         std::nullopt, logged_at, std::nullopt}));
      }
      return rows;
    });
  }
  // Runs `body(side)` on this test's backend opened directly, for the batches the handle only runs
  // in whole loops.
  template <class F>
  auto on_side(F&& body) {
    // PgSide and SqliteSide are different types, so `body` must be a generic callable, and both
    // branches must give the same result type because the return type is deduced.
    if (backend() == TestBackend::Postgres) {
      auto opened = pg_open(pg_test_url(), 2, pg_schema_name(), false);
      EXPECT_TRUE(opened) << opened.error().display();
      return body(PgSide{*opened});
    }
    auto opened = sqlite_open(sqlite_path(), 2, false);
    EXPECT_TRUE(opened) << opened.error().display();
    return body(SqliteSide{*opened});
  }
  // Writes the jobs straight into archived_jobs, so a test chooses status, completion time,
  // namespace and time to live without running a job.
  void archived(std::vector<Job> jobs) {
    insert_rows(store(), [&](SqlDialect d) {
      std::vector<sql::Rendered> rows;
      for (const Job& job : jobs) rows.push_back(sql::insert_archived_jobs(d, job));
      return rows;
    });
  }
};

TEST_P(Retention, PurgesGoInBatchesOf500And200WithAnExclusiveCutoff) {
  // 1200 rows need two full batches of 500 and a rest of 200.
  logs(1200, 100);
  logs(3, 1000);  // at the cutoff: stays
  std::vector<std::int64_t> batches;
  auto total = on_side([&](const auto& side) {
    return purge_in_batches([&]() -> Result<std::int64_t> {
      // TRY hands a failed batch back to purge_in_batches before anything is recorded, so the list
      // holds only batches that succeeded.
      const std::int64_t n = TRY(retention::purge_task_logs_batch(side, 1000));
      batches.push_back(n);
      return n;
    });
  });
  EXPECT_EQ(ok(std::move(total)), 1200u);
  // No trailing 0 is expected: the loop ends on the first batch that is not full instead of asking
  // once more.
  EXPECT_EQ(batches, (std::vector<std::int64_t>{500, 500, 200}));
  EXPECT_EQ(count("SELECT count(*) FROM task_logs"), 3);
  // The same cutoff through the handle finds nothing, since rows logged exactly at 1000 are not
  // older than 1000.
  EXPECT_EQ(ok(store().purge_task_logs(1000)), 0u);
  logs(2, 10);
  EXPECT_EQ(ok(store().purge_task_logs(1000)), 2u);
}

TEST_P(Retention, MetricsAndJobErrors) {
  insert_rows(store(), [](SqlDialect d) {
    std::vector<sql::Rendered> rows;
    // The rows get times 0, 100 and 200 in both tables.
    for (int i = 0; i < 3; ++i) {
      rows.push_back(
          sql::insert_task_metrics(d, MetricEntry{fmt::format("m{}", i), "t", "j", 1, 0, true, 100 * i, std::nullopt}));
      rows.push_back(sql::insert_job_errors(d, JobError{fmt::format("e{}", i), "j", i, "x", 100 * i}));
    }
    return rows;
  });
  // A cutoff of 150 takes the metrics at 0 and 100. The next cutoff, 100, equals the time of e1
  // and so removes only e0.
  EXPECT_EQ(ok(store().purge_metrics(150)), 2u);
  EXPECT_EQ(ok(store().purge_job_errors(100)), 1u);
  EXPECT_EQ(strings("SELECT id FROM task_metrics"), std::vector<std::string>{"m2"});
  EXPECT_EQ(count("SELECT count(*) FROM job_errors"), 2);
}

TEST_P(Retention, PurgeCompletedTakesOnlyCompleteRowsWithTheirHistory) {
  // Three rows at 10 differ only in status, and the fourth is complete but too young for the
  // cutoff of 100.
  archived({archived_job("done", JobStatus::Complete, 10), archived_job("dead", JobStatus::Dead, 10),
            archived_job("gone", JobStatus::Cancelled, 10), archived_job("new", JobStatus::Complete, 500)});
  insert_rows(store(), [](SqlDialect d) {
    // The history is stamped 999, far past the cutoff of 100, so it can only disappear because its
    // job is purged and not because of its own age.
    return std::vector<sql::Rendered>{sql::insert_task_logs(d, LogEntry{"l1", "done", "t", "INFO", "m", {}, 999, {}}),
                                      sql::insert_job_errors(d, JobError{"e1", "done", 0, "x", 999}),
                                      sql::insert_task_metrics(d, MetricEntry{"m1", "t", "done", 1, 0, true, 999, {}}),
                                      sql::insert_task_logs(d, LogEntry{"l2", "dead", "t", "INFO", "m", {}, 999, {}})};
  });
  EXPECT_EQ(ok(store().purge_completed(100)), 1u);
  EXPECT_EQ(strings("SELECT id FROM archived_jobs ORDER BY id"), (std::vector<std::string>{"dead", "gone", "new"}));
  // The log of "dead" stays because its job stays, which shows that the history delete is tied to
  // the purged ids.
  EXPECT_EQ(strings("SELECT job_id FROM task_logs"), std::vector<std::string>{"dead"});
  EXPECT_EQ(count("SELECT count(*) FROM job_errors") + count("SELECT count(*) FROM task_metrics"), 0);
}

TEST_P(Retention, WindowAndOwnTtlPasses) {
  const std::int64_t now = now_ms();
  // purge_completed_with_ttl is given no current time, so completion times are counted back from
  // the clock. With a life of 60000 ms, a row that is 61000 ms old ran out a second ago and one of
  // 59000 ms still has about a second left.
  archived({archived_job("ttl-out", JobStatus::Complete, now - 61000, std::nullopt, 60000),
            archived_job("ttl-in", JobStatus::Complete, now - 59000, std::nullopt, 60000),
            archived_job("old", JobStatus::Dead, 5)});
  // No window: only the row whose own time to live ran out goes; the old row without one stays.
  EXPECT_EQ(ok(store().purge_completed_with_ttl(std::nullopt)), 1u);
  EXPECT_EQ(strings("SELECT id FROM archived_jobs ORDER BY id"), (std::vector<std::string>{"old", "ttl-in"}));
  // A window never reaches a row with its own time to live.
  EXPECT_EQ(ok(store().purge_completed_with_ttl(now)), 1u);
  EXPECT_EQ(strings("SELECT id FROM archived_jobs"), std::vector<std::string>{"ttl-in"});

  // Dead letters of one call are one millisecond apart, so "plain" gets times 10 and 11. The
  // window of 11 below therefore takes the first and leaves plain-00001.
  store_dead_letters(store(), "ttl", 1, now - 61000, std::nullopt, 60000);
  store_dead_letters(store(), "plain", 2, 10);
  EXPECT_EQ(ok(store().purge_dead_with_ttl(std::nullopt)), 1u);
  EXPECT_EQ(ok(store().purge_dead_with_ttl(11)), 1u);
  EXPECT_EQ(strings("SELECT id FROM dead_letter"), std::vector<std::string>{"plain-00001"});
}

TEST_P(Retention, AHugeTimeToLiveNeitherExpiresNorOverflows) {
  // This is 807 below the largest 64-bit value, so adding it to a present-day time in milliseconds
  // would overflow. The expiry check has to cope with that without an error and without treating
  // the row as expired.
  const std::int64_t huge = 9'223'372'036'854'775'000;
  const std::int64_t now = now_ms();
  archived({archived_job("kept", JobStatus::Complete, now - 10, std::nullopt, huge)});
  store_dead_letters(store(), "kept", 1, now - 10, std::nullopt, huge);
  RetentionCutoffs cutoffs;
  cutoffs.now = now;
  // Both rows are 10 ms older than these windows, so they would be counted if a window applied to
  // rows with their own time to live.
  cutoffs.archived_jobs = now;
  cutoffs.dead_letter = now;
  EXPECT_EQ(ok(store().dry_run_retention(cutoffs)), (RetentionCounts{0, 0, 0, 0, 0}));
  EXPECT_EQ(ok(store().purge_completed_with_ttl(now)), 0u);
  EXPECT_EQ(ok(store().purge_dead_with_ttl(now)), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs") + count("SELECT count(*) FROM dead_letter"), 2);
}

TEST_P(Retention, PurgeDeadWithAndWithoutNamespace) {
  store_dead_letters(store(), "a", 2, 10, "a");
  store_dead_letters(store(), "b", 2, 10, "b");
  store_dead_letters(store(), "none", 2, 10);
  // This row is in namespace "a" too but is past the cutoff, so it survives both purges.
  store_dead_letters(store(), "young", 1, 1000, "a");
  EXPECT_EQ(ok(store().purge_dead("a", 100)), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM dead_letter WHERE namespace = 'a'"), 1);
  // No namespace means every namespace here: the two rows of "b" and the two without one go. The
  // trims read a missing namespace differently, as just the rows that have none.
  EXPECT_EQ(ok(store().purge_dead(std::nullopt, 100)), 4u);
  EXPECT_EQ(strings("SELECT id FROM dead_letter"), std::vector<std::string>{"young-00000"});
}

TEST_P(Retention, TrimsRemoveTheOldestOfOneNamespaceFirst) {
  // Equal completion times are broken by id.
  archived({archived_job("a3", JobStatus::Complete, 50, "a"), archived_job("a1", JobStatus::Complete, 50, "a"),
            archived_job("a2", JobStatus::Complete, 50, "a"), archived_job("a0", JobStatus::Complete, 10, "a"),
            archived_job("n1", JobStatus::Complete, 1), archived_job("n2", JobStatus::Complete, 2)});
  // Four rows with a quota of 2 leave two to remove. The order is a0 at 10, then a1, a2 and a3 at
  // 50, so a0 and a1 go.
  EXPECT_EQ(ok(store().trim_archived_over("a", 2)), 2u);
  EXPECT_EQ(strings("SELECT id FROM archived_jobs WHERE namespace = 'a' ORDER BY id"),
            (std::vector<std::string>{"a2", "a3"}));
  EXPECT_EQ(ok(store().trim_archived_over("a", 5)), 0u);
  // Without a namespace only the rows that have none are trimmed.
  EXPECT_EQ(ok(store().trim_archived_over(std::nullopt, 1)), 1u);
  EXPECT_EQ(strings("SELECT id FROM archived_jobs ORDER BY id"), (std::vector<std::string>{"a2", "a3", "n2"}));

  store_dead_letters(store(), "d", 5, 100, "a");
  store_dead_letters(store(), "e", 2, 1);
  // Five rows over a quota of 2 lose the three oldest, d-00000 to d-00002. The older "e" rows are
  // untouched because they have no namespace.
  EXPECT_EQ(ok(store().trim_dead_over("a", 2)), 3u);
  EXPECT_EQ(strings("SELECT id FROM dead_letter WHERE namespace = 'a' ORDER BY id"),
            (std::vector<std::string>{"d-00003", "d-00004"}));
  // A negative quota keeps nothing, and the count is the two rows really removed, not the
  // difference of three.
  EXPECT_EQ(ok(store().trim_dead_over(std::nullopt, -1)), 2u);
}

TEST_P(Retention, TrimOf1200GoesInBatchesOf500500And200AndLeavesTheNewest) {
  store_dead_letters(store(), "x", 1300, 100);
  std::vector<std::int64_t> limits;
  auto total = on_side([&](const auto& side) {
    // trim_in_batches takes the number of rows to remove and passes each batch its limit, so 1200
    // is split into 500, 500 and 200.
    return trim_in_batches(1200, [&](std::int64_t limit) {
      limits.push_back(limit);
      return retention::trim_dead_batch(side, std::nullopt, limit);
    });
  });
  EXPECT_EQ(ok(std::move(total)), 1200u);
  EXPECT_EQ(limits, (std::vector<std::int64_t>{500, 500, 200}));
  // Ids are zero-padded, so text order equals number order: after 1200 removals the oldest row
  // left is x-01200.
  EXPECT_EQ(strings("SELECT min(id) FROM dead_letter"), std::vector<std::string>{"x-01200"});
  // trim_dead_over takes the number to keep instead: 100 rows are left, 40 stay and 60 go.
  EXPECT_EQ(ok(store().trim_dead_over(std::nullopt, 40)), 60u);
  EXPECT_EQ(strings("SELECT min(id) FROM dead_letter"), std::vector<std::string>{"x-01260"});
}

// principal_kind is left at its default, which the append test below reads back as "token".
AuditRecord audit(std::string id, std::string ns, std::int64_t at, std::string access) {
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
}

TEST_P(Retention, AuditAppendSkipsStoredIdsAndThePruneRunsBothPassesInItsNamespace) {
  // An empty list must be accepted as a call with nothing to do.
  ok(store().append_audit_records({}));
  ok(store().append_audit_records({audit("old-write", "a", 10, "write")}));
  // Reuses a stored id with another access and outcome. It sits in the middle of the next batch,
  // so skipping it must not stop the records after it.
  AuditRecord changed = audit("old-write", "a", 10, "read");
  changed.outcome = "changed";
  ok(store().append_audit_records({audit("mid-read", "a", 50, "read"), changed, audit("mid-write", "a", 50, "write"),
                                   audit("new-read", "a", 200, "read"), audit("other", "b", 10, "write")}));
  // The first record stored under an id wins, so neither changed field shows up.
  EXPECT_EQ(strings("SELECT outcome || ' ' || access || ' ' || principal_kind FROM audit_log WHERE id = 'old-write'"),
            std::vector<std::string>{"ok write token"});
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 5);
  // The write before 20 and the read before 100 go; the write at 50 and the read at 200 stay.
  EXPECT_EQ(ok(store().purge_audit_log("a", AuditCutoffs{20, 100})), 2u);
  EXPECT_EQ(strings("SELECT id FROM audit_log ORDER BY id"),
            (std::vector<std::string>{"mid-write", "new-read", "other"}));
}

TEST_P(Retention, DryRunCountsWithoutDeleting) {
  archived(
      {archived_job("old", JobStatus::Complete, 10), archived_job("ttl", JobStatus::Complete, 10, std::nullopt, 5)});
  store_dead_letters(store(), "d", 3, 10);
  logs(2, 10);
  RetentionCutoffs cutoffs;
  // The dry run takes its current time from the cutoffs. The row "ttl" ended at 10 + 5 = 15, long
  // before this.
  cutoffs.now = 1000000;
  // With no windows set, only the row whose own life ran out is counted.
  EXPECT_EQ(ok(store().dry_run_retention(cutoffs)), (RetentionCounts{1, 0, 0, 0, 0}));
  cutoffs.archived_jobs = 100;
  cutoffs.dead_letter = 12;
  cutoffs.task_logs = 100;
  cutoffs.task_metrics = 100;
  cutoffs.job_errors = 100;
  // Now "old" falls under its window and joins "ttl". The dead letters are at 10, 11 and 12, so a
  // cutoff of 12 counts two, and both logs count.
  EXPECT_EQ(ok(store().dry_run_retention(cutoffs)), (RetentionCounts{2, 2, 2, 0, 0}));
  // Two archived jobs and three dead letters are all still stored.
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs") + count("SELECT count(*) FROM dead_letter"), 5);
}

TARVOK_STORAGE_BACKENDS(Retention, TestBackend::Sqlite, TestBackend::Postgres);

}  // namespace
}  // namespace tarvok::testing

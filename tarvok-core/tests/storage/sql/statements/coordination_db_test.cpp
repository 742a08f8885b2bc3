// The coordination statements run on real SQLite files and PostgreSQL schemas carrying the core
// schema: the guards that let processes share a database (claim take-over, settings
// compare-and-set, lock ownership, the guarded periodic advance), the namespace scoping, the
// cut-off boundaries, and the dialect differences of the upserts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "migrations/core_migrations.hpp"
#include "storage/postgres/migration_session.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql/statements/coordination_rows.hpp"
#include "storage/sql/statements/execution_claims_update.hpp"
#include "storage/sql/statements/schedules_settings.hpp"
#include "storage/sql/statements/statement_db.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/migration_driver.hpp"
#include "storage/sqlite/binding.hpp"
#include "support/pg_test_schema.hpp"
#include "support/sql_test_db.hpp"

namespace tarvok::sql {
namespace {

using Strings = std::vector<std::string>;
// In the by-name writes and the plain listings, the empty optional selects rows whose namespace is
// NULL; it does not mean "any namespace". The due list is the exception: there it lifts the
// filter.
const std::optional<std::string> kNoNs;
const std::optional<std::string> kAcme = "acme";

// Runs a statement on a given connection, not on the fixture's own, which the racing writers need.
// The downcasts are unchecked, so dialect() has to agree with the concrete type of db. Errors come
// back as a Result and no assertion is made here.
Result<std::int64_t> exec_on(testing::SqlTestDb& db, const Rendered& r) {
  if (db.dialect() == SqlDialect::Postgres) return pg_execute(static_cast<testing::PgTestDb&>(db).conn(), r);
  return sqlite_execute(static_cast<testing::SqliteTestDb&>(db).conn(), r);
}

// Adds readers on top of the inherited exec and rows, so a test can write through one statement
// and verify through another. d() is the dialect the current instance runs on.
class CoordinationDbTest : public StatementDbTest {
 protected:
  // For set-up and row states that the statements under test do not produce. ASSERT_TRUE leaves
  // only this function, so after a failure the calling test goes on with its next line.
  void raw(const std::string& sql) {
    auto done = db().execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }
  // Sorting takes the row order out of the comparison, so the tests do not depend on the order a
  // statement returns. Expected lists must be sorted as well; duplicates are kept and would show
  // up as a mismatch.
  Strings sorted_texts(const Rendered& r) {
    Strings s = rows<std::string>(r, [](auto& row) { return row.text(); });
    std::sort(s.begin(), s.end());
    return s;
  }

  // An absent lock is nullopt, not a failure, so tests can assert that a row is gone. Use -> on
  // the result only where the row is known to exist.
  std::optional<DistributedLockRow> lock(std::string_view name) {
    auto got = rows<DistributedLockRow>(select_lock_by_name(d(), name),
                                        [](auto& row) { return read_distributed_lock_row(row); });
    return got.empty() ? std::nullopt : std::optional(got.front());
  }
  std::optional<SettingRow> setting(std::string_view key) {
    auto got = rows<SettingRow>(select_setting_by_key(d(), key), [](auto& row) { return read_setting_row(row); });
    return got.empty() ? std::nullopt : std::optional(got.front());
  }
  // Entries keep the order the statement returns, so tests index into the list only when it holds
  // a single entry and otherwise compare its size.
  std::vector<PeriodicEntry> periodic(const std::optional<std::string>& ns) {
    return rows<PeriodicEntry>(select_periodic_tasks(d(), ns), [](auto& row) { return read_periodic_entry(row); });
  }
  std::vector<WorkerRow> workers_of(const std::optional<std::string>& ns) {
    return rows<WorkerRow>(select_workers_in_namespace(d(), ns), [](auto& row) { return read_worker_row(row); });
  }
  // The epoch is read as a nullable column, hence the optional; comparing it with a plain number
  // also fails when it is null.
  struct Owner {
    std::string worker_id;
    std::optional<std::int64_t> epoch;
  };
  // The columns are read in the order the statement selects them, worker first, then epoch. The
  // return type is spelled out because the body can yield either an error through TRY or a
  // finished Owner.
  std::optional<Owner> claim_owner(std::string_view job_id) {
    auto got = rows<Owner>(select_claim_owner_by_job(d(), job_id), [](auto& row) -> Result<Owner> {
      Owner o;
      o.worker_id = TRY(row.text());
      o.epoch = TRY(row.opt_int8());
      return o;
    });
    return got.empty() ? std::nullopt : std::optional(got.front());
  }
};

// Runs the TEST_P bodies once on SQLite and once on PostgreSQL. An expectation must therefore hold
// on both unless the test branches on d().
INSTANTIATE_TEST_SUITE_P(Dialects, CoordinationDbTest, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         testing::dialect_name);

// Builds an enabled registration with a fixed task and queue. last_run, args and kwargs are left
// untouched, so a test that needs them sets them itself.
PeriodicEntry registration(std::string name, std::optional<std::string> ns, std::string cron,
                           std::optional<std::string> tz, std::int64_t next_run) {
  PeriodicEntry e;
  e.name = std::move(name);
  e.task_name = "report";
  e.cron_expr = std::move(cron);
  e.queue = "default";
  e.enabled = true;
  e.next_run = next_run;
  e.timezone = std::move(tz);
  e.namespace_ = std::move(ns);
  return e;
}

// ---- execution claims --------------------------------------------------------------------------

// The statements of two racing writers, round by round; each writer runs on a connection of its
// own, both start together. Several rounds, so the writers really overlap on some of them.
struct Race {
  // The two lists run in parallel: first[i] and second[i] aim at the same row and carry the same
  // guard, but write different values.
  std::vector<Rendered> first, second;
};

// The rows and both writers' statements are prepared up front on the fixture's connection, so the
// threads do nothing but execute. Three guards are raced one after the other, on rows of different
// tables. In a round the loser must see zero changed rows, because the winner's write has already
// made its guard false.
TEST_P(CoordinationDbTest, OfTwoConcurrentGuardedWritesExactlyOneWins) {
  constexpr int kRounds = 20;
  auto key = [](const char* what, int i) { return std::string(what) + std::to_string(i); };
  Race takeover, cas, advance;
  for (int i = 0; i < kRounds; ++i) {
    // Both take-overs in a round expect the owner "gone". Once one has stored its own name, the
    // other's expected owner no longer matches.
    ASSERT_EQ(exec(insert_execution_claims(d(), {key("j", i), "gone", 10, 1})), 1);
    ASSERT_EQ(exec(upsert_dashboard_settings(d(), key("k", i), "old", 1)), 1);
    ASSERT_EQ(exec(insert_periodic_tasks(d(), registration(key("p", i), kNoNs, "* * * * *", std::nullopt, 1000))), 1);
    // The epoch encodes writer and round: in round 3 "wa" writes 103 and "wb" writes 203. A write
    // that landed on the wrong row would be noticed later.
    for (auto [race, owner, epoch] :
         {std::tuple{&takeover.first, "wa", 100}, std::tuple{&takeover.second, "wb", 200}}) {
      race->push_back(update_execution_claims_claim(d(), key("j", i), "gone", owner, 50, epoch + i).value());
    }
    // Both new values differ from "old". If a writer stored "old" again, the other's guard would
    // still match and both would count as winners.
    cas.first.push_back(update_dashboard_settings_value_if(d(), key("k", i), "old", "a", 2).value());
    cas.second.push_back(update_dashboard_settings_value_if(d(), key("k", i), "old", "b", 3).value());
    // The arguments after the name are the new last_run, the new next_run and the next_run the
    // caller saw. Both writers saw 1000 and move it to 2000 or 3000, so whichever comes second no
    // longer finds 1000.
    advance.first.push_back(update_periodic_tasks_run_times_guarded(d(), kNoNs, key("p", i), 1000, 2000, 1000).value());
    advance.second.push_back(
        update_periodic_tasks_run_times_guarded(d(), kNoNs, key("p", i), 1000, 3000, 1000).value());
  }
  for (auto [name, race] : {std::pair{"take-over", &takeover}, std::pair{"compare-and-set", &cas},
                            std::pair{"guarded advance", &advance}}) {
    SCOPED_TRACE(name);
    // Connections are opened for each race, one per thread. They are checked before a thread
    // exists, since leaving the test with a joinable std::thread would terminate the process.
    auto a = connect_again();
    auto b = connect_again();
    ASSERT_TRUE(a && b);
    // Each thread writes only to its own vector, already at full size, and the main thread reads
    // them after the joins. No lock is needed for that reason.
    std::vector<std::int64_t> changed[2] = {std::vector<std::int64_t>(kRounds), std::vector<std::int64_t>(kRounds)};
    // A latch cannot be reset, so each race gets a new one. The count of 2 matches the two
    // writers; neither executes its first statement until both have arrived.
    std::latch start(2);
    auto writer = [&](testing::SqlTestDb& conn, const std::vector<Rendered>& statements,
                      std::vector<std::int64_t>& out) {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // A failed statement is recorded as -1, which keeps it apart from 0, a guard that did not
        // match. The judgement is left to the main thread after the joins.
        auto got = exec_on(conn, statements[i]);
        out[i] = got ? *got : -1;
      }
    };
    // std::thread copies its arguments, so the connection, statements and result vector are
    // wrapped in references. The locals outlive the threads because both are joined before the
    // loop body ends.
    std::thread ta(writer, std::ref(**a), std::cref(race->first), std::ref(changed[0]));
    std::thread tb(writer, std::ref(**b), std::cref(race->second), std::ref(changed[1]));
    ta.join();
    tb.join();
    for (int i = 0; i < kRounds; ++i) {
      SCOPED_TRACE("round " + std::to_string(i));
      // These checks must come before the sum: a failure and a double change, -1 + 2, would also
      // add up to 1.
      ASSERT_GE(changed[0][i], 0);
      ASSERT_GE(changed[1][i], 0);
      EXPECT_EQ(changed[0][i] + changed[1][i], 1);
    }
    // What is stored is the winner's write.
    for (int i = 0; i < kRounds; ++i) {
      const bool first_won = changed[0][i] == 1;
      // The pointer tells which race this is. The take-over and the compare-and-set are compared
      // with the recorded winner; the guarded advance is checked after the loop, over its rows
      // together.
      if (race == &takeover) {
        auto owner = claim_owner(key("j", i));
        ASSERT_TRUE(owner);
        EXPECT_EQ(owner->worker_id, first_won ? "wa" : "wb");
        // With i = 3 the stored epoch must be 103 if the first writer won and 203 otherwise, so
        // owner and epoch have to come from the same write.
        EXPECT_EQ(owner->epoch, (first_won ? 100 : 200) + i);
      } else if (race == &cas) {
        EXPECT_EQ(setting(key("k", i))->value, first_won ? "a" : "b");
      }
    }
  }
  // Both writers store last_run 1000, so only next_run differs. Either value is accepted here; a
  // next_run still at 1000 would mean that neither advance was stored.
  for (const PeriodicEntry& e : periodic(kNoNs)) {
    EXPECT_EQ(e.last_run, 1000) << e.name;
    EXPECT_TRUE(e.next_run == 2000 || e.next_run == 3000) << e.name;
  }
}

// Whatever way a second claim is refused, as an error or as zero rows, the first claim must
// survive unchanged. That is checked once at the end for both dialects.
TEST_P(CoordinationDbTest, ClaimingAJobThatHasAClaim) {
  ASSERT_EQ(exec(insert_execution_claims(d(), {"j1", "w1", 10, 1})), 1);
  if (d() == SqlDialect::Sqlite) {
    // SQLite learns of the existing claim from the unique-key violation.
    auto again = try_exec(insert_execution_claims(d(), {"j1", "w2", 20, 2}));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_constraint_violation()) << again.error().display();
  } else {
    // The PostgreSQL variant reports the existing claim as zero changed rows and no error, so the
    // caller has to look at the count.
    EXPECT_EQ(exec(insert_execution_claims_if_absent_pg({"j1", "w2", 20, 2})), 0);
    // The batch returns only the jobs it claimed, each with its own epoch.
    const ExecutionClaimRow batch[] = {{"j0", "w2", 20, 5}, {"j1", "w2", 20, 6}, {"j2", "w2", 20, 7}};
    struct Claimed {
      std::string job_id;
      std::int64_t epoch;
    };
    // "j1", already claimed, sits in the middle of the batch on purpose. The epochs 5 and 7 for
    // "j0" and "j2" show that leaving out a row does not shift the others' epochs; a shifted
    // result would give 6 for "j2".
    auto claimed = rows<Claimed>(insert_execution_claims_batch_pg(batch), [](auto& row) -> Result<Claimed> {
      Claimed c;
      c.job_id = TRY(row.text());
      c.epoch = TRY(row.int8());
      return c;
    });
    std::sort(claimed.begin(), claimed.end(), [](auto& x, auto& y) { return x.job_id < y.job_id; });
    ASSERT_EQ(claimed.size(), 2u);
    EXPECT_EQ(claimed[0].job_id, "j0");
    EXPECT_EQ(claimed[0].epoch, 5);
    EXPECT_EQ(claimed[1].job_id, "j2");
    EXPECT_EQ(claimed[1].epoch, 7);
    // An empty batch must still render to a statement that executes, and it inserts nothing.
    EXPECT_EQ(exec(insert_execution_claims_batch_pg(std::span<const ExecutionClaimRow>{})), 0);

    // 12000 claims take three statements, each within PostgreSQL's parameter limit; the jobs
    // claimed above come back from none of them.
    std::vector<ExecutionClaimRow> many;
    // The names run from "j0" to "j11999", so they include "j0", "j1" and "j2", which are claimed
    // by now. That leaves 12000 - 3 = 11997 new claims.
    for (int i = 0; i < 12000; ++i) many.push_back({"j" + std::to_string(i), "w3", 30, i});
    std::size_t returned = 0;
    for (const Rendered& statement : insert_execution_claims_batches_pg(many)) {
      // Only the number of returned jobs matters here. The epoch column is still read, so a value
      // that cannot be decoded is reported, and is then dropped.
      returned += rows<std::string>(statement, [](auto& row) -> Result<std::string> {
                    std::string job = TRY(row.text());
                    TRY(row.int8());
                    return job;
                  }).size();
    }
    EXPECT_EQ(returned, 12000u - 3u);
  }
  // Still worker "w1" with epoch 1: none of the later attempts by "w2" or "w3" changed the row.
  auto owner = claim_owner("j1");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->worker_id, "w1");
  EXPECT_EQ(owner->epoch, 1);
}

// Two statements with different boundaries are measured against the same five claims. The settle
// clear looks only at the deadline; the purge looks at the claim's age and, when a deadline is
// set, at that too.
TEST_P(CoordinationDbTest, ClaimCutOffBoundaries) {
  const std::int64_t cutoff = 1000, now = 2000;
  // The last two fields are independent expectations: each describes what happens to a freshly
  // stamped row, not what one statement does after the other.
  struct Row {
    const char* job;
    std::int64_t claimed_at;
    std::optional<std::int64_t> deadline;
    bool purged;   // by delete_execution_claims_stale(cutoff, now)
    bool cleared;  // by the settle clear with the deadline guard at now
  };
  const Row table[] = {
      {"old-no-deadline", 999, std::nullopt, true, false},
      {"at-cutoff", 1000, std::nullopt, false, false},  // claimed_at < cutoff is false
      {"deadline-now", 999, 2000, false, true},         // purge needs < now, the clear takes <= now
      {"deadline-passed", 999, 1999, true, true},
      {"deadline-ahead", 999, 5000, false, false},  // older than the cut-off but still settling
  };
  // No statement stamps a deadline; the fixture writes them as an outside writer would.
  auto stamp = [&] {
    for (const Row& r : table) {
      ASSERT_EQ(exec(insert_execution_claims(d(), {r.job, "w1", r.claimed_at, 1})), 1);
      // Rows without a deadline keep NULL in the column, which the clear must not match and the
      // purge must treat as having nothing left to wait for.
      if (r.deadline) {
        raw("UPDATE execution_claims SET settle_deadline_ms = " + std::to_string(*r.deadline) + " WHERE job_id = '" +
            r.job + "'");
      }
    }
  };
  stamp();
  for (const Row& r : table) {
    SCOPED_TRACE(r.job);
    // With now = 2000, the deadlines 2000 and 1999 are cleared, 5000 stays, and the two claims
    // without a deadline count as zero changes.
    EXPECT_EQ(exec(update_execution_claims_settle_deadline(d(), r.job, SettleDeadlineGuard::DeadlineAtMost, now)),
              r.cleared ? 1 : 0);
    // A cleared deadline is not cleared twice.
    EXPECT_EQ(exec(update_execution_claims_settle_deadline(d(), r.job, SettleDeadlineGuard::DeadlineAtMost, now)), 0);
  }
  // The clears have emptied two deadlines, so the purge needs fresh rows. Without them
  // "deadline-now" would be an old claim with no deadline and would be purged just like
  // "old-no-deadline".
  raw("DELETE FROM execution_claims");
  stamp();
  // The expectations come from the table: two claims purged, and "at-cutoff", "deadline-ahead" and
  // "deadline-now" surviving. A row added to the table must also be added to the name list queried
  // below.
  std::int64_t want_purged = 0;
  Strings survivors;
  for (const Row& r : table) {
    if (r.purged) {
      ++want_purged;
    } else {
      survivors.push_back(r.job);
    }
  }
  std::sort(survivors.begin(), survivors.end());
  EXPECT_EQ(exec(delete_execution_claims_stale(d(), cutoff, now)), want_purged);
  // The query names the purged jobs too, so a claim that was wrongly kept would appear in the
  // result.
  EXPECT_EQ(sorted_texts(select_claimed_job_ids_in(
                d(), {"old-no-deadline", "at-cutoff", "deadline-now", "deadline-passed", "deadline-ahead"})),
            survivors);
}

TEST_P(CoordinationDbTest, SettleClearByEpochAndClaimListings) {
  ASSERT_EQ(exec(insert_execution_claims(d(), {"j1", "w1", 10, 7})), 1);
  ASSERT_EQ(exec(insert_execution_claims(d(), {"j2", "w2", 10, 8})), 1);
  // Has no WHERE clause, so both claims get the same deadline and only the epoch guard can tell
  // them apart.
  raw("UPDATE execution_claims SET settle_deadline_ms = 500");
  struct Deadline {
    std::string job_id;
    std::optional<std::int64_t> deadline;
  };
  auto read_deadline = [](auto& row) -> Result<Deadline> {
    Deadline x;
    x.job_id = TRY(row.text());
    x.deadline = TRY(row.opt_int8());
    return x;
  };
  EXPECT_EQ(rows<Deadline>(select_claim_deadlines_in(d(), {"j1", "j2"}), read_deadline).size(), 2u);
  // Epoch 99 is not the stored 7, so a holder from another epoch cannot clear the deadline. The
  // matching call then changes exactly one row.
  EXPECT_EQ(exec(update_execution_claims_settle_deadline(d(), "j1", SettleDeadlineGuard::Epoch, 99)), 0);
  EXPECT_EQ(exec(update_execution_claims_settle_deadline(d(), "j1", SettleDeadlineGuard::Epoch, 7)), 1);
  // The claim "j1" still exists, but the listing leaves out claims without a deadline, so only
  // "j2" remains.
  auto left = rows<Deadline>(select_claim_deadlines_in(d(), {"j1", "j2"}), read_deadline);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].job_id, "j2");
  EXPECT_EQ(left[0].deadline, 500);
  // An empty list has to render to valid SQL that matches nothing. The worker listing below goes
  // the other way, since it excludes the names it is given.
  EXPECT_TRUE(rows<Deadline>(select_claim_deadlines_in(d(), {}), read_deadline).empty());
  EXPECT_TRUE(sorted_texts(select_claimed_job_ids_in(d(), {})).empty());

  // Claims of workers outside the live list; an empty list yields every claim.
  auto orphan_jobs = [&](Strings live) {
    // The statement returns job and worker; the worker is read and dropped, as the comparison is
    // about jobs only.
    Strings jobs =
        rows<std::string>(select_claims_not_by_workers(d(), std::move(live)), [](auto& row) -> Result<std::string> {
          std::string job = TRY(row.text());
          TRY(row.text());
          return job;
        });
    std::sort(jobs.begin(), jobs.end());
    return jobs;
  };
  EXPECT_EQ(orphan_jobs({"w1"}), Strings{"j2"});
  // The extra parentheses are needed because a macro splits its arguments at commas inside braces.
  EXPECT_EQ(orphan_jobs({}), (Strings{"j1", "j2"}));
  EXPECT_EQ(orphan_jobs({"w1", "w2"}), Strings{});

  // Two delete statements are tried on one row: the first removes it, so the second must report
  // zero.
  EXPECT_EQ(exec(delete_execution_claims_by_job_grouped(d(), "j1")), 1);
  EXPECT_EQ(exec(delete_execution_claims_by_job(d(), "j1")), 0);
  EXPECT_FALSE(claim_owner("j1"));
}

// ---- workers -----------------------------------------------------------------------------------

TEST_P(CoordinationDbTest, WorkerCutOffBoundaries) {
  const std::int64_t cutoff = 1000;
  // One worker on each side of the cut-off and one exactly on it. Stale means strictly below 1000,
  // live means 1000 or above, so no worker falls into both lists or into neither.
  for (auto [id, beat] : {std::pair{"w999", 999}, std::pair{"w1000", 1000}, std::pair{"w1001", 1001}}) {
    WorkerRow w{id, beat, "default", "active", {}, {}, {}, 1, {}, {}, {}, {}, {}, {}, {}, {}};
    ASSERT_EQ(exec(upsert_workers(d(), w)), 1);
  }
  EXPECT_EQ(sorted_texts(select_stale_worker_ids(d(), cutoff)), Strings{"w999"});
  EXPECT_EQ(sorted_texts(select_live_worker_ids(d(), cutoff)), (Strings{"w1000", "w1001"}));
  // The delete re-checks the cut-off: a worker in the list whose heartbeat is not stale stays.
  EXPECT_EQ(exec(delete_workers_stale(d(), {"w999", "w1000", "w1001"}, cutoff)), 1);
  // With a cut-off of 0 the live list covers every remaining worker, which shows exactly what the
  // delete left behind.
  EXPECT_EQ(sorted_texts(select_live_worker_ids(d(), 0)), (Strings{"w1000", "w1001"}));
}

TEST_P(CoordinationDbTest, WorkerRegistrationHeartbeatAndDrain) {
  WorkerRow first{"w1", 100,   "default", "active", "{\"t\":1}", "{\"gpu\":1}", "ok", 4,
                  100,  "box", 4242,      "thread", "py",        "1.2",         "fp", std::nullopt};
  ASSERT_EQ(exec(upsert_workers(d(), first)), 1);
  WorkerRow again = first;
  // emplace returns a reference to the new value, so this one line sets both times to 200.
  again.last_heartbeat = again.started_at.emplace(200);
  // With no tags in the second registration, the upsert must keep the stored ones and not
  // overwrite them with NULL.
  again.tags.reset();
  again.queues = "default,mail";
  exec(upsert_workers(d(), again));
  auto stored = workers_of(kNoNs);
  ASSERT_EQ(stored.size(), 1u);
  // Only what the registration gives is updated.
  EXPECT_EQ(stored[0].tags, first.tags);
  EXPECT_EQ(stored[0].queues, "default,mail");
  EXPECT_EQ(stored[0].last_heartbeat, 200);
  EXPECT_EQ(stored[0].started_at, 200);
  EXPECT_EQ(stored[0].hostname, "box");

  // Unlike a repeated registration, a heartbeat without a health value leaves resource_health
  // empty.
  EXPECT_EQ(exec(update_workers_heartbeat(d(), "w1", 300, std::nullopt)), 1);
  stored = workers_of(kNoNs);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].last_heartbeat, 300);
  EXPECT_EQ(stored[0].resource_health, std::nullopt);

  // The drain request reaches only a worker of the caller's namespace.
  WorkerRow other{"w2", 100, "default", "active", {}, {}, {}, 1, {}, {}, {}, {}, {}, {}, {}, "acme"};
  ASSERT_EQ(exec(upsert_workers(d(), other)), 1);
  // Three mismatches, each changing nothing: no namespace against "acme", "acme" against a worker
  // without one, and a different name. A missing namespace is therefore no wildcard for this
  // write.
  EXPECT_EQ(exec(update_workers_status_filtered(d(), "w2", kWorkerStatusDraining, kNoNs)), 0);
  EXPECT_EQ(exec(update_workers_status_filtered(d(), "w1", kWorkerStatusDraining, kAcme)), 0);
  EXPECT_EQ(exec(update_workers_status_filtered(d(), "w2", kWorkerStatusDraining, std::string("other"))), 0);
  EXPECT_EQ(exec(update_workers_status_filtered(d(), "w2", kWorkerStatusDraining, kAcme)), 1);
  EXPECT_EQ(sorted_texts(select_worker_status(d(), "w2")), Strings{"draining"});
  EXPECT_EQ(sorted_texts(select_worker_status(d(), "w1")), Strings{"active"});
  // The unfiltered update takes no namespace and reaches "w2" by its id alone. It also restores
  // the status so that the whole-row comparison below can match the row as registered.
  EXPECT_EQ(exec(update_workers_status(d(), "w2", kWorkerStatusActive)), 1);
  EXPECT_EQ(sorted_texts(select_worker_status(d(), "w2")), Strings{"active"});
  EXPECT_TRUE(sorted_texts(select_worker_status(d(), "nobody")).empty());

  ASSERT_EQ(workers_of(kAcme).size(), 1u);
  EXPECT_EQ(workers_of(kAcme)[0], other);
  EXPECT_EQ(exec(delete_workers_by_id(d(), "w2")), 1);
  EXPECT_TRUE(workers_of(kAcme).empty());
}

// ---- distributed locks -------------------------------------------------------------------------

TEST_P(CoordinationDbTest, OnlyTheOwnerExtendsOrReleasesALock) {
  // The row reads as lock name, owner, time acquired and time of expiry.
  const DistributedLockRow held{"leader", "w1", 10, 100};
  ASSERT_EQ(exec(insert_distributed_locks(d(), held)), 1);
  EXPECT_EQ(exec(update_distributed_locks_expiry(d(), "leader", "w2", 900)), 0);
  EXPECT_EQ(exec(delete_distributed_locks_owned(d(), "leader", "w2")), 0);
  // Comparing the whole row shows that the refused attempts left the times alone as well as the
  // owner.
  EXPECT_EQ(lock("leader"), held);
  // The owner extends even a lease that has run out, as long as nobody reaped or took it.
  EXPECT_EQ(exec(update_distributed_locks_expiry(d(), "leader", "w1", 500)), 1);
  EXPECT_EQ(lock("leader")->expires_at, 500);

  // Acquiring over an existing row: PostgreSQL keeps it (the caller reads the owner back), SQLite
  // replaces it (its caller has found it expired under BEGIN EXCLUSIVE).
  exec(insert_distributed_locks(d(), {"leader", "w2", 20, 600}));
  EXPECT_EQ(lock("leader")->owner_id, d() == SqlDialect::Postgres ? "w1" : "w2");
  if (d() == SqlDialect::Postgres) {
    // The arguments hold only the new values and no expected owner. The lock passes from "w1" to
    // "w3" although the stored expiry is 500, so this update by itself does not protect a current
    // holder.
    EXPECT_EQ(exec(update_distributed_locks_owner_pg({"leader", "w3", 30, 700})), 1);
    EXPECT_EQ(lock("leader"), (DistributedLockRow{"leader", "w3", 30, 700}));
  }
  // The dialects have diverged by now: "w2" with expiry 600 on SQLite, "w3" with 700 on
  // PostgreSQL. Reading the values back lets the remaining checks be shared; on SQLite a now of
  // 599 removes nothing and 600 removes the lock.
  const std::string owner = lock("leader")->owner_id;
  const std::int64_t expiry = lock("leader")->expires_at;
  // A lock whose expiry equals now is expired.
  EXPECT_EQ(exec(delete_distributed_locks_expired(d(), expiry - 1)), 0);
  EXPECT_EQ(exec(delete_distributed_locks_expired(d(), expiry)), 1);
  EXPECT_FALSE(lock("leader"));
  // The expiry sweep has removed the row, so a new one is needed to show that the owner's release
  // deletes it.
  ASSERT_EQ(exec(insert_distributed_locks(d(), {"leader", owner, 10, 100})), 1);
  EXPECT_EQ(exec(delete_distributed_locks_owned(d(), "leader", owner)), 1);
  EXPECT_FALSE(lock("leader"));
}

// ---- settings ----------------------------------------------------------------------------------

TEST_P(CoordinationDbTest, SettingsCompareAndSet) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;    // the row before, written at updated_at 1
    std::optional<std::string> expected;  // nullopt: the key must be unset
    bool changed;
  };
  const Case cases[] = {
      {"expected value stored", "old", "old", true},
      {"another value stored", "other", "old", false},
      {"expected value on a missing key", std::nullopt, "old", false},
      {"unset key written when it must be unset", std::nullopt, std::nullopt, true},
      {"set key left alone when it must be unset", "old", std::nullopt, false},
  };
  // The key is deleted first so that no case sees the previous one's row. The count is ignored
  // because the key may not exist, as in the first case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(delete_dashboard_settings_by_key(d(), "k"));
    if (c.stored) {
      ASSERT_EQ(exec(upsert_dashboard_settings(d(), "k", *c.stored, 1)), 1);
    }
    // "Must be unset" cannot be expressed as a comparison with a stored value, so that case uses
    // an insert that gives way to an existing row.
    const Rendered write = c.expected ? update_dashboard_settings_value_if(d(), "k", *c.expected, "new", 9).value()
                                      : insert_dashboard_settings_if_absent(d(), "k", "new", 9);
    EXPECT_EQ(exec(write), c.changed ? 1 : 0);
    auto now = setting("k");
    if (c.changed) {
      // updated_at tells a real write from an untouched row: 9 comes from the tested write, 1 from
      // the set-up. A refused write must leave the time alone too.
      EXPECT_EQ(now, (SettingRow{"k", "new", 9}));
    } else if (c.stored) {
      EXPECT_EQ(now, (SettingRow{"k", *c.stored, 1}));
    } else {
      EXPECT_FALSE(now) << "a failed compare-and-set created the key";
    }
  }
}

TEST_P(CoordinationDbTest, SettingsSetListAndDelete) {
  ASSERT_EQ(exec(upsert_dashboard_settings(d(), "a", "1", 1)), 1);
  // The same key again replaces value and time. The listing must then hold one row for "a" with
  // "2" and 2, next to "b".
  exec(upsert_dashboard_settings(d(), "a", "2", 2));
  ASSERT_EQ(exec(upsert_dashboard_settings(d(), "b", "x", 3)), 1);
  auto all = rows<SettingRow>(select_settings_all(d()), [](auto& row) { return read_setting_row(row); });
  std::sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.key < y.key; });
  EXPECT_EQ(all, (std::vector<SettingRow>{{"a", "2", 2}, {"b", "x", 3}}));
  EXPECT_EQ(exec(delete_dashboard_settings_by_key(d(), "a")), 1);
  EXPECT_EQ(exec(delete_dashboard_settings_by_key(d(), "a")), 0);
  EXPECT_FALSE(setting("a"));
}

// ---- periodic tasks ----------------------------------------------------------------------------

TEST_P(CoordinationDbTest, ReRegistrationRecomputesNextRunOnlyWhenTheScheduleChanged) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_tz;
    std::string new_cron;
    std::optional<std::string> new_tz;
    // True when next_run must take the new registration's 7777, false when the stored 1000 has to
    // stay.
    bool replaced;
  };
  const std::string cron = "0 3 * * *";
  const Case cases[] = {
      {"same cron, no zone either side", std::nullopt, cron, std::nullopt, false},
      {"same cron, same zone", "Europe/Paris", cron, "Europe/Paris", false},
      {"zone added (even UTC)", std::nullopt, cron, "UTC", true},
      {"zone removed", "UTC", cron, std::nullopt, true},
      {"zone changed", "UTC", cron, "Europe/Paris", true},
      {"cron differs only in spacing", std::nullopt, "0  3 * * *", std::nullopt, true},
      {"cron changed with the same zone", "UTC", "0 4 * * *", "UTC", true},
  };
  // With and without a namespace: the statement's two placeholder layouts, run for real.
  for (const std::optional<std::string>& ns : {kNoNs, kAcme}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ns ? " in acme" : " without a namespace"));
      // Clears both namespaces, so each case starts from a single row and the size check below is
      // meaningful.
      raw("DELETE FROM periodic_tasks");
      PeriodicEntry first = registration("nightly", ns, cron, c.stored_tz, 1000);
      first.args = std::vector<std::uint8_t>{1};
      first.kwargs = std::vector<std::uint8_t>{9};  // only a hand-made row has kwargs
      ASSERT_EQ(exec(insert_periodic_tasks(d(), first)), 1);
      // These two writes create the state that a re-registration must not reset: a last fire time
      // of 900 and a disabled flag. next_run keeps the value 1000 it was inserted with.
      ASSERT_EQ(exec(update_periodic_tasks_run_times(d(), ns, "nightly", 900, 1000)), 1);
      ASSERT_EQ(exec(update_periodic_tasks_enabled(d(), ns, "nightly", false)), 1);

      // registration() yields an enabled entry without a last_run, args or kwargs. A stored row
      // that is still disabled with last_run 900 therefore proves that those two columns were not
      // taken from the new entry.
      PeriodicEntry next = registration("nightly", ns, c.new_cron, c.new_tz, 7777);
      next.task_name = "report_v2";
      next.queue = "slow";
      ASSERT_EQ(exec(update_periodic_tasks_definition(d(), next)), 1);
      auto stored = periodic(ns);
      ASSERT_EQ(stored.size(), 1u);
      // Going from "UTC" to no zone with the same cron gives 7777; the same cron and zone on both
      // sides gives 1000. The cron is compared as text, so an extra space counts as a change.
      EXPECT_EQ(stored[0].next_run, c.replaced ? 7777 : 1000);
      // The definition is rewritten; the pause and the last fire time are kept; args and kwargs
      // that the registration leaves out are cleared.
      EXPECT_EQ(stored[0].task_name, "report_v2");
      EXPECT_EQ(stored[0].cron_expr, c.new_cron);
      EXPECT_EQ(stored[0].queue, "slow");
      EXPECT_EQ(stored[0].timezone, c.new_tz);
      EXPECT_FALSE(stored[0].enabled);
      EXPECT_EQ(stored[0].last_run, 900);
      EXPECT_EQ(stored[0].args, std::nullopt);
      EXPECT_EQ(stored[0].kwargs, std::nullopt);
    }
  }
  // No row to rewrite: the registering operation inserts instead.
  EXPECT_EQ(exec(update_periodic_tasks_definition(d(), registration("weekly", kAcme, cron, std::nullopt, 1))), 0);
}

TEST_P(CoordinationDbTest, GuardedAdvanceFiresARegistrationOnce) {
  ASSERT_EQ(exec(insert_periodic_tasks(d(), registration("nightly", kNoNs, "0 3 * * *", std::nullopt, 1000))), 1);
  // Two schedulers saw it due with next_run 1000; only the first advance takes.
  EXPECT_EQ(exec(update_periodic_tasks_run_times_guarded(d(), kNoNs, "nightly", 1000, 2000, 1000)), 1);
  // The guard still expects 1000 while the row now holds 2000, so nothing changes. Its values 1001
  // and 2001 differ from the first call's, so the checks below would reveal a second write.
  EXPECT_EQ(exec(update_periodic_tasks_run_times_guarded(d(), kNoNs, "nightly", 1001, 2001, 1000)), 0);
  auto stored = periodic(kNoNs);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].last_run, 1000);
  EXPECT_EQ(stored[0].next_run, 2000);
}

TEST_P(CoordinationDbTest, PeriodicDueListAndNamespaceScope) {
  ASSERT_EQ(exec(insert_periodic_tasks(d(), registration("nightly", kNoNs, "* * * * *", std::nullopt, 1000))), 1);
  // The same name is accepted again under another namespace, so a registration is identified by
  // name and namespace together.
  ASSERT_EQ(exec(insert_periodic_tasks(d(), registration("nightly", kAcme, "* * * * *", std::nullopt, 1000))), 1);
  ASSERT_EQ(exec(insert_periodic_tasks(d(), registration("later", kAcme, "* * * * *", std::nullopt, 1001))), 1);
  // A next_run of 1 is long past, so once the entry is disabled only that flag can keep it off the
  // due list.
  ASSERT_EQ(exec(insert_periodic_tasks(d(), registration("off", kAcme, "* * * * *", std::nullopt, 1))), 1);
  ASSERT_EQ(exec(update_periodic_tasks_enabled(d(), kAcme, "off", false)), 1);

  auto due = [&](const std::optional<std::string>& ns) {
    Strings names;
    for (const PeriodicEntry& e : rows<PeriodicEntry>(select_periodic_tasks_due(d(), 1000, ns),
                                                      [](auto& row) { return read_periodic_entry(row); })) {
      // The namespace is appended, with "-" for none, because the bare name could not tell the two
      // "nightly" entries apart.
      names.push_back(e.name + "@" + e.namespace_.value_or("-"));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // next_run equal to now is due; a disabled registration never is; without a namespace the due
  // list spans every namespace.
  EXPECT_EQ(due(kNoNs), (Strings{"nightly@-", "nightly@acme"}));
  EXPECT_EQ(due(kAcme), Strings{"nightly@acme"});
  // Unlike the due list, the plain listing without a namespace returns only the entry that has
  // none. "acme" lists three, including the disabled one and the one not yet due.
  EXPECT_EQ(periodic(kNoNs).size(), 1u);
  EXPECT_EQ(periodic(kAcme).size(), 3u);

  // Writes by name reach only the caller's namespace.
  EXPECT_EQ(exec(update_periodic_tasks_enabled(d(), kNoNs, "later", false)), 0);
  EXPECT_EQ(exec(update_periodic_tasks_enabled(d(), std::string("other"), "nightly", false)), 0);
  EXPECT_EQ(exec(update_periodic_tasks_run_times(d(), kAcme, "nightly", 1000, 5000)), 1);
  // Advancing the "acme" entry to 5000 must leave the namesake without a namespace at 1000.
  EXPECT_EQ(periodic(kNoNs)[0].next_run, 1000);
  EXPECT_EQ(exec(delete_periodic_tasks_by_name(d(), kNoNs, "nightly")), 1);
  EXPECT_EQ(exec(delete_periodic_tasks_by_name(d(), kNoNs, "nightly")), 0);
  EXPECT_EQ(periodic(kAcme).size(), 3u);
}

// ---- paused queues -----------------------------------------------------------------------------

TEST_P(CoordinationDbTest, PauseMarkersPerNamespace) {
  // Pause: update, and insert when no row changed.
  auto pause = [&](const std::optional<std::string>& ns, std::string_view queue, std::int64_t at) {
    // The insert may run only when the update found no marker; doing it unconditionally would
    // collide with the identity index on a repeated pause.
    if (exec(update_queue_state_pause(d(), ns, queue, at)) == 0) {
      EXPECT_EQ(exec(insert_queue_state(d(), ns, queue, at)), 1);
    }
  };
  pause(kNoNs, "mail", 10);
  pause(kAcme, "mail", 20);
  pause(kNoNs, "mail", 30);  // moves paused_at, writes no second row
  EXPECT_EQ(sorted_texts(select_paused_queue_names(d(), kNoNs)), Strings{"mail"});
  EXPECT_EQ(sorted_texts(select_paused_queue_names(d(), kAcme)), Strings{"mail"});
  // No statement used here returns paused_at, so the table is read directly. The cast to text lets
  // the same text reader serve both dialects. One entry of "30" shows the third call moved the
  // existing marker.
  Strings paused_at;
  for (const auto& v :
       rows<std::string>(Rendered{"SELECT CAST(paused_at AS TEXT) FROM queue_state WHERE namespace IS NULL", {}, true},
                         [](auto& row) { return row.text(); })) {
    paused_at.push_back(v);
  }
  EXPECT_EQ(paused_at, Strings{"30"});
  // The identity index refuses a second marker for the same queue and namespace.
  EXPECT_FALSE(try_exec(insert_queue_state(d(), kAcme, "mail", 40)));

  // A marker whose paused flag is false is not listed.
  raw("UPDATE queue_state SET paused = FALSE WHERE namespace = 'acme'");
  EXPECT_TRUE(sorted_texts(select_paused_queue_names(d(), kAcme)).empty());

  // The count of 1 also shows that the unpaused marker was still stored and merely left out of the
  // listing.
  EXPECT_EQ(exec(delete_queue_state_by_queue(d(), kAcme, "mail")), 1);
  EXPECT_EQ(exec(delete_queue_state_by_queue(d(), kAcme, "mail")), 0);
  EXPECT_EQ(sorted_texts(select_paused_queue_names(d(), kNoNs)), Strings{"mail"});
}

// ---- token buckets -----------------------------------------------------------------------------

TEST_P(CoordinationDbTest, TokenBucketWrites) {
  // SQLite and PostgreSQL read the bucket through different statements and row readers; this
  // lambda brings both to one optional, so the comparisons below are shared.
  auto read_bucket = [&]() -> std::optional<RateLimitRow> {
    if (d() == SqlDialect::Sqlite) {
      auto got = rows<RateLimitRow>(select_rate_limit_by_key_sqlite("task:send"),
                                    [](auto& row) { return read_rate_limit_row(row); });
      return got.empty() ? std::nullopt : std::optional(got.front());
    }
    auto result = pg_query(pg(), pg_rate_limit_row_for_update("task:send"));
    EXPECT_TRUE(result) << result.error().display();
    // The lambda returns a value, so the fatal ASSERT macros cannot be used in it. EXPECT records
    // the failure, and this explicit return keeps a failed result from being read.
    if (!result || result->rows() == 0) return std::nullopt;
    auto bucket = read_first_rate_limit_row_pg(*result);
    EXPECT_TRUE(bucket) << bucket.error().display();
    return bucket ? std::optional(*bucket) : std::nullopt;
  };
  EXPECT_FALSE(read_bucket());
  if (d() == SqlDialect::Postgres) {
    // The first take creates a full bucket; a later one with other figures leaves it alone.
    EXPECT_EQ(exec(pg_rate_limit_create_if_absent("task:send", 10, 0.5, 1000)), 1);
    EXPECT_EQ(exec(pg_rate_limit_create_if_absent("task:send", 99, 9, 2000)), 0);
    EXPECT_EQ(read_bucket(), (RateLimitRow{"task:send", 10, 10, 0.5, 1000}));
  }
  // On SQLite this creates the bucket, on PostgreSQL it updates the one created above, so the
  // upsert's insert and update paths are both covered. The next call is an update on either.
  exec(upsert_rate_limits(d(), {"task:send", 9, 10, 0.5, 1500}));
  EXPECT_EQ(read_bucket(), (RateLimitRow{"task:send", 9, 10, 0.5, 1500}));
  // 3.25 and 0.5 have exact binary representations, so the fractional token count can be compared
  // for equality after the round trip.
  exec(upsert_rate_limits(d(), {"task:send", 3.25, 10, 0.5, 1600}));
  EXPECT_EQ(read_bucket(), (RateLimitRow{"task:send", 3.25, 10, 0.5, 1600}));
}

// ---- PostgreSQL by-name readers ----------------------------------------------------------------

class PgCoordinationRowsTest : public testing::PgSchemaTest {
 protected:
  void SetUp() override {
    PgSchemaTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function. Without this
    // check the migrations would run on a database that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    auto applied = run_migrations_pg(db(), kCoreLedger, core_migrations());
    ASSERT_TRUE(applied) << applied.error().display();
    // This row also feeds the failing reads further down: a SELECT over an empty table would end
    // in "Record not found" before any column was decoded.
    auto inserted = pg_execute(db(), insert_distributed_locks(SqlDialect::Postgres, {"leader", "w1", 10, 100}));
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  Result<PgResult> query(std::string_view sql) { return db().query(sql); }
};

TEST_F(PgCoordinationRowsTest, LockRowReadUnderSkipLocked) {
  auto result = pg_query(db(), pg_lock_row_skip_locked("leader"));
  ASSERT_TRUE(result) << result.error().display();
  auto row = read_first_distributed_lock_row_pg(*result);
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(*row, (DistributedLockRow{"leader", "w1", 10, 100}));

  // A row another transaction holds is skipped, not waited for.
  auto other = schema().connect();
  ASSERT_TRUE(other) << other.error().display();
  // A row lock lasts until its transaction ends. Without BEGIN it would be released as soon as the
  // SELECT finished, and the skip could not be observed.
  ASSERT_TRUE(other->execute("BEGIN"));
  ASSERT_TRUE(other->query("SELECT 1 FROM distributed_locks WHERE lock_name = 'leader' FOR UPDATE"));
  result = pg_query(db(), pg_lock_row_skip_locked("leader"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->rows(), 0);
  // Zero rows is not an error for the query, but it is for the first-row reader. A caller that
  // treats a skipped lock as normal has to check for that.
  auto none = read_first_distributed_lock_row_pg(*result);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "storage error: Record not found");
  ASSERT_TRUE(other->execute("ROLLBACK"));
}

TEST_F(PgCoordinationRowsTest, ByNameReadFailures) {
  struct Case {
    const char* name;
    const char* sql;
    bool lock;  // read as a lock row, else as a bucket row
    // A null message means the text is checked only for its telling parts instead of word for
    // word.
    const char* message;
  };
  // The statements shape their result columns to go wrong in one way each. The alias "LOCK_NAME"
  // needs its quotes, because PostgreSQL folds unquoted names to lower case and the lookup would
  // then succeed. The casts to int4 and real produce four-byte values where the readers expect
  // eight.
  const Case cases[] = {
      {"missing column", "SELECT lock_name, owner_id, acquired_at FROM distributed_locks", true,
       "storage error: Column `expires_at` was not present in query"},
      {"null value", "SELECT lock_name, NULL::text AS owner_id, acquired_at, expires_at FROM distributed_locks", true,
       "storage error: Unexpected null for non-null column"},
      {"column name differs in case",
       "SELECT lock_name AS \"LOCK_NAME\", owner_id, acquired_at, expires_at FROM distributed_locks", true,
       "storage error: Column `lock_name` was not present in query"},
      {"int4 read as a 64-bit integer",
       "SELECT lock_name, owner_id, 1::int4 AS acquired_at, expires_at FROM distributed_locks", true,
       "storage error: fewer than 8 bytes received while decoding a 64-bit integer: was a 32-bit integer expression "
       "declared as a 64-bit one?"},
      {"real read as a double",
       "SELECT 'k'::text AS key, 1::real AS tokens, 1::float8 AS max_tokens, 1::float8 AS refill_rate, 1::int8 AS "
       "last_refill",
       false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = query(c.sql);
    // The SQL itself must succeed in every case; the failure under test arises only when the row
    // is decoded.
    ASSERT_TRUE(result) << result.error().display();
    std::string got;
    if (c.lock) {
      auto row = read_first_distributed_lock_row_pg(*result);
      ASSERT_FALSE(row);
      got = row.error().display();
    } else {
      auto row = read_first_rate_limit_row_pg(*result);
      ASSERT_FALSE(row);
      got = row.error().display();
    }
    if (c.message) {
      EXPECT_EQ(got, c.message);
    } else {
      EXPECT_NE(got.find("fewer than 8 bytes"), std::string::npos) << got;
      EXPECT_NE(got.find("double"), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace tarvok::sql

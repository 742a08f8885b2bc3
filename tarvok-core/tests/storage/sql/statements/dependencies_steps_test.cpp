// Dependency and durable-step statements: golden texts and binds in both dialects, then the
// dependency gate over live and archived rows, the dependency reads and the step commit's reads and
// writes on real databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/sql/schema.hpp"
#include "storage/sql/statements/archive_db.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/dependencies.hpp"
#include "storage/sql/statements/golden.hpp"
#include "storage/sql/statements/job_steps.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/jobs_write.hpp"

namespace tarvok::sql {
namespace {

using namespace golden;

// Builds a step with only the fields these tests vary. Kind is not set here, so the golden insert
// that expects "run" also pins the default of JobStepInsert. The namespace stays absent unless the
// caller sets it afterwards.
JobStepInsert run_step(std::string id, std::string job, std::int32_t seq, std::string key,
                       std::optional<Bytes> result) {
  JobStepInsert s;
  s.id = std::move(id);
  s.job_id = std::move(job);
  s.step_key = std::move(key);
  s.seq = seq;
  s.result = std::move(result);
  // Derived from the position so that expected times can be read off the call: seq 0 gives 100 and
  // seq 1 gives 101.
  s.created_at = 100 + seq;
  return s;
}

JobStepInsert sleep_step(std::string id, std::string job, std::int32_t seq, std::string key, std::int64_t wake_at) {
  // Passing no result makes a sleep step differ from a run step with an empty result: nothing is
  // stored in the result column, while its length is still written as 0.
  JobStepInsert s = run_step(std::move(id), std::move(job), seq, std::move(key), std::nullopt);
  s.kind = StepKind::Sleep;
  s.wake_at = wake_at;
  return s;
}

// Cases that give one text have it converted for SQLite by the checker. The list case needs both
// spelled out, because PostgreSQL binds a whole list as one array and SQLite binds one value per
// element.
TEST(DependenciesGolden, Reads) {
  check_all({
      {"what a job waits for",
       [](SqlDialect d) { return select_dependencies_of_job(d, "j1"); },
       "SELECT job_dependencies.depends_on_job_id FROM job_dependencies WHERE (job_dependencies.job_id = $1)",
       {T("j1")}},
      {"who waits for a job",
       [](SqlDialect d) { return select_dependents_of_job(d, "j1"); },
       "SELECT job_dependencies.job_id FROM job_dependencies WHERE (job_dependencies.depends_on_job_id = $1)",
       {T("j1")}},
      {"the links of a list of jobs, inside a DELETE",
       [](SqlDialect d) {
         // The tested function yields only a condition, so it is rendered inside a statement. The
         // list is bound twice, once per column, which makes the delete cover links in both
         // directions: those where the job waits and those where it is waited for.
         return Delete(job_dependencies::table).where(where_dependency_links_of_jobs({"a"})).render(d);
       },
       "DELETE FROM job_dependencies WHERE ((job_dependencies.job_id = ANY($1)) OR "
       "(job_dependencies.depends_on_job_id = ANY($2)))",
       {Texts({"a"}), Texts({"a"})},
       "DELETE FROM job_dependencies WHERE ((job_dependencies.job_id IN ($1)) OR "
       "(job_dependencies.depends_on_job_id IN ($2)))",
       std::vector<Bind>{T("a"), T("a")}},
  });
  // This statement exists for SQLite alone, so it is compared directly, in final quoting, instead
  // of going through the two-dialect checker.
  const Rendered three = select_dependency_ids_on_jobs_sqlite({"a", "b", "c"});
  EXPECT_EQ(three.sql,
            "SELECT `job_dependencies`.`id` FROM `job_dependencies` WHERE (`job_dependencies`.`depends_on_job_id` IN "
            "(?, ?, ?)) LIMIT ?");
  // The limit is bound last and stays 1 although three ids are given: the result tells whether
  // some link exists, not how many.
  EXPECT_EQ(three.binds, (std::vector<Bind>{T("a"), T("b"), T("c"), I8(1)}));

  // 451 completed ids: a slice of 450 and one of 1, each with its LIMIT; none for no ids.
  std::vector<std::string> ids;
  // One id more than a slice holds, j0 to j450, so that the split has to happen.
  for (int i = 0; i < 451; ++i) ids.push_back("j" + std::to_string(i));
  const auto slices = select_dependency_ids_on_jobs_sqlite_slices(ids);
  // Fatal on purpose: the next checks index both slices.
  ASSERT_EQ(slices.size(), 2u);
  // 450 ids plus the bound limit make 451 binds. That this equals the number of ids passed in is a
  // coincidence.
  EXPECT_EQ(slices[0].binds.size(), 451u);
  EXPECT_EQ(slices[1].binds, (std::vector<Bind>{T("j450"), I8(1)}));
  EXPECT_TRUE(select_dependency_ids_on_jobs_sqlite_slices({}).empty());
}

// An absent optional value is written in two ways: PostgreSQL keeps the column and puts DEFAULT in
// its place, SQLite leaves the column out. Neither uses a placeholder for it, so one bind list
// serves both dialects.
TEST(JobStepsGolden, WritesAndReads) {
  JobStepInsert run = run_step("s1", "j1", 0, "fetch#1", Bytes{1, 2, 3});
  // Set on this step only, so the two inserts cover a namespace that is present and one that is
  // absent.
  run.namespace_ = "ns";
  const JobStepInsert nap = sleep_step("s2", "j1", 1, "nap#1", 5000);
  // The order matters: the expected JobStepRow values in the database test below list their fields
  // in this same order.
  const char* kAll =
      "job_steps.id, job_steps.job_id, job_steps.namespace, job_steps.step_key, job_steps.seq, job_steps.kind, "
      "job_steps.result, job_steps.result_len, job_steps.wake_at, job_steps.created_at";
  // The lambdas may capture the local steps by reference because check_all runs them before it
  // returns. Since DEFAULT consumes no number, the sleep step has ten columns but ends at $8:
  // namespace and result are the two without a bind.
  check_all({
      {"run step with a result of three bytes",
       [&](SqlDialect d) { return insert_job_steps(d, run); },
       "INSERT INTO job_steps (id, job_id, namespace, step_key, seq, kind, result, result_len, wake_at, created_at) "
       "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, $9)",
       {T("s1"), T("j1"), T("ns"), T("fetch#1"), I4(0), T("run"), Blob({1, 2, 3}), I4(3), I8(100)},
       "INSERT INTO job_steps (id, job_id, namespace, step_key, seq, kind, result, result_len, created_at) VALUES "
       "($1, $2, $3, $4, $5, $6, $7, $8, $9)"},
      {"sleep step without a result or namespace",
       [&](SqlDialect d) { return insert_job_steps(d, nap); },
       "INSERT INTO job_steps (id, job_id, namespace, step_key, seq, kind, result, result_len, wake_at, created_at) "
       "VALUES ($1, $2, DEFAULT, $3, $4, $5, DEFAULT, $6, $7, $8)",
       {T("s2"), T("j1"), T("nap#1"), I4(1), T("sleep"), I4(0), I8(5000), I8(101)},
       "INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, wake_at, created_at) VALUES ($1, $2, $3, "
       "$4, $5, $6, $7, $8)"},
      {"steps leave with their job",
       [](SqlDialect d) { return delete_job_steps_by_job(d, "j1"); },
       "DELETE FROM job_steps WHERE (job_steps.job_id = $1)",
       {T("j1")}},
      {"total result bytes",
       [](SqlDialect d) { return select_steps_total_bytes(d, "j1"); },
       "SELECT sum(job_steps.result_len) FROM job_steps WHERE (job_steps.job_id = $1) LIMIT $2",
       {T("j1"), I8(1)}},
      {"position of a key",
       [](SqlDialect d) { return select_step_seq_by_key(d, "j1", "k"); },
       "SELECT job_steps.seq FROM job_steps WHERE ((job_steps.job_id = $1) AND (job_steps.step_key = $2)) LIMIT $3",
       {T("j1"), T("k"), I8(1)}},
      {"count of steps",
       [](SqlDialect d) { return count_steps_of_job(d, "j1"); },
       "SELECT COUNT(*) FROM job_steps WHERE (job_steps.job_id = $1)",
       {T("j1")}},
      {"run step at a position",
       [](SqlDialect d) { return select_step_result_at_seq(d, "j1", 4); },
       "SELECT job_steps.step_key, job_steps.kind, job_steps.result FROM job_steps WHERE ((job_steps.job_id = $1) AND "
       "(job_steps.seq = $2)) LIMIT $3",
       {T("j1"), I4(4), I8(1)}},
      {"sleep step at a position",
       [](SqlDialect d) { return select_step_wake_at_seq(d, "j1", 4); },
       "SELECT job_steps.step_key, job_steps.kind, job_steps.wake_at FROM job_steps WHERE ((job_steps.job_id = $1) "
       "AND (job_steps.seq = $2)) LIMIT $3",
       {T("j1"), I4(4), I8(1)}},
      {"snapshot of every namespace",
       [](SqlDialect d) { return select_steps_of_job(d, "j1", std::nullopt); },
       std::string("SELECT ") + kAll + " FROM job_steps WHERE (job_steps.job_id = $1) ORDER BY job_steps.seq ASC",
       {T("j1")}},
      {"snapshot of one namespace",
       [](SqlDialect d) { return select_steps_of_job(d, "j1", std::string("ns")); },
       std::string("SELECT ") + kAll +
           " FROM job_steps WHERE ((job_steps.job_id = $1) AND (job_steps.namespace = $2)) ORDER BY job_steps.seq ASC",
       {T("j1"), T("ns")}},
  });
}

// ---- On real databases -------------------------------------------------------------------------

class DependenciesStepsDb : public ArchiveDbTest {
 protected:
  // Puts a job in the live table with the given status and the fixture's values for the rest. The
  // gate's first count is the one that sees it.
  void live(std::string id, JobStatus status) {
    Job job = fixture_job(std::move(id));
    job.status = status;
    ASSERT_EQ(exec(insert_jobs(d(), job, std::nullopt)), 1);
  }
  // Writes straight to the archive without a live row first, so a job made here can reach the gate
  // only through the archived count.
  void archived(std::string id, JobStatus status) {
    Job job = fixture_job(std::move(id));
    job.status = status;
    ASSERT_EQ(exec(insert_archived_jobs(d(), job)), 1);
  }
  // The link id is built from both job ids, so each pair may be added once per test. Neither end
  // has to exist as a job: the gate test links to an id that has no row anywhere.
  void edge(const std::string& job, const std::string& on) {
    ASSERT_EQ(exec(insert_job_dependencies(d(), "dep-" + job + "-" + on, job, on)), 1);
  }
  // The gate as the claim runs it: the ids the job waits for, then both counts.
  bool dependencies_met(const std::string& job) {
    auto on = ids(select_dependencies_of_job(d(), job));
    // A job that waits for nothing is ready at once, and neither count is run with an empty list.
    if (on.empty()) return true;
    // Both counts look for blockers, so the gate opens at a sum of 0. An id found in neither table
    // adds nothing and therefore does not block. Live and archived rows must both be counted, as a
    // finished job may have left the live table.
    return count(count_jobs_in_ids_not_status(d(), on)) + count(count_archived_in_ids_not_status(d(), on, 2)) == 0;
  }
  // The dependency reads have no ORDER BY, so their row order is unspecified and must be fixed
  // before comparing. The argument is taken by value, which leaves the caller's vector alone.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// The waiting jobs, named w-, have links but no rows of their own, because the gate looks only at
// what they wait for.
TEST_P(DependenciesStepsDb, DependencyGateCountsLiveAndArchivedRows) {
  live("live-pending", JobStatus::Pending);
  live("live-running", JobStatus::Running);
  archived("done", JobStatus::Complete);
  archived("failed", JobStatus::Failed);
  archived("cancelled", JobStatus::Cancelled);
  struct Gate {
    const char* job;
    std::vector<std::string> on;
    bool met;
  };
  // For w-failed, "done" adds 0 and "failed" adds 1, so the sum is 1 and the gate stays shut. For
  // w-unknown both ids add 0 and it opens.
  const Gate gates[] = {
      {"w-none", {}, true},
      {"w-done", {"done"}, true},
      {"w-unknown", {"done", "never-existed"}, true},
      {"w-pending", {"done", "live-pending"}, false},
      {"w-running", {"live-running"}, false},
      {"w-failed", {"done", "failed"}, false},
      {"w-cancelled", {"cancelled"}, false},
  };
  // All links are in place before the first gate is evaluated, so each result also shows that the
  // links of other jobs do not leak in.
  for (const Gate& g : gates) {
    for (const auto& on : g.on) edge(g.job, on);
  }
  for (const Gate& g : gates) {
    SCOPED_TRACE(g.job);
    EXPECT_EQ(dependencies_met(g.job), g.met);
  }
  EXPECT_EQ(sorted(ids(select_dependencies_of_job(d(), "w-unknown"))),
            (std::vector<std::string>{"done", "never-existed"}));
  // Dependents are listed whether or not their own gate is open: w-failed and w-pending appear
  // although other jobs still block them.
  EXPECT_EQ(sorted(ids(select_dependents_of_job(d(), "done"))),
            (std::vector<std::string>{"w-done", "w-failed", "w-pending", "w-unknown"}));
  EXPECT_TRUE(ids(select_dependents_of_job(d(), "w-none")).empty());

  // The suite runs on both databases, but this read is rendered for SQLite only.
  if (d() == SqlDialect::Sqlite) {
    EXPECT_EQ(ids(select_dependency_ids_on_jobs_sqlite({"nobody", "cancelled"})).size(), 1u);
    // w-done waits for a job but nobody waits for it, so a match here would mean the wrong link
    // column was searched.
    EXPECT_TRUE(ids(select_dependency_ids_on_jobs_sqlite({"w-done"})).empty());
  }
}

TEST_P(DependenciesStepsDb, StepCommitReadsAndWrites) {
  // A sum without grouping returns one row even when no step matches, hence the size check. The
  // fallback of -1 avoids reading an empty vector and cannot be mistaken for a byte total.
  auto total = [&](const char* job) {
    auto got =
        rows<std::int64_t>(select_steps_total_bytes(d(), job), [](auto& r) { return read_steps_total_bytes(r); });
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? -1 : got.front();
  };
  // A job without steps: one row of NULL, read as 0.
  EXPECT_EQ(total("j1"), 0);
  EXPECT_EQ(count(count_steps_of_job(d(), "j1")), 0);

  JobStepInsert first = run_step("s1", "j1", 0, "fetch#1", Bytes{1, 2, 3, 4});
  first.namespace_ = "ns";
  ASSERT_EQ(exec(insert_job_steps(d(), first)), 1);
  ASSERT_EQ(exec(insert_job_steps(d(), sleep_step("s2", "j1", 1, "nap#1", 5000))), 1);
  ASSERT_EQ(exec(insert_job_steps(d(), run_step("s3", "j1", 2, "empty#1", Bytes{}))), 1);
  // Same key and position as the first step but for another job: this must succeed, because both
  // are unique per job only. It also gives the reads below a row they have to leave out.
  ASSERT_EQ(exec(insert_job_steps(d(), run_step("s4", "j2", 0, "fetch#1", Bytes{9}))), 1);

  // 4 bytes from s1, none from the sleep step and none from the empty result; the single byte of
  // j2 is not counted.
  EXPECT_EQ(total("j1"), 4);
  EXPECT_EQ(count(count_steps_of_job(d(), "j1")), 3);

  // Returns all matching positions, so an unknown key shows as an empty vector and not as some
  // position.
  auto seq_of = [&](const char* key) {
    return rows<std::int32_t>(select_step_seq_by_key(d(), "j1", key), [](auto& r) { return r.int4(); });
  };
  EXPECT_EQ(seq_of("nap#1"), std::vector<std::int32_t>{1});
  EXPECT_TRUE(seq_of("nope").empty());

  EXPECT_EQ(rows<StepResultAtSeq>(select_step_result_at_seq(d(), "j1", 0),
                                  [](auto& r) { return read_step_result_at_seq(r); }),
            (std::vector<StepResultAtSeq>{{"fetch#1", "run", Bytes{1, 2, 3, 4}}}));
  EXPECT_EQ(
      rows<StepWakeAtSeq>(select_step_wake_at_seq(d(), "j1", 1), [](auto& r) { return read_step_wake_at_seq(r); }),
      (std::vector<StepWakeAtSeq>{{"nap#1", "sleep", 5000}}));
  EXPECT_TRUE(rows<StepWakeAtSeq>(select_step_wake_at_seq(d(), "j1", 7), [](auto& r) {
                return read_step_wake_at_seq(r);
              }).empty());

  // No namespace means no filter at all; it does not mean rows whose namespace is NULL.
  auto snapshot = [&](const std::optional<std::string>& ns) {
    return rows<JobStepRow>(select_steps_of_job(d(), "j1", ns), [](auto& r) { return read_job_step_row(r); });
  };
  const auto all = snapshot(std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (JobStepRow{"s1", "j1", "ns", "fetch#1", 0, "run", Bytes{1, 2, 3, 4}, 4, std::nullopt, 100}));
  EXPECT_EQ(all[1], (JobStepRow{"s2", "j1", std::nullopt, "nap#1", 1, "sleep", std::nullopt, 0, 5000, 101}));
  // An empty result is stored as present, zero bytes long.
  EXPECT_EQ(all[2].result, Bytes{});
  // The length is 0 for an absent result as well, as in the sleep step above, so only the optional
  // value tells the two apart.
  EXPECT_EQ(all[2].result_len, 0);
  ASSERT_EQ(snapshot(std::string("ns")).size(), 1u);

  // A position or key already recorded for the job is the database's unique violation.
  for (const JobStepInsert& clash :
       {run_step("s5", "j1", 1, "fresh#1", std::nullopt), run_step("s6", "j1", 3, "fetch#1", std::nullopt)}) {
    // Each row breaks one rule only: s5 has a new key at position 1, which is taken, and s6 has
    // the free position 3 with a key already used.
    SCOPED_TRACE(clash.id);
    auto refused = try_exec(insert_job_steps(d(), clash));
    // Must stop the test if the insert went through, since the next line reads the error.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_constraint_violation()) << refused.error().display();
  }
  EXPECT_EQ(count(count_steps_of_job(d(), "j1")), 3);

  // The count of deleted rows shows that all three steps went, a second delete finds nothing and
  // is no error, and the step of j2 stays.
  EXPECT_EQ(exec(delete_job_steps_by_job(d(), "j1")), 3);
  EXPECT_EQ(exec(delete_job_steps_by_job(d(), "j1")), 0);
  EXPECT_EQ(count(count_steps_of_job(d(), "j2")), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DependenciesStepsDb, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         ::tarvok::testing::dialect_name);

}  // namespace
}  // namespace tarvok::sql

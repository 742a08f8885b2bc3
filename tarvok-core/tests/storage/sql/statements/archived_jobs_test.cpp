// The archived-job statements: golden texts and binds in both dialects, then the archive move, the
// row reader, the retention boundaries, the quota trim order and the keyset pages on real
// databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "storage/enqueue_helpers.hpp"
#include "storage/sql/statements/archive_db.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/job_row.hpp"
#include "storage/sql/statements/job_steps.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/statement_golden.hpp"

namespace tarvok::sql {
namespace {

using namespace golden;

// Checks the archived-job statements in two ways: golden tables compare rendered text and binds,
// and parameterised tests run statements on SQLite and PostgreSQL. Golden cases carry a separate
// PostgreSQL text, and binds where needed, if the dialects differ in more than quoting and
// placeholders. The database tests fill the archive through `insert_archived_jobs` itself, so a
// fault in that statement surfaces in most of them. Two tests read the query plan instead of rows,
// because a lost index changes the cost and not the answer. The two column lists here fix the
// SELECT order that the lookup and listing texts expect.
const std::string kAll =
    lite::cols("archived_jobs", {"id",          "queue",         "task_name",    "payload",    "status",
                                 "priority",    "created_at",    "scheduled_at", "started_at", "completed_at",
                                 "retry_count", "max_retries",   "result",       "error",      "timeout_ms",
                                 "unique_key",  "progress",      "metadata",     "notes",      "cancel_requested",
                                 "expires_at",  "result_ttl_ms", "namespace",    "enqueued_by"});
// The columns of `kAll` in the same order without `payload` and `result`, 22 instead of 24. The
// listings select these, so their rows have to be read with `blobs = false`; only the lookup by id
// selects the full list.
const std::string kNoBlobs = lite::cols(
    "archived_jobs", {"id",           "queue",         "task_name",    "status",      "priority",    "created_at",
                      "scheduled_at", "started_at",    "completed_at", "retry_count", "max_retries", "error",
                      "timeout_ms",   "unique_key",    "progress",     "metadata",    "notes",       "cancel_requested",
                      "expires_at",   "result_ttl_ms", "namespace",    "enqueued_by"});

// Gives the optional fields non-default values, so that a column dropped or swapped on the way to
// the archive shows up in a comparison. It also sets `has_deps` and `debounce_key`, for which the
// archive has no column, so a test has to clear both before it compares a stored row with this
// job.
Job full_job() {
  Job job = fixture_job("j-full", 4);
  job.started_at = 1100;
  job.completed_at = 1200;
  job.retry_count = 2;
  job.result = std::vector<std::uint8_t>{9};
  job.error = "boom";
  job.unique_key = "u";
  job.progress = 50;
  job.metadata = R"({"a":1})";
  job.notes = R"({"n":true})";
  job.cancel_requested = true;
  job.expires_at = 5000;
  job.result_ttl_ms = 60000;
  job.namespace_ = "ns";
  job.has_deps = true;
  job.debounce_key = "deb";
  job.enqueued_by = "alice";
  return job;
}

// On SQLite the insert's text depends on which fields are set, because empty ones are left out of
// the column list. On PostgreSQL the list stays at 24 columns and an empty field becomes DEFAULT.
TEST(ArchivedJobsGolden, Writes) {
  const Job sparse = fixture_job("j1");
  // Serves both dialects, since an empty field adds no bind in either. PostgreSQL therefore
  // numbers only the values present: `started_at` and `completed_at` are DEFAULT, so
  // `retry_count`, the eleventh column, takes `$9`. The last bind is the cancel flag, stored as
  // the integer 0.
  const std::vector<Bind> sparse_binds = {T("j1"),  T("default"), T("task"), Blob({1, 2, 3}), I4(2),     I4(0),
                                          I8(1000), I8(1000),     I4(0),     I4(3),           I8(30000), I4(0)};
  lite::check_all({
      {"never-started job: 12 columns on SQLite, 24 with DEFAULT on PostgreSQL",
       [&](SqlDialect d) { return insert_archived_jobs(d, sparse); },
       "INSERT INTO `archived_jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, `created_at`, "
       "`scheduled_at`, `retry_count`, `max_retries`, `timeout_ms`, `cancel_requested`) VALUES (?, ?, ?, ?, ?, ?, ?, "
       "?, ?, ?, ?, ?)",
       sparse_binds,
       R"(INSERT INTO "archived_jobs" ("id", "queue", "task_name", "payload", "status", "priority", "created_at", )"
       R"("scheduled_at", "started_at", "completed_at", "retry_count", "max_retries", "result", "error", )"
       R"("timeout_ms", "unique_key", "progress", "metadata", "notes", "cancel_requested", "expires_at", )"
       R"("result_ttl_ms", "namespace", "enqueued_by") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, DEFAULT, )"
       R"($9, $10, DEFAULT, DEFAULT, $11, DEFAULT, DEFAULT, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, DEFAULT, )"
       R"(DEFAULT))"},
      {"every field: 24 values, has_deps and debounce_key not carried",
       [](SqlDialect d) { return insert_archived_jobs(d, full_job()); },
       "INSERT INTO `archived_jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, `created_at`, "
       "`scheduled_at`, `started_at`, `completed_at`, `retry_count`, `max_retries`, `result`, `error`, `timeout_ms`, "
       "`unique_key`, `progress`, `metadata`, `notes`, `cancel_requested`, `expires_at`, `result_ttl_ms`, "
       "`namespace`, `enqueued_by`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {T("j-full"),        T("default"), T("task"), Blob({1, 2, 3}), I4(4),   I4(0),
        I8(1000),           I8(1000),     I8(1100),  I8(1200),        I4(2),   I4(3),
        Blob({9}),          T("boom"),    I8(30000), T("u"),          I4(50),  T(R"({"a":1})"),
        T(R"({"n":true})"), I4(1),        I8(5000),  I8(60000),       T("ns"), T("alice")}},
      {"delete by ids",
       [](SqlDialect d) {
         // SQLite spells out one placeholder per id, while PostgreSQL binds the whole list as one
         // array and keeps the same text for a list of any length. For an empty list SQLite gets
         // the constant false `1=0`, and `= ANY` over an empty array is false too, so no ids means
         // no rows deleted rather than all of them.
         return delete_archived_jobs_by_ids(d, {"a", "b"});
       },
       "DELETE FROM `archived_jobs` WHERE (`archived_jobs`.`id` IN (?, ?))",
       {T("a"), T("b")},
       R"(DELETE FROM "archived_jobs" WHERE ("archived_jobs"."id" = ANY($1)))",
       std::vector<Bind>{Texts({"a", "b"})}},
      {"delete by an empty id list matches nothing",
       [](SqlDialect d) { return delete_archived_jobs_by_ids(d, {}); },
       "DELETE FROM `archived_jobs` WHERE (1=0)",
       {},
       R"(DELETE FROM "archived_jobs" WHERE ("archived_jobs"."id" = ANY($1)))",
       std::vector<Bind>{Texts({})}},
  });
}

// The status counts come in six shapes: grouped by status with no filter, a namespace, a queue or
// both, and grouped by queue and status with or without a namespace. GROUP BY yields no empty
// groups, so a status without rows is absent from the result rather than reported as zero.
TEST(ArchivedJobsGolden, LookupStatisticsAndGate) {
  lite::check_all({
      {"lookup by id",
       [](SqlDialect d) { return select_archived_job_by_id(d, "j1"); },
       "SELECT " + kAll + " FROM `archived_jobs` WHERE (`archived_jobs`.`id` = ?) LIMIT ?",
       {T("j1"), I8(1)}},
      {"status counts",
       [](SqlDialect d) { return select_archived_status_counts(d); },
       "SELECT `archived_jobs`.`status`, count(`archived_jobs`.`id`) FROM `archived_jobs` GROUP BY "
       "`archived_jobs`.`status`",
       {}},
      {"status counts in a namespace",
       [](SqlDialect d) { return select_archived_status_counts_in_namespace(d, "ns"); },
       "SELECT `archived_jobs`.`status`, count(`archived_jobs`.`id`) FROM `archived_jobs` WHERE "
       "(`archived_jobs`.`namespace` = ?) GROUP BY `archived_jobs`.`status`",
       {T("ns")}},
      {"status counts of a queue",
       [](SqlDialect d) { return select_archived_status_counts_by_queue(d, "q"); },
       "SELECT `archived_jobs`.`status`, count(`archived_jobs`.`id`) FROM `archived_jobs` WHERE "
       "(`archived_jobs`.`queue` = ?) GROUP BY `archived_jobs`.`status`",
       {T("q")}},
      {"status counts of a queue in a namespace",
       [](SqlDialect d) { return select_archived_status_counts_by_queue_namespace(d, "q", "ns"); },
       "SELECT `archived_jobs`.`status`, count(`archived_jobs`.`id`) FROM `archived_jobs` WHERE "
       "((`archived_jobs`.`queue` = ?) AND (`archived_jobs`.`namespace` = ?)) GROUP BY `archived_jobs`.`status`",
       {T("q"), T("ns")}},
      {"queue status counts",
       [](SqlDialect d) { return select_archived_queue_status_counts(d); },
       "SELECT `archived_jobs`.`queue`, `archived_jobs`.`status`, count(`archived_jobs`.`id`) FROM `archived_jobs` "
       "GROUP BY `archived_jobs`.`queue`, `archived_jobs`.`status`",
       {}},
      {"queue status counts in a namespace",
       [](SqlDialect d) { return select_archived_queue_status_counts_in_namespace(d, "ns"); },
       "SELECT `archived_jobs`.`queue`, `archived_jobs`.`status`, count(`archived_jobs`.`id`) FROM `archived_jobs` "
       "WHERE (`archived_jobs`.`namespace` = ?) GROUP BY `archived_jobs`.`queue`, `archived_jobs`.`status`",
       {T("ns")}},
      {"dependency gate over two ids",
       [](SqlDialect d) {
         // Counts the listed ids that are archived with a status other than the given one, so 0
         // means that no archived dependency blocks. The status is bound after the ids: third on
         // SQLite for two ids, but second on PostgreSQL, where the ids are one array.
         return count_archived_in_ids_not_status(d, {"a", "b"}, 2);
       },
       "SELECT COUNT(*) FROM `archived_jobs` WHERE ((`archived_jobs`.`id` IN (?, ?)) AND (`archived_jobs`.`status` "
       "!= ?))",
       {T("a"), T("b"), I4(2)},
       R"(SELECT COUNT(*) FROM "archived_jobs" WHERE (("archived_jobs"."id" = ANY($1)) AND ("archived_jobs"."status" )"
       R"(!= $2)))",
       std::vector<Bind>{Texts({"a", "b"}), I4(2)}},
      {"dependency gate over no ids",
       [](SqlDialect d) { return count_archived_in_ids_not_status(d, {}, 2); },
       "SELECT COUNT(*) FROM `archived_jobs` WHERE ((1=0) AND (`archived_jobs`.`status` != ?))",
       {I4(2)},
       R"(SELECT COUNT(*) FROM "archived_jobs" WHERE (("archived_jobs"."id" = ANY($1)) AND ("archived_jobs"."status" )"
       R"(!= $2)))",
       std::vector<Bind>{Texts({}), I4(2)}},
  });
}

TEST(ArchivedJobsGolden, Listings) {
  JobListFilter three;
  // Each further filter wraps the earlier ones in another pair of parentheses, so three filters
  // render as `((a AND b) AND c)`, with the binds in the same order and LIMIT and OFFSET last.
  three.status = 3;
  three.queue = "q";
  three.task_name = "t";
  // Starts from `three` and sets the other five filters, so that one case fixes the order of all
  // eight: status, queue, task name, metadata, error, the two creation bounds, namespace.
  JobListFilter every = three;
  // Filters are given as bare fragments. The builder adds the percent signs, so `m` is bound as
  // `%m%` and matches anywhere in the column.
  every.metadata_like = "m";
  every.error_like = "e";
  // Both creation bounds are inclusive in spite of their names: 10 renders as `>= ?` and 20 as `<=
  // ?`, so a job created exactly at 10 or 20 is listed.
  every.created_after = 10;
  every.created_before = 20;
  every.namespace_ = "ns";
  JobListFilter queue_ns;
  queue_ns.queue = "q";
  queue_ns.namespace_ = "ns";
  // Holds the sort time and id of the last row already seen. The page predicate is `t <= 500 AND
  // (t < 500 OR (t = 500 AND id < 'j5'))`, so the time is bound three times and the id once. Row
  // (500, j4) comes next, while (500, j5) and (500, j6) do not. The leading `<=` follows from the
  // rest and changes no result; it offers the planner a plain range bound for an index.
  const JobListCursor cursor{500, "j5"};
  lite::check_all({
      {"page without filters has no WHERE",
       [](SqlDialect d) { return select_archived_jobs_page(d, {}, 50, 0); },
       "SELECT " + kNoBlobs + " FROM `archived_jobs` ORDER BY `archived_jobs`.`created_at` DESC LIMIT ? OFFSET ?",
       {I8(50), I8(0)}},
      {"page with status, queue and task name",
       [&](SqlDialect d) { return select_archived_jobs_page(d, three, 10, 20); },
       "SELECT " + kNoBlobs +
           " FROM `archived_jobs` WHERE (((`archived_jobs`.`status` = ?) AND (`archived_jobs`.`queue` = ?)) AND "
           "(`archived_jobs`.`task_name` = ?)) ORDER BY `archived_jobs`.`created_at` DESC LIMIT ? OFFSET ?",
       {I4(3), T("q"), T("t"), I8(10), I8(20)}},
      {"page with every filter, in filter order",
       [&](SqlDialect d) { return select_archived_jobs_page(d, every, 1, 2); },
       "SELECT " + kNoBlobs +
           " FROM `archived_jobs` WHERE ((((((((`archived_jobs`.`status` = ?) AND (`archived_jobs`.`queue` = ?)) AND "
           "(`archived_jobs`.`task_name` = ?)) AND (`archived_jobs`.`metadata` LIKE ?)) AND (`archived_jobs`.`error` "
           "LIKE ?)) AND (`archived_jobs`.`created_at` >= ?)) AND (`archived_jobs`.`created_at` <= ?)) AND "
           "(`archived_jobs`.`namespace` = ?)) ORDER BY `archived_jobs`.`created_at` DESC LIMIT ? OFFSET ?",
       {I4(3), T("q"), T("t"), T("%m%"), T("%e%"), I8(10), I8(20), T("ns"), I8(1), I8(2)}},
      {"keyset page with queue, namespace and cursor",
       [&](SqlDialect d) { return select_archived_jobs_after(d, queue_ns, cursor, 25); },
       "SELECT " + kNoBlobs +
           " FROM `archived_jobs` WHERE (((`archived_jobs`.`queue` = ?) AND (`archived_jobs`.`namespace` = ?)) AND "
           "((`archived_jobs`.`created_at` <= ?) AND ((`archived_jobs`.`created_at` < ?) OR "
           "((`archived_jobs`.`created_at` = ?) AND (`archived_jobs`.`id` < ?))))) ORDER BY "
           "`archived_jobs`.`created_at` DESC, `archived_jobs`.`id` DESC LIMIT ?",
       {T("q"), T("ns"), I8(500), I8(500), I8(500), T("j5"), I8(25)}},
      {"first keyset page",
       [](SqlDialect d) { return select_archived_jobs_after(d, {}, std::nullopt, 25); },
       "SELECT " + kNoBlobs +
           " FROM `archived_jobs` ORDER BY `archived_jobs`.`created_at` DESC, `archived_jobs`.`id` DESC LIMIT ?",
       {I8(25)}},
      {"archive listing of a namespace",
       [](SqlDialect d) { return select_archived_listing(d, std::string("ns"), 5, 0); },
       "SELECT " + kNoBlobs +
           " FROM `archived_jobs` WHERE (`archived_jobs`.`namespace` = ?) ORDER BY `archived_jobs`.`completed_at` "
           "DESC LIMIT ? OFFSET ?",
       {T("ns"), I8(5), I8(0)}},
      {"archive listing without a namespace covers every namespace",
       [](SqlDialect d) { return select_archived_listing(d, std::nullopt, 0, 0); },
       "SELECT " + kNoBlobs + " FROM `archived_jobs` ORDER BY `archived_jobs`.`completed_at` DESC LIMIT ? OFFSET ?",
       {I8(0), I8(0)}},
      {"archive keyset page over completed_at",
       [&](SqlDialect d) { return select_archived_listing_after(d, std::nullopt, cursor, 5); },
       "SELECT " + kNoBlobs +
           " FROM `archived_jobs` WHERE ((COALESCE(`archived_jobs`.`completed_at`, `archived_jobs`.`created_at`) <= "
           "?) AND ((COALESCE(`archived_jobs`.`completed_at`, `archived_jobs`.`created_at`) < ?) OR "
           "((COALESCE(`archived_jobs`.`completed_at`, `archived_jobs`.`created_at`) = ?) AND "
           "(`archived_jobs`.`id` < ?)))) ORDER BY COALESCE(`archived_jobs`.`completed_at`, "
           "`archived_jobs`.`created_at`) DESC, `archived_jobs`.`id` DESC LIMIT ?",
       {I8(500), I8(500), I8(500), T("j5"), I8(5)}},
  });
}

// An absent namespace does not mean the same here as in the listings. The quota statements render
// it as `namespace IS NULL`, so jobs without a namespace form a group of their own, whereas the
// archive listing drops the filter and covers every job.
TEST(ArchivedJobsGolden, RetentionAndQuota) {
  // The window pass requires `result_ttl_ms IS NULL` and the time-to-live pass requires it to be
  // set, so no row can be chosen by both. Each dry-run count repeats the WHERE of its pass without
  // the LIMIT, so it can exceed what a single batch returns.
  lite::check_all({
      {"window pass",
       [](SqlDialect d) { return select_archived_ids_no_ttl_before(d, 900, 500); },
       "SELECT `archived_jobs`.`id` FROM `archived_jobs` WHERE ((`archived_jobs`.`result_ttl_ms` IS NULL) AND "
       "(`archived_jobs`.`completed_at` < ?)) LIMIT ?",
       {I8(900), I8(500)}},
      {"own time-to-live pass",
       [](SqlDialect d) { return select_archived_ids_ttl_expired(d, 1000, 500); },
       "SELECT `archived_jobs`.`id` FROM `archived_jobs` WHERE (((`archived_jobs`.`result_ttl_ms` IS NOT NULL) AND "
       "(`archived_jobs`.`completed_at` IS NOT NULL)) AND ((? - `archived_jobs`.`completed_at`) > "
       "`archived_jobs`.`result_ttl_ms`)) LIMIT ?",
       {I8(1000), I8(500)}},
      {"explicit purge of completed jobs",
       [](SqlDialect d) { return select_archived_ids_by_status_before(d, 2, 700, 500); },
       "SELECT `archived_jobs`.`id` FROM `archived_jobs` WHERE ((`archived_jobs`.`status` = ?) AND "
       "(`archived_jobs`.`completed_at` < ?)) LIMIT ?",
       {I4(2), I8(700), I8(500)}},
      {"dry-run count of the window pass",
       [](SqlDialect d) { return count_archived_no_ttl_before(d, 900); },
       "SELECT COUNT(*) FROM `archived_jobs` WHERE ((`archived_jobs`.`result_ttl_ms` IS NULL) AND "
       "(`archived_jobs`.`completed_at` < ?))",
       {I8(900)}},
      {"dry-run count of the time-to-live pass",
       [](SqlDialect d) { return count_archived_ttl_expired(d, 1000); },
       "SELECT COUNT(*) FROM `archived_jobs` WHERE (((`archived_jobs`.`result_ttl_ms` IS NOT NULL) AND "
       "(`archived_jobs`.`completed_at` IS NOT NULL)) AND ((? - `archived_jobs`.`completed_at`) > "
       "`archived_jobs`.`result_ttl_ms`))",
       {I8(1000)}},
      {"oldest of a namespace",
       [](SqlDialect d) { return select_archived_ids_oldest(d, std::string("ns"), 234); },
       "SELECT `archived_jobs`.`id` FROM `archived_jobs` WHERE (`archived_jobs`.`namespace` = ?) ORDER BY "
       "`archived_jobs`.`completed_at` ASC, `archived_jobs`.`id` ASC LIMIT ?",
       {T("ns"), I8(234)}},
      {"oldest without a namespace: rows without one",
       [](SqlDialect d) { return select_archived_ids_oldest(d, std::nullopt, 500); },
       "SELECT `archived_jobs`.`id` FROM `archived_jobs` WHERE (`archived_jobs`.`namespace` IS NULL) ORDER BY "
       "`archived_jobs`.`completed_at` ASC, `archived_jobs`.`id` ASC LIMIT ?",
       {I8(500)}},
      {"count of a namespace",
       [](SqlDialect d) { return count_archived_in_namespace(d, std::string("ns")); },
       "SELECT COUNT(*) FROM `archived_jobs` WHERE (`archived_jobs`.`namespace` = ?)",
       {T("ns")}},
      {"count without a namespace",
       [](SqlDialect d) { return count_archived_in_namespace(d, std::nullopt); },
       "SELECT COUNT(*) FROM `archived_jobs` WHERE (`archived_jobs`.`namespace` IS NULL)",
       {}},
  });
}

// ---- On real databases -------------------------------------------------------------------------

class ArchivedJobsDb : public ArchiveDbTest {
 protected:
  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test carries
  // on without the row.
  void archive(Job job) { ASSERT_EQ(exec(insert_archived_jobs(d(), job)), 1); }

  // An archived row with the given completion, time to live, status and namespace.
  void archive_at(std::string id, std::optional<std::int64_t> completed_at,
                  std::optional<std::int64_t> ttl = std::nullopt, std::int32_t status = 2,
                  std::optional<std::string> ns = std::nullopt) {
    // `created_at` stays at the 1000 of `fixture_job` whatever completion time is asked for. The
    // retention and quota statements look only at `completed_at`, so rows completed at 1 or 50
    // serve them well.
    Job job = fixture_job(std::move(id), status);
    job.completed_at = completed_at;
    job.result_ttl_ms = ttl;
    job.namespace_ = std::move(ns);
    archive(std::move(job));
  }

  // Turns an absent row into nullopt, so that a test can compare directly with an expected job or
  // with `std::nullopt`.
  std::optional<Job> lookup(std::string_view id) {
    // The reader's flags have to match the selected columns: this statement selects `payload` and
    // `result`, hence `blobs = true`, unlike the listing reads further down.
    auto got = rows<Job>(select_archived_job_by_id(d(), id),
                         [](auto& r) { return read_job_columns(r, JobColumns{.blobs = true, .live = false}); });
    if (got.empty()) return std::nullopt;
    return got.front();
  }

  // For selections without an ORDER BY, whose rows the database may return in any order.
  // Selections that promise an order are compared as vectors.
  static std::set<std::string> as_set(std::vector<std::string> v) { return {v.begin(), v.end()}; }
};

TEST_P(ArchivedJobsDb, ArchiveMoveRoundTripsThroughTheRowReaders) {
  Job full = full_job();
  archive(full);
  archive(fixture_job("j-sparse"));

  // The archive does not keep has_deps or debounce_key.
  Job expected = full;
  expected.has_deps = false;
  expected.debounce_key.reset();
  EXPECT_EQ(lookup("j-full"), expected);
  EXPECT_EQ(lookup("j-sparse"), fixture_job("j-sparse"));
  EXPECT_EQ(lookup("missing"), std::nullopt);

  // A listing reads no payload and no result.
  JobListFilter of_ns;
  // Both stored jobs are in queue `default` but only `j-full` has the namespace, so the pair of
  // filters must leave exactly one row.
  of_ns.queue = "default";
  of_ns.namespace_ = "ns";
  auto listed = rows<Job>(select_archived_jobs_page(d(), of_ns, 10, 0),
                          [](auto& r) { return read_job_columns(r, JobColumns{.blobs = false, .live = false}); });
  ASSERT_EQ(listed.size(), 1u);
  expected.payload.clear();
  expected.result.reset();
  EXPECT_EQ(listed.front(), expected);

  // Codes outside 0..5 read as Pending; any non-zero cancel flag reads as true.
  ASSERT_TRUE(db().execute("UPDATE archived_jobs SET status = 9, cancel_requested = 2 WHERE id = 'j-sparse'"));
  auto odd = lookup("j-sparse");
  // Stops the test if the row is gone, because the next checks dereference the optional.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, JobStatus::Pending);
  EXPECT_TRUE(odd->cancel_requested);

  // An id archived twice is the database's unique violation, not a silent skip.
  auto again = try_exec(insert_archived_jobs(d(), fixture_job("j-sparse")));
  ASSERT_FALSE(again);
  // Checked by kind and not by message, since the two databases word a unique violation
  // differently.
  EXPECT_TRUE(again.error().is_constraint_violation()) << again.error().display();

  // An unknown id is no error: of the two ids one exists, so one row is affected. The empty list
  // then affects none.
  EXPECT_EQ(exec(delete_archived_jobs_by_ids(d(), {"j-full", "nope"})), 1);
  EXPECT_EQ(exec(delete_archived_jobs_by_ids(d(), {})), 0);
  EXPECT_EQ(lookup("j-full"), std::nullopt);
}

// The statements of a job leaving `jobs` for good, in one transaction as the backends run them:
// the dead-letter row, the archived row with the final fields, then the job row and its steps.
TEST_P(ArchivedJobsDb, DeadLetterMoveInOneTransaction) {
  Job job = full_job();
  job.status = JobStatus::Running;
  // The topic and subscription travel inside the notes JSON. The job insert gets them through
  // `topic_origin_from_notes`, and the dead letter must come out with `t` and `s` in columns of
  // their own.
  job.notes = R"({"topic":"t","subscription":"s"})";
  ASSERT_EQ(exec(insert_jobs(d(), job, topic_origin_from_notes(job.notes))), 1);
  // Gives the job a row in `job_steps`, so the move has something to clear there besides the job
  // itself.
  JobStepInsert step;
  step.id = "s1";
  step.job_id = job.id;
  step.step_key = "fetch#1";
  ASSERT_EQ(exec(insert_job_steps(d(), step)), 1);

  // With everything between BEGIN and COMMIT, another connection sees the job either still live or
  // fully moved, never in both tables or in neither.
  ASSERT_TRUE(db().execute("BEGIN"));
  // The final error is passed separately because `job.error` still holds "boom" from `full_job`;
  // the dead letter is expected to carry "gave up".
  EXPECT_EQ(exec(insert_dead_letter(d(), dead_letter_insert_for_job(job, "e1", "gave up", std::nullopt, false, 7000))),
            1);
  // A copy takes the final fields, because the insert archives the job exactly as given. Here
  // "boom" becomes "gave up", the completion time goes from 1200 to 7000 and Running becomes Dead.
  Job final_row = job;
  final_row.status = JobStatus::Dead;
  final_row.error = "gave up";
  final_row.completed_at = 7000;
  EXPECT_EQ(exec(insert_archived_jobs(d(), final_row)), 1);
  EXPECT_EQ(exec(delete_jobs_by_id(d(), job.id)), 1);
  // Expecting one row here shows that deleting the job just before did not take its steps along,
  // so this statement is a required part of the move.
  EXPECT_EQ(exec(delete_job_steps_by_job(d(), job.id)), 1);
  ASSERT_TRUE(db().execute("COMMIT"));

  EXPECT_EQ(db().strings("SELECT id FROM jobs").value(), std::vector<std::string>{});
  EXPECT_EQ(db().strings("SELECT id FROM job_steps").value(), std::vector<std::string>{});
  // `||` gives NULL as soon as one operand is NULL, so a dead letter without a topic or
  // subscription cannot match this string.
  EXPECT_EQ(db().strings("SELECT original_job_id || ' ' || topic || ' ' || subscription_name || ' ' || error FROM "
                         "dead_letter")
                .value(),
            std::vector<std::string>{"j-full t s gave up"});
  auto archived = lookup(job.id);
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->status, JobStatus::Dead);
  EXPECT_EQ(archived->error, "gave up");
  EXPECT_EQ(archived->completed_at, 7000);
  EXPECT_EQ(archived->notes, job.notes);
  EXPECT_FALSE(archived->has_deps);

  // An id already archived fails the move; rolled back, the live row stays where it was.
  Job again = fixture_job("j-again", 1);
  ASSERT_EQ(exec(insert_jobs(d(), again, std::nullopt)), 1);
  // Puts the same id into the archive beforehand, so that the insert inside the transaction must
  // collide.
  archive(fixture_job("j-again"));
  ASSERT_TRUE(db().execute("BEGIN"));
  EXPECT_FALSE(try_exec(insert_archived_jobs(d(), again)));
  // PostgreSQL refuses further statements in a transaction after an error until it is rolled back,
  // so the look at `jobs` has to come after this.
  ASSERT_TRUE(db().execute("ROLLBACK"));
  EXPECT_EQ(db().strings("SELECT id FROM jobs").value(), std::vector<std::string>{"j-again"});
}

TEST_P(ArchivedJobsDb, RetentionSelectionsAreStrict) {
  const std::int64_t now = 10'000;
  const std::int64_t cutoff = 9'000;
  // These three rows probe the window's `completed_at < 9000`: 8999 is chosen, 9000 is not, and a
  // row without a completion time never is, because comparing NULL with anything is not true.
  archive_at("window-before", cutoff - 1);
  archive_at("window-at", cutoff);
  archive_at("window-no-completion", std::nullopt);
  // The pass requires `now - completed_at > ttl`. This row gives 10000 - 9500 = 500, which is not
  // above 500, so it stays; the next gives 10000 - 9499 = 501 and is chosen.
  archive_at("ttl-at-now", now - 500, 500);          // completed_at + ttl == now
  archive_at("ttl-before-now", now - 501, 500);      // one millisecond earlier
  archive_at("ttl-no-completion", std::nullopt, 1);  // never chosen by the TTL pass
  // Its age of 9999 is far below its own limit of 1,000,000, so the time-to-live pass keeps it as
  // well. The purge by status ignores `result_ttl_ms` and does choose it.
  archive_at("ttl-ancient", 1, 1'000'000);           // has a TTL: never chosen by the window
  // Status 3 separates the passes: the window pass ignores the status and takes this row, while
  // the purge of status 2 must leave it out.
  archive_at("failed-before", cutoff - 1, std::nullopt, 3);

  // The limit of 500 is well above the eight rows, so only the conditions decide what comes back.
  EXPECT_EQ(as_set(ids(select_archived_ids_no_ttl_before(d(), cutoff, 500))),
            (std::set<std::string>{"window-before", "failed-before"}));
  EXPECT_EQ(count(count_archived_no_ttl_before(d(), cutoff)), 2);

  EXPECT_EQ(ids(select_archived_ids_ttl_expired(d(), now, 500)), std::vector<std::string>{"ttl-before-now"});
  EXPECT_EQ(count(count_archived_ttl_expired(d(), now)), 1);
  // One millisecond later `ttl-at-now` reaches 10001 - 9500 = 501 and joins the selection, which
  // fixes the boundary from both sides.
  EXPECT_EQ(as_set(ids(select_archived_ids_ttl_expired(d(), now + 1, 500))),
            (std::set<std::string>{"ttl-before-now", "ttl-at-now"}));

  // purge_completed: Complete rows only, with or without their own time to live, strictly before.
  EXPECT_EQ(as_set(ids(select_archived_ids_by_status_before(d(), 2, cutoff, 500))),
            (std::set<std::string>{"window-before", "ttl-ancient"}));
  // The batch limit holds.
  EXPECT_EQ(ids(select_archived_ids_by_status_before(d(), 2, cutoff, 1)).size(), 1u);
}

TEST_P(ArchivedJobsDb, QuotaTrimTakesTheOldestOfItsNamespace) {
  // `b` goes in before `a` with the same completion time, so the expected `c, a, b` can come only
  // from the tie-break on id and not from the order of insertion.
  archive_at("b", 100, std::nullopt, 2, "ns");
  archive_at("a", 100, std::nullopt, 2, "ns");
  archive_at("c", 50, std::nullopt, 2, "ns");
  archive_at("d", 200, std::nullopt, 2, "ns");
  // The oldest completion of all, shared with `bare`, so a trim that ignored the namespace would
  // put one of them ahead of `c`.
  archive_at("other", 1, std::nullopt, 2, "other");
  archive_at("bare", 1);

  EXPECT_EQ(count(count_archived_in_namespace(d(), std::string("ns"))), 4);
  // An absent namespace selects only the rows that have none, here `bare`; counting the whole
  // archive would give 6.
  EXPECT_EQ(count(count_archived_in_namespace(d(), std::nullopt)), 1);
  // Oldest first: `c` at 50, then the tie at 100 in id order. The limit of 3 leaves out `d` at
  // 200, the newest.
  EXPECT_EQ(ids(select_archived_ids_oldest(d(), std::string("ns"), 3)), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ids(select_archived_ids_oldest(d(), std::nullopt, 500)), std::vector<std::string>{"bare"});
}

TEST_P(ArchivedJobsDb, KeysetPagesNeitherRepeatNorSkipAtEqualTimes) {
  // Seven rows, five of them created and completed in the same millisecond.
  const std::vector<std::pair<std::string, std::int64_t>> fixture = {{"j1", 10}, {"j2", 20}, {"j3", 20}, {"j4", 20},
                                                                     {"j5", 20}, {"j6", 20}, {"j7", 30}};
  // Creation and completion get the same time, so one expected order holds for both listings
  // although they sort on different columns.
  for (const auto& [id, at] : fixture) {
    Job job = fixture_job(id);
    job.created_at = at;
    job.completed_at = at;
    archive(job);
  }
  // Equal times fall back to descending id, so `j6` down to `j2` stand between `j7` at 30 and `j1`
  // at 10.
  const std::vector<std::string> newest_first = {"j7", "j6", "j5", "j4", "j3", "j2", "j1"};

  for (bool by_completion : {false, true}) {
    SCOPED_TRACE(by_completion ? "list_archived_after" : "list_jobs_after");
    std::vector<std::string> seen;
    std::optional<JobListCursor> cursor;
    // Seven rows at two per page fill four pages, and the fifth request comes back empty and ends
    // the loop. The cap of 10 ends it even if a cursor fails to advance.
    for (int page = 0; page < 10; ++page) {
      // The cursor is still empty on the first pass, which renders the statement without its
      // cursor predicate and starts at the newest row.
      auto got = rows<Job>(by_completion ? select_archived_listing_after(d(), std::nullopt, cursor, 2)
                                         : select_archived_jobs_after(d(), {}, cursor, 2),
                           [](auto& r) { return read_job_columns(r, JobColumns{.blobs = false, .live = false}); });
      if (got.empty()) break;
      for (const Job& j : got) seen.push_back(j.id);
      // The cursor must carry the same time that the listing sorts by. The first page ends at
      // `j6`, so the cursor is (20, j6) and the next page takes `j5` and `j4`. With the time
      // alone, `<` would skip the remaining rows at 20 and `<=` would return `j6` again.
      cursor = JobListCursor{by_completion ? *got.back().completed_at : got.back().created_at, got.back().id};
    }
    // Comparing the joined pages with the full list catches a repeated row, a skipped row and a
    // wrong order at once.
    EXPECT_EQ(seen, newest_first);
  }
}

TEST_P(ArchivedJobsDb, ArchiveKeysetPagesReachRowsWithoutACompletionTime) {
  // The cursor of a row without completed_at carries its created_at; the pages must order and
  // compare on that same key or such rows fall out of every later page.
  const std::vector<std::tuple<std::string, std::int64_t, std::optional<std::int64_t>>> fixture = {
      {"a", 10, 40}, {"b", 35, std::nullopt}, {"c", 20, 30}, {"d", 5, std::nullopt}, {"e", 25, 25}};
  // The sort key is `completed_at`, or `created_at` where that is absent: a 40, b 35, c 30, e 25,
  // d 5. Sorting on creation alone would put `b` first, and `e` ahead of `c`.
  for (const auto& [id, created, completed] : fixture) {
    Job job = fixture_job(id);
    job.created_at = created;
    job.completed_at = completed;
    archive(job);
  }
  std::vector<std::string> seen;
  std::optional<JobListCursor> cursor;
  for (int page = 0; page < 10; ++page) {
    // A page size of 1 makes every row serve as the cursor once, including `b` and `d`, which have
    // no completion time.
    auto got = rows<Job>(select_archived_listing_after(d(), std::nullopt, cursor, 1),
                         [](auto& r) { return read_job_columns(r, JobColumns{.blobs = false, .live = false}); });
    if (got.empty()) break;
    for (const Job& j : got) seen.push_back(j.id);
    // Mirrors the COALESCE in the statement. After `b` the cursor is (35, b), so the next page
    // starts below 35 and finds `c` at 30.
    cursor = JobListCursor{got.back().completed_at.value_or(got.back().created_at), got.back().id};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "e", "d"}));
}

// Each keyset page starts at its cursor in an index holding the page's order: the plan neither
// sorts nor walks every row newer than the cursor. A listing that loses its seek still returns the
// right page, only at a cost that grows with the history, so the plan is what shows it.
TEST_P(ArchivedJobsDb, KeysetPagesSeekTheirIndexToTheCursor) {
  // Needs no matching row, since the statements are only explained and the plan does not depend on
  // finding one.
  const JobListCursor cursor{500, "j5"};
  // The filters are tried one at a time: an index that leads with the filtered column keeps the
  // time and id order within one value, so each of these pages can be read without a sort.
  JobListFilter failed;
  failed.status = 3;
  JobListFilter one_queue;
  one_queue.queue = "q";
  JobListFilter one_task;
  one_task.task_name = "t";
  const std::vector<std::pair<std::string, Rendered>> pages = {
      {"archive", select_archived_listing_after(d(), std::nullopt, cursor, 50)},
      {"archive of a namespace", select_archived_listing_after(d(), std::string("ns"), cursor, 50)},
      {"archived jobs", select_archived_jobs_after(d(), {}, cursor, 50)},
      {"archived jobs in a status", select_archived_jobs_after(d(), failed, cursor, 50)},
      {"archived jobs of a queue", select_archived_jobs_after(d(), one_queue, cursor, 50)},
      {"archived jobs of a task", select_archived_jobs_after(d(), one_task, cursor, 50)},
      {"dead letters", *list_dead_letters_after(d(), DeadLetterCursor{500, "e5"}, {}, 50)},
  };
  const bool pg = d() == SqlDialect::Postgres;
  if (pg) {
    // The tables are empty, so the costs alone would pick a scan; forbid it and the sort, and the
    // planner seeks wherever an index can serve.
    exec(Rendered{"SET enable_seqscan = off", {}, false});
    // Both settings only steer the planner away from these steps. If no index serves the page, the
    // plan still shows a sort or a sequential scan, and that is what the assertions look for.
    exec(Rendered{"SET enable_sort = off", {}, false});
  }
  for (const auto& [name, page] : pages) {
    SCOPED_TRACE(name);
    // `this->` is needed because the new local `plan` already hides the fixture's method inside
    // its own initialiser.
    const std::string plan = this->plan(page);
    if (pg) {
      // The search also catches "Incremental Sort", where an index delivers only the leading part
      // of the order.
      EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
      // The cursor's bound is a condition of the index scan, not a filter over every newer row.
      const auto cond = plan.find("Index Cond");
      // Has to hold before the next check, which uses this position as the start of its search.
      ASSERT_NE(cond, std::string::npos) << plan;
      // In the archived-job pages `<=` comes only from the bound placed ahead of the OR; the
      // comparisons inside the OR are `<` and `=`.
      EXPECT_NE(plan.find("<=", cond), std::string::npos) << plan;
    } else {
      // SQLite reports a separate sorting step for ORDER BY as a temporary B-tree, so its absence
      // means that the index already delivers the order.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
      // SEARCH means that a constraint narrows the range being read; walking a whole table or
      // index would be reported as SCAN.
      EXPECT_NE(plan.find("SEARCH"), std::string::npos) << plan;
    }
  }
}

// Every status count reads one index that holds the filtered columns, the grouped ones and `id`,
// so count(id) visits no archived row (an index-only scan on PostgreSQL) and a namespace's counts
// read only that namespace's entries. A count whose index misses a column still answers right, by
// reading every row, so the plan is what shows it. On SQLite each plan is taken again once an
// analysed archive holds only jobs without a namespace (the usual store): its statistics count
// the NULLs as one value, so every row looks like a match for any namespace. PostgreSQL keeps
// NULLs apart in its statistics, and on a table this small its costs pick plans of no interest.
TEST_P(ArchivedJobsDb, StatusCountsReadOnlyAnIndex) {
  const std::vector<std::pair<std::string, Rendered>> counts = {
      {"statuses", select_archived_status_counts(d())},
      {"statuses of a namespace", select_archived_status_counts_in_namespace(d(), "ns")},
      {"statuses of a queue", select_archived_status_counts_by_queue(d(), "q")},
      {"statuses of a queue of a namespace", select_archived_status_counts_by_queue_namespace(d(), "q", "ns")},
      {"queues' statuses", select_archived_queue_status_counts(d())},
      {"queues' statuses of a namespace", select_archived_queue_status_counts_in_namespace(d(), "ns")},
  };
  const bool pg = d() == SqlDialect::Postgres;
  if (pg) {
    // The empty table's costs alone would pick a scan of the table or a bitmap of its pages.
    exec(Rendered{"SET enable_seqscan = off", {}, false});
    // A bitmap scan fetches table pages and so can never be index-only. With both settings off the
    // planner is left with ordinary index scans and index-only scans.
    exec(Rendered{"SET enable_bitmapscan = off", {}, false});
  }
  // PostgreSQL takes one pass and SQLite two. The empty pass has to come first, because the rows
  // added for the second are not removed again.
  for (const bool analysed : pg ? std::vector<bool>{false} : std::vector<bool>{false, true}) {
    SCOPED_TRACE(analysed ? "analysed, no namespace anywhere" : "empty");
    if (analysed) {
      // `2 + i % 4` cycles through the statuses 2 to 5, fifty rows each, all in queue `default`
      // and none with a namespace.
      for (int i = 0; i < 200; ++i) archive_at("a" + std::to_string(i), 1000 + i, std::nullopt, 2 + i % 4);
      // Has to follow the inserts, since the statistics describe the rows present when it runs.
      exec(Rendered{"ANALYZE", {}, false});
    }
    for (const auto& [name, count] : counts) {
      SCOPED_TRACE(name);
      // The loop's `count` is the rendered statement and hides the fixture's method of that name,
      // and `plan` needs `this->` because the local being declared hides it.
      const std::string plan = this->plan(count);
      // Each database has its own wording for a query answered from the index without visiting the
      // table.
      EXPECT_NE(plan.find(pg ? "Index Only Scan" : "COVERING INDEX"), std::string::npos) << plan;
      // The statement's own text tells whether it filters by namespace. Three of the six do not,
      // and for them the covering index is all that is asked.
      if (count.sql.find("namespace") == std::string::npos) continue;
      // The namespace bounds the index range, not a filter applied to every entry.
      const auto bound = plan.find(pg ? "Index Cond: " : "(namespace=?");
      // Must stop here when nothing is found, because `substr` throws when it starts at npos.
      ASSERT_NE(bound, std::string::npos) << plan;
      // Cuts out the one line that holds the bound, so a namespace named in a later filter line
      // does not count. PostgreSQL may list another column such as the queue first in that line.
      // The SQLite pattern opens with the parenthesis, so there the namespace must be the first
      // constrained column.
      EXPECT_NE(plan.substr(bound, plan.find('\n', bound) - bound).find("namespace"), std::string::npos) << plan;
    }
  }
}

TEST_P(ArchivedJobsDb, StatisticsAndDependencyGate) {
  // `c2` and `x1` have no namespace, so the counts within "ns" must differ from those over the
  // whole archive.
  archive_at("c1", 1, std::nullopt, 2, "ns");
  archive_at("c2", 1, std::nullopt, 2);
  archive_at("f1", 1, std::nullopt, 3, "ns");
  archive_at("x1", 1, std::nullopt, 5);

  using Pair = std::pair<std::int32_t, std::int64_t>;
  auto pairs = [&](const Rendered& r) {
    auto got = rows<Pair>(r, [](auto& row) -> Result<Pair> {
      // The reads follow the SELECT order, the 32-bit status and then the 64-bit count. A failed
      // read is passed on as the lambda's result, hence its explicit return type.
      auto status = TRY(row.int4());
      return Pair{status, TRY(row.int8())};
    });
    // The statements group without an ORDER BY, so the pairs are sorted before they are compared.
    std::sort(got.begin(), got.end());
    return got;
  };
  // Status 2 counts both `c1` and `c2` here, but only `c1` in the namespace check that follows.
  EXPECT_EQ(pairs(select_archived_status_counts(d())), (std::vector<Pair>{{2, 2}, {3, 1}, {5, 1}}));
  EXPECT_EQ(pairs(select_archived_status_counts_in_namespace(d(), "ns")), (std::vector<Pair>{{2, 1}, {3, 1}}));
  EXPECT_EQ(pairs(select_archived_status_counts_by_queue_namespace(d(), "default", "ns")),
            (std::vector<Pair>{{2, 1}, {3, 1}}));
  // A queue without archived jobs gives no rows at all, not rows with a count of zero.
  EXPECT_TRUE(pairs(select_archived_status_counts_by_queue(d(), "other")).empty());

  // Complete dependencies and unknown ids do not block; Failed and Cancelled ones do.
  EXPECT_EQ(count(count_archived_in_ids_not_status(d(), {"c1", "c2", "unknown"}, 2)), 0);
  // `f1` has status 3 and `x1` status 5, so two of the three count. One lies in "ns" and the other
  // has no namespace, so the gate works across namespaces.
  EXPECT_EQ(count(count_archived_in_ids_not_status(d(), {"c1", "f1", "x1"}, 2)), 2);
  // A job without dependencies is never held back: the empty list counts nothing in either
  // dialect.
  EXPECT_EQ(count(count_archived_in_ids_not_status(d(), {}, 2)), 0);
}

// The TEST_P bodies above run only through this line, once for each dialect, with the dialect's
// name in the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, ArchivedJobsDb, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         ::tarvok::testing::dialect_name);

}  // namespace
}  // namespace tarvok::sql

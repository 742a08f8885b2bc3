// The jobs statements run on real SQLite files and PostgreSQL schemas carrying the core schema:
// rows written and read back by position, the guards of the transitions, the unique-key index,
// dispatch order and namespace scoping of the claim, keyset pages at equal created_at, and two
// PostgreSQL claimers receiving disjoint rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "migrations/core_migrations.hpp"
#include "storage/postgres/migration_session.hpp"
#include "storage/sql/statements/job_row.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/statement_db.hpp"
#include "storage/sql_common/migration_driver.hpp"

namespace tarvok::sql {
namespace {

using Ids = std::vector<std::string>;
// Stands for "no namespace" in the calls below. What that means depends on the statement: some
// then see only jobs without a namespace, others see every job.
const std::optional<std::string> kNone;

// A job with only the basic members set. The payload holds a zero byte and 0xff, so a blob handled
// as text would be damaged. It is scheduled at 10, so it is due in the claims at 100, and with no
// status set it is stored as Pending.
Job make_job(std::string id, std::optional<std::string> ns = std::nullopt) {
  Job job;
  job.id = std::move(id);
  job.queue = "q";
  job.task_name = "t";
  job.payload = {0x01, 0x00, 0xff};
  job.created_at = 10;
  job.scheduled_at = 10;
  job.max_retries = 3;
  job.timeout_ms = 1000;
  job.namespace_ = std::move(ns);
  return job;
}

// Fixture with the insert and read helpers that the tests on both dialects share, and that the
// PostgreSQL-only tests inherit.
class JobsDbTest : public StatementDbTest {
 protected:
  // The origin is passed beside the job because the topic and subscription are stored in columns
  // of their own. Without it the job belongs to no subscription.
  void insert(const Job& job, const std::optional<TopicOrigin>& origin = std::nullopt) {
    EXPECT_EQ(exec(insert_jobs(d(), job, origin)), 1) << job.id;
  }

  // Pick `whole` to match the column list of the statement. The readers go by position, so the
  // full reader on a list without blobs, or the reverse, would take values from the wrong columns.
  std::vector<Job> jobs_of(const Rendered& r, bool whole) {
    return rows<Job>(r, [whole](auto& row) { return whole ? read_job_row(row) : read_job_row_no_blobs(row); });
  }
  // The default suits the listings, claim candidates, debounce targets and timed-out jobs. The
  // lookups by id or unique key, the running job and the expired jobs select whole rows and need
  // true.
  Ids ids_of(const Rendered& r, bool whole = false) {
    Ids out;
    for (const Job& j : jobs_of(r, whole)) out.push_back(j.id);
    return out;
  }
  // Returns -1 unless there is exactly one row, a value that no real count can equal, so the
  // caller's check fails.
  std::int64_t count(const Rendered& r) {
    auto got = rows<std::int64_t>(r, [](auto& row) { return read_count_column(row); });
    return got.size() == 1 ? got[0] : -1;
  }
  // If the row is missing, the failure is recorded here and a default state is returned, so that
  // the caller has something to compare.
  JobAttemptState state(std::string_view id) {
    auto got = rows<JobAttemptState>(select_job_attempt_state(d(), id),
                                     [](auto& row) { return read_job_attempt_state_row(row); });
    EXPECT_EQ(got.size(), 1u) << id;
    return got.empty() ? JobAttemptState{} : got[0];
  }
};

TEST_P(JobsDbTest, RowsReadBackByPosition) {
  Job job = make_job("full", "ns");
  job.priority = -4;
  job.unique_key = "uk";
  job.metadata = R"({"m":1})";
  job.notes = R"({"topic":"tp","subscription":"sub"})";
  job.expires_at = 99;
  job.result_ttl_ms = 7;
  job.has_deps = true;
  job.debounce_key = "db";
  job.enqueued_by = "me";
  job.cancel_requested = true;  // a new row starts without a cancel request
  // The origin is taken from the notes, so "tp" and "sub" should land in the topic columns, which
  // are checked by a direct query below.
  insert(job, topic_origin_from_notes(job.notes));
  insert(make_job("sparse"));

  // The stored row should equal the job in everything but the cancel request, which the insert
  // does not take over.
  Job want = job;
  want.cancel_requested = false;
  auto whole = jobs_of(select_job_by_id(d(), "full"), true);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0], want);
  auto sparse = jobs_of(select_job_by_id(d(), "sparse"), true);
  ASSERT_EQ(sparse.size(), 1u);
  // Compares with a newly built job, so every optional that was not set must read back as unset.
  EXPECT_EQ(sparse[0], make_job("sparse"));

  // If either column were NULL, the joined text would be NULL too, so this one value checks both
  // columns.
  auto topic = db().strings("SELECT topic || '/' || subscription_name FROM jobs WHERE id = 'full'");
  ASSERT_TRUE(topic) << topic.error().display();
  EXPECT_EQ(*topic, std::vector<std::string>{"tp/sub"});

  // The no-blob list leaves payload empty and result absent, everything else as stored.
  want.payload.clear();
  // The namespace keeps the sparse job out of the listing, which leaves one row to compare.
  JobListFilter in_ns;
  in_ns.namespace_ = "ns";
  auto listed = jobs_of(list_jobs_live(d(), in_ns, 10, 0), false);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], want);

  // Unknown stored status codes read as Pending.
  ASSERT_TRUE(db().execute("UPDATE jobs SET status = 9 WHERE id = 'sparse'"));
  EXPECT_EQ(state("sparse").status, JobStatus::Pending);
}

// Each update carries its guard in its condition and reports the rows it changed: 1 when the guard
// held, 0 when the job was left alone. The steps build on each other, so their order matters.
TEST_P(JobsDbTest, TransitionGuards) {
  insert(make_job("a", "ns"));
  EXPECT_EQ(exec(update_jobs_cancel_requested(d(), "a", 1, JobStatus::Running, kNone)), 0) << "pending: no cancel";
  // Moves the job from Pending to Running, which the guarded updates below need.
  EXPECT_EQ(exec(update_jobs_start(d(), "a", 20)), 1);
  EXPECT_EQ(exec(update_jobs_start(d(), "a", 21)), 0) << "a second start finds the job running";
  // A namespace that is not the job's matches no row. Without a namespace, as on the next line,
  // the update is not limited to one.
  EXPECT_EQ(exec(update_jobs_progress(d(), "a", 50, std::string("other"))), 0);
  EXPECT_EQ(exec(update_jobs_progress(d(), "a", 50, kNone)), 1);

  // Sends the job back to Pending with a new scheduled time of 30. The same transition is used for
  // all the attempts below.
  const JobTransition to_pending{JobStatus::Pending, 30, std::nullopt, std::nullopt, std::nullopt};
  // The last argument is the retry count that the caller believes is stored. It is still 0, so a
  // caller that says 1 is turned away.
  EXPECT_EQ(exec(update_jobs_transition_retry_guarded(d(), "a", to_pending, 1, kNone, 1)), 0) << "not this attempt";
  // Status, namespace and count all match now, so the job becomes Pending and its stored count
  // rises to 1.
  EXPECT_EQ(exec(update_jobs_transition_retry_guarded(d(), "a", to_pending, 1, std::string("ns"), 0)), 1);
  // The count of 1 would match this time, so it is the status alone that refuses the update.
  EXPECT_EQ(exec(update_jobs_transition_retry_guarded(d(), "a", to_pending, 1, kNone, 1)), 0) << "no longer running";
  EXPECT_EQ(exec(update_jobs_transition_filtered_guarded(d(), "a", to_pending, kNone, 1)), 0);
  // The retry form without a guard has no such status check: it changes the job although it is
  // already Pending, and raises the count from 1 to 2.
  EXPECT_EQ(exec(update_jobs_transition_retry(d(), "a", to_pending, 1, kNone)), 1);
  EXPECT_EQ(state("a").retry_count, 2) << "the database raised the stored count twice";

  auto a = jobs_of(select_job_by_id(d(), "a"), true);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].status, JobStatus::Pending);
  // Going back to Pending clears the start time, while the progress of 50 written earlier is kept.
  EXPECT_EQ(a[0].started_at, std::nullopt);
  EXPECT_EQ(a[0].scheduled_at, 30);
  EXPECT_EQ(a[0].progress, 50);

  EXPECT_EQ(exec(update_jobs_start(d(), "a", 40)), 1);
  // This form changes the job only while it has the given status, so the job has to be started
  // again first. It leaves Running here, which is why the next update finds nothing to change.
  EXPECT_EQ(exec(update_jobs_transition_cancel(d(), "a", to_pending, 0, JobStatus::Running)), 1);
  EXPECT_EQ(exec(update_jobs_transition(d(), "a", to_pending, JobStatus::Running)), 0);
  EXPECT_EQ(exec(delete_jobs_by_id(d(), "a")), 1);
  EXPECT_TRUE(jobs_of(select_job_by_id(d(), "a"), true).empty());
}

// The key "k" may be held once in each namespace, and once among the jobs without one, for as long
// as the holder is pending or running.
TEST_P(JobsDbTest, OpenUniqueKeyIsUniquePerNamespace) {
  auto with_key = [](std::string id, std::optional<std::string> ns) {
    Job job = make_job(std::move(id), std::move(ns));
    job.unique_key = "k";
    return job;
  };
  // Three jobs share the key without a clash, because each has a different namespace or none.
  insert(with_key("a", kNone));
  insert(with_key("b", "n1"));
  insert(with_key("c", "n2"));
  // The first duplicate has no namespace, like the job it clashes with. A plain unique index
  // treats NULLs as different from each other, so this case needs the missing namespace to count
  // as a value.
  for (const Job& dup : {with_key("a2", kNone), with_key("b2", "n1")}) {
    SCOPED_TRACE(dup.id);
    // Uses the variant that hands back the error, since being refused is the expected result.
    auto refused = try_exec(insert_jobs(d(), dup, std::nullopt));
    ASSERT_FALSE(refused);
    // The lookup gives a null pointer if the error is of another kind, so it is checked before the
    // kind is read.
    const auto* storage = refused.error().get<core_error::Storage>();
    ASSERT_NE(storage, nullptr) << refused.error().display();
    EXPECT_EQ(storage->kind, StorageErrorKind::UniqueViolation) << refused.error().display();
  }
  EXPECT_EQ(ids_of(select_job_by_unique_key(d(), "k", kNone), true), Ids{"a"});
  EXPECT_EQ(ids_of(select_job_by_unique_key(d(), "k", std::string("n1")), true), Ids{"b"});

  // A finished job no longer holds its key.
  EXPECT_EQ(exec(update_jobs_start(d(), "a", 20)), 1);
  EXPECT_EQ(ids_of(select_job_by_unique_key(d(), "k", kNone), true), Ids{"a"}) << "running still holds it";
  // Status 2 is Complete. It is written directly because only the stored status matters here, not
  // the way to it.
  ASSERT_TRUE(db().execute("UPDATE jobs SET status = 2 WHERE id = 'a'"));
  EXPECT_TRUE(ids_of(select_job_by_unique_key(d(), "k", kNone), true).empty());
  // The key can be taken again although the finished job "a" is still in the table.
  insert(with_key("a3", kNone));
}

// Candidates must be Pending, due and in the asked queue. They are sorted by priority, highest
// first, then by scheduled time, then by id.
TEST_P(JobsDbTest, DequeueOrder) {
  struct Row {
    const char* id;
    std::int32_t priority;
    std::int64_t scheduled_at;
    const char* queue = "q";
    JobStatus status = JobStatus::Pending;
  };
  // b, c and d share priority 5 and differ in time or only in id, which tests each tie-break. g
  // and h have the highest priority but must not appear, one for its queue and the other for its
  // status.
  const Row fixture[] = {
      {"a", 0, 10},
      {"b", 5, 50},
      {"c", 5, 20},
      {"d", 5, 20},
      {"e", 0, 101} /* not due */,
      {"f", 0, 100} /* due at exactly now */,
      {"g", 9, 10, "other"},
      {"h", 9, 10, "q", JobStatus::Running},
  };
  for (const Row& r : fixture) {
    Job job = make_job(r.id);
    job.priority = r.priority;
    job.scheduled_at = r.scheduled_at;
    job.queue = r.queue;
    job.status = r.status;
    insert(job);
  }
  // Priority 5 comes first: c and d at 20, tied and so sorted by id, then b at 50. After them come
  // a at 10 and f at 100 with priority 0.
  EXPECT_EQ(ids_of(select_claim_candidates(d(), "q", 100, kNone, 100, false)), (Ids{"c", "d", "b", "a", "f"}));
  // The last argument reverses the scheduled time and the id but not the priority: b, d and c
  // still come before f and a.
  EXPECT_EQ(ids_of(select_claim_candidates(d(), "q", 100, kNone, 100, true)), (Ids{"b", "d", "c", "f", "a"}));
  // The limit cuts the sorted list, so the best two remain.
  EXPECT_EQ(ids_of(select_claim_candidates(d(), "q", 100, kNone, 2, false)), (Ids{"c", "d"}));
  EXPECT_TRUE(ids_of(select_claim_candidates(d(), "empty", 100, kNone, 100, false)).empty());
}

TEST_P(JobsDbTest, NamespaceScoping) {
  for (auto [id, ns] : {std::pair<const char*, std::optional<std::string>>{"a", kNone}, {"b", "n1"}, {"c", "n2"}}) {
    Job job = make_job(id, ns);
    // All three jobs share one debounce key, so only the namespace can tell them apart in the
    // lookups below.
    job.debounce_key = "dk";
    insert(job);
  }
  // The namespace filter: a namespace sees its own jobs, none sees only jobs without one.
  EXPECT_EQ(ids_of(select_claim_candidates(d(), "q", 100, std::string("n1"), 100, false)), Ids{"b"});
  EXPECT_EQ(ids_of(select_claim_candidates(d(), "q", 100, kNone, 100, false)), Ids{"a"});
  EXPECT_EQ(ids_of(select_debounce_target(d(), "dk", std::string("n2"))), Ids{"c"});
  EXPECT_EQ(ids_of(select_debounce_target(d(), "dk", kNone)), Ids{"a"});
  EXPECT_EQ(count(count_jobs_in_status(d(), JobStatus::Pending, kNone)), 1);
  EXPECT_EQ(count(count_jobs_in_status(d(), JobStatus::Pending, std::string("n1"))), 1);

  // The optional equality: without a namespace every job is seen.
  Ids listed = ids_of(list_jobs_live(d(), {}, 10, 0));
  // All three were created at the same time, and this check is about which jobs are seen, not
  // their order.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (Ids{"a", "b", "c"}));
  // From here on b is Running, which the running-job lookups and the counts below depend on.
  EXPECT_EQ(exec(update_jobs_start(d(), "b", 20)), 1);
  // Without a namespace the lookup finds b although it belongs to n1; with n2 it finds nothing.
  EXPECT_EQ(ids_of(select_running_job(d(), "b", kNone), true), Ids{"b"});
  EXPECT_TRUE(ids_of(select_running_job(d(), "b", std::string("n2")), true).empty());
  EXPECT_EQ(count(count_running_jobs_of_task(d(), "t", kNone)), 1);

  // Namespace n1 holds only b, now Running, so there is a single group: queue "q", status 1, one
  // job.
  auto per_queue = rows<QueueStatusCountRow>(select_job_queue_status_counts_in_namespace(d(), "n1"),
                                             [](auto& row) { return read_queue_status_count_row(row); });
  ASSERT_EQ(per_queue.size(), 1u);
  EXPECT_EQ(per_queue[0].queue, "q");
  EXPECT_EQ(per_queue[0].status, 1);
  EXPECT_EQ(per_queue[0].count, 1);
}

TEST_P(JobsDbTest, KeysetPagesNeitherRepeatNorSkipAtEqualCreatedAt) {
  // Four jobs share the time 5 and two share 3, so that page boundaries fall between jobs created
  // at the same moment.
  const std::pair<const char*, std::int64_t> fixture[] = {{"a", 5}, {"b", 5}, {"c", 5}, {"d", 3},
                                                          {"e", 3}, {"f", 8}, {"g", 5}};
  for (auto [id, at] : fixture) {
    Job job = make_job(id);
    job.created_at = at;
    insert(job);
  }
  // The page size must not change the overall order. With 2 the pages are f g, c b, a e and d, so
  // the second and the third both start after a job created at 5.
  for (std::int64_t limit : {1, 2, 3}) {
    SCOPED_TRACE(limit);
    Ids seen;
    // Empty for the first page, which then starts at the newest job.
    std::optional<JobListCursor> cursor;
    // The cap ends the test if a wrong cursor kept returning the same page. Seven jobs at one a
    // page need seven pages and an empty one, so ten is enough.
    for (int page = 0; page < 10; ++page) {
      auto got = jobs_of(list_jobs_after_live(d(), {}, limit, cursor), false);
      if (got.empty()) break;
      EXPECT_LE(static_cast<std::int64_t>(got.size()), limit);
      for (const Job& j : got) seen.push_back(j.id);
      // Both values are needed. With the time alone, the next page would either skip the other
      // jobs created at that moment or return them again.
      cursor = JobListCursor{got.back().created_at, got.back().id};
    }
    // Newest first, and at equal times the higher id first: g, c, b, a at 5 and then e, d at 3.
    EXPECT_EQ(seen, (Ids{"f", "g", "c", "b", "a", "e", "d"}));
  }
}

TEST_P(JobsDbTest, ExpiryAndTimeOutAreStrict) {
  struct Row {
    const char* id;
    JobStatus status;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> started_at;  // with timeout_ms 1000
  };
  // The checks use 100 as the current time. "late" has run for 100 + 901 = 1001 ms, over its limit
  // of 1000, while "due_now" has run for exactly 1000 and is not late yet.
  const Row fixture[] = {
      {"expired", JobStatus::Pending, 99, {}},   {"expires_now", JobStatus::Pending, 100, {}},
      {"never", JobStatus::Pending, {}, {}},     {"running_expired", JobStatus::Running, 1, {}},
      {"late", JobStatus::Running, {}, -901},    {"due_now", JobStatus::Running, {}, -900},
      {"unstarted", JobStatus::Running, {}, {}},
  };
  for (const Row& r : fixture) {
    Job job = make_job(r.id);
    job.status = r.status;
    job.expires_at = r.expires_at;
    insert(job);
    // The start time is written by a direct update, so that each run can have an exact length.
    if (r.started_at) {
      ASSERT_TRUE(
          db().execute("UPDATE jobs SET started_at = " + std::to_string(*r.started_at) + " WHERE id = '" + r.id + "'"));
    }
  }
  // Only a Pending job whose expiry lies before 100 qualifies. An expiry at exactly 100, no
  // expiry, or a job already running keeps it out.
  EXPECT_EQ(ids_of(select_jobs_expired(d(), 100), true), Ids{"expired"});
  // "unstarted" is Running but has no start time, so no run length can be worked out and it is not
  // reported.
  EXPECT_EQ(ids_of(select_timed_out_jobs(d(), 100, kNone)), Ids{"late"});
}

TEST_P(JobsDbTest, ListingFilters) {
  struct Row {
    const char* id;
    std::int64_t created_at;
    std::optional<std::string> metadata;
  };
  // Two metadata texts that differ by the one character between x and y, and one job with no
  // metadata at all.
  const Row fixture[] = {{"a", 10, R"({"k":"x1y"})"}, {"b", 20, R"({"k":"xy"})"}, {"c", 30, std::nullopt}};
  for (const Row& r : fixture) {
    Job job = make_job(r.id);
    job.created_at = r.created_at;
    job.metadata = r.metadata;
    insert(job);
  }
  // Each check starts from an empty filter and sets only what it tests, so no filter carries over
  // to the next check.
  auto listed = [&](auto set) {
    JobListFilter f;
    set(f);
    return ids_of(list_jobs_live(d(), f, 10, 0));
  };
  EXPECT_EQ(listed([](JobListFilter& f) {
              f.created_after = 10;
              f.created_before = 20;
            }),
            (Ids{"b", "a"}))
      << "both bounds inclusive";
  EXPECT_EQ(listed([](JobListFilter& f) { f.metadata_like = "x_y"; }), Ids{"a"}) << "_ matches one character";
  // % also matches nothing, so "xy" is found along with "x1y".
  EXPECT_EQ(listed([](JobListFilter& f) { f.metadata_like = "x%y"; }), (Ids{"b", "a"}));
  EXPECT_EQ(listed([](JobListFilter& f) { f.metadata_like = ""; }), (Ids{"b", "a"})) << "NULL metadata drops out";
  // All three jobs are Pending, so asking for the Running code gives an empty list.
  EXPECT_EQ(listed([](JobListFilter& f) { f.status = 1; }), Ids{});
  // The order is c, b, a. Skipping one and taking one leaves b.
  EXPECT_EQ(ids_of(list_jobs_live(d(), {}, 1, 1)), Ids{"b"}) << "newest first, offset applied";
}

TEST_P(JobsDbTest, DependencyEdgesOfPurgedJobs) {
  // The job "a" stands on one side of e1 and on the other side of e2, so the delete has to look at
  // both columns. e3 does not mention it and must stay.
  EXPECT_EQ(exec(insert_job_dependencies(d(), "e1", "b", "a")), 1);
  EXPECT_EQ(exec(insert_job_dependencies(d(), "e2", "a", "c")), 1);
  EXPECT_EQ(exec(insert_job_dependencies(d(), "e3", "d", "e")), 1);
  EXPECT_EQ(exec(delete_job_dependencies_by_jobs(d(), {"a"})), 2) << "edges in which a waits and is waited for";
  auto left = db().strings("SELECT id FROM job_dependencies");
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_EQ(*left, std::vector<std::string>{"e3"});

  // The live half of a dependency gate: listed jobs still live and not complete.
  insert(make_job("x"));
  // y is set to Complete below and "gone" is never inserted, so x is the only one of the three ids
  // still counted.
  insert(make_job("y"));
  ASSERT_TRUE(db().execute("UPDATE jobs SET status = 2 WHERE id = 'y'"));
  EXPECT_EQ(count(count_jobs_in_ids_not_status(d(), {"x", "y", "gone"})), 1);
  // An empty list counts no jobs, rather than every job that is not complete.
  EXPECT_EQ(count(count_jobs_in_ids_not_status(d(), {})), 0);
}

TEST_P(JobsDbTest, SubscriptionStatisticsMergeIntoTheBacklog) {
  struct Row {
    const char* id;
    std::optional<TopicOrigin> origin;
    JobStatus status;
    std::int64_t created_at;
  };
  // c is older than both pending jobs of s1 but already Running, so it must not set the backlog's
  // age. d is finished, and e has no subscription and must not appear in the statistics.
  const Row fixture[] = {
      {"a", TopicOrigin{"tp", "s1"}, JobStatus::Pending, 50},
      {"b", TopicOrigin{"tp", "s1"}, JobStatus::Pending, 20},
      {"c", TopicOrigin{"tp", "s1"}, JobStatus::Running, 5},
      {"d", TopicOrigin{"tp", "s2"}, JobStatus::Complete, 1},
      {"e", std::nullopt, JobStatus::Pending, 1},
  };
  for (const Row& r : fixture) {
    Job job = make_job(r.id);
    job.status = r.status;
    job.created_at = r.created_at;
    insert(job, r.origin);
  }
  // The row readers return an optional, and an empty one fails the test here. The rows that were
  // read are moved out into a plain vector of their own type.
  auto present = [](auto read) {
    std::vector<typename decltype(read)::value_type::value_type> out;
    for (auto& row : read) {
      EXPECT_TRUE(row.has_value());
      if (row) out.push_back(std::move(*row));
    }
    return out;
  };
  auto counts = present(
      rows<std::optional<SubscriptionStatusCountRow>>(select_topic_job_counts_by_subscription_status(d()),
                                                      [](auto& row) { return read_backlog_status_count_row(row); }));
  auto oldest = present(rows<std::optional<SubscriptionOldestRow>>(
      select_topic_job_oldest_by_subscription(d()), [](auto& row) { return read_backlog_oldest_row(row); }));
  SubEntry s1;
  s1.topic = "tp";
  s1.subscription_name = "s1";
  // A copy, so that both subscriptions share a topic and differ only in name.
  SubEntry s2 = s1;
  s2.subscription_name = "s2";
  const std::vector<SubEntry> subs = {s1, s2};
  // Joins the subscriptions with the count rows and the oldest-job rows, with 100 as the current
  // time for the ages.
  auto backlog = merge_topic_backlog_rows(subs, counts, oldest, {}, 100);
  // Sorted by name so that the indexes below do not depend on the order of the merge: s1 is first
  // and s2 second.
  std::sort(backlog.begin(), backlog.end(),
            [](const auto& l, const auto& r) { return l.subscription < r.subscription; });
  ASSERT_EQ(backlog.size(), 2u);
  EXPECT_EQ(backlog[0].pending, 2);
  EXPECT_EQ(backlog[0].running, 1);
  // The oldest pending job of s1 was created at 20, so its age is 100 - 20 = 80. Counting from c,
  // created at 5, would give 95.
  EXPECT_EQ(backlog[0].oldest_pending_age_ms, 80) << "the oldest pending job, not the running one";
  EXPECT_EQ(backlog[1].pending + backlog[1].running, 0) << "finished jobs are not backlog";
  // s2 still has an entry, with zero counts and no age, because its only job is finished.
  EXPECT_EQ(backlog[1].oldest_pending_age_ms, std::nullopt);
}

// The PostgreSQL-only statements.
class JobsPgDbTest : public JobsDbTest {};

// Rows with and without a namespace, metadata and debounce key alternate within one batch. Each
// column must still get the right value, or none, for every row.
TEST_P(JobsPgDbTest, BatchesMixSparseAndFullRows) {
  std::vector<Job> written;
  for (int i = 0; i < 60; ++i) {
    Job job = make_job("j" + std::to_string(100 + i), i % 2 ? std::optional<std::string>("ns") : std::nullopt);
    if (i % 3 == 0) {
      job.metadata = "{}";
      job.debounce_key = "k" + std::to_string(i);
    }
    written.push_back(job);
  }
  auto statements = insert_jobs_in_chunks_pg(written);
  // The 60 rows exceed one chunk, so two statements come back. Their affected rows must add up to
  // the whole batch.
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(exec(statements[0]) + exec(statements[1]), 60);
  // The first job has metadata but no namespace, while number 31 and the last have a namespace and
  // no metadata, so both kinds of row are compared in full.
  for (const Job& job : {written.front(), written[31], written.back()}) {
    auto got = jobs_of(select_job_by_id(d(), job.id), true);
    ASSERT_EQ(got.size(), 1u) << job.id;
    EXPECT_EQ(got[0], job);
  }
}

// Full chunks of one shape run as one prepared statement; its second use must write the second
// chunk's own values.
TEST_P(JobsPgDbTest, FullChunksOfOneShapeReuseTheirStatement) {
  std::vector<Job> written;
  // Every job sets the same members, which gives both chunks the same shape. 100 jobs fill two
  // chunks of 50.
  for (int i = 0; i < 100; ++i) written.push_back(make_job("u" + std::to_string(100 + i), "ns"));
  auto statements = insert_jobs_in_chunks_pg(written);
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(exec(statements[0]) + exec(statements[1]), 100);
  // Index 50 is the first row of the second chunk, where values left over from the first chunk
  // would show.
  for (const Job& job : {written.front(), written[50], written.back()}) {
    auto got = jobs_of(select_job_by_id(d(), job.id), true);
    ASSERT_EQ(got.size(), 1u) << job.id;
    EXPECT_EQ(got[0], job);
  }
}

// Both suites are needed: the tests of the derived PostgreSQL fixture are registered apart from
// those of its base, and they run on that engine alone.
INSTANTIATE_TEST_SUITE_P(BothDialects, JobsDbTest, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         testing::dialect_name);
INSTANTIATE_TEST_SUITE_P(Postgres, JobsPgDbTest, ::testing::Values(SqlDialect::Postgres), testing::dialect_name);

// Uses two connections to one schema, which the single database of the fixtures does not offer, so
// it stands outside them.
TEST(JobsPgClaim, TwoClaimersGetDisjointRows) {
  TARVOK_PG_TEST_SCHEMA(schema);
  auto first = schema.connect();
  auto second = schema.connect();
  ASSERT_TRUE(first && second);
  // Creating the tables through one connection is enough, as both work in the same schema.
  ASSERT_TRUE(run_migrations_pg(*first, kCoreLedger, core_migrations()));
  // The rows are inserted before either transaction begins, so both claimers can see all five.
  for (int i = 0; i < 5; ++i) {
    auto n = pg_execute(*first, insert_jobs(SqlDialect::Postgres, make_job("j" + std::to_string(i)), std::nullopt));
    ASSERT_TRUE(n) << n.error().display();
  }
  // Runs the same claim select on either connection and collects the ids in a set, which makes the
  // two results easy to merge and compare.
  auto claim = [](PgConnection& conn, std::int64_t limit) {
    auto got = pg_query_rows<Job>(conn, select_claim_candidates(SqlDialect::Postgres, "q", 100, kNone, limit, false),
                                  [](PgRowReader& r) { return read_job_row_no_blobs(r); });
    EXPECT_TRUE(got) << got.error().display();
    std::set<std::string> ids;
    if (got) {
      for (const Job& j : *got) ids.insert(j.id);
    }
    return ids;
  };
  // The row locks last only as long as the transaction that took them. Without BEGIN the first
  // claim's locks would be gone when its select ended, and the second claimer could get the same
  // rows.
  ASSERT_TRUE(first->execute("BEGIN"));
  ASSERT_TRUE(second->execute("BEGIN"));
  const std::set<std::string> a = claim(*first, 2);
  const std::set<std::string> b = claim(*second, 10);  // skips a's locked rows instead of waiting
  EXPECT_EQ(a.size(), 2u);
  // The limit of 10 would cover all five jobs, so getting three means that exactly the two locked
  // ones were passed over.
  EXPECT_EQ(b.size(), 3u);
  // The sizes 2 and 3 can only merge to 5 if the two sets have no id in common.
  std::set<std::string> both = a;
  both.insert(b.begin(), b.end());
  EXPECT_EQ(both.size(), 5u) << "no row went to both claimers";
  // Both transactions stay open until all checks are done, and committing then releases the locks.
  ASSERT_TRUE(first->execute("COMMIT"));
  ASSERT_TRUE(second->execute("COMMIT"));
}

}  // namespace
}  // namespace tarvok::sql

// Golden texts and binds of the jobs reads: claim candidates in both orders and namespace forms,
// the debounce target, the lookups and batches, the listings, counts and statistics.
#include <gtest/gtest.h>

#include "storage/sql/statements/golden.hpp"
#include "storage/sql/statements/job_columns.hpp"
#include "storage/sql/statements/jobs_listing.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"

namespace tarvok::sql {
namespace {

using namespace golden;

// The tail must bring its own leading space, since the join adds none after the table name:
// sel("jobs.id", " WHERE x") gives "SELECT jobs.id FROM jobs WHERE x". The first literal is made a
// std::string because two C strings cannot be added with +.
std::string sel(const char* list, const std::string& rest) {
  return std::string("SELECT ") + list + " FROM jobs" + rest;
}

// These two values drive the two namespace forms. An absent namespace does not mean the same for
// each builder: the claim, the unique key lookup and the count by status turn kNone into IS NULL
// and so see only jobs without a namespace, while the running job, timed-out and id-list reads
// drop the condition and see jobs of every namespace.
const std::optional<std::string> kNs = "ns";
const std::optional<std::string> kNone;

TEST(JobsRead, ClaimAndDebounce) {
  // One parenthesis is still open at the end of this text, and the namespace condition that a case
  // appends closes it. The three binds are the queue, Pending as 0 and the current time; the
  // comparison is <=, so with time 50 a job scheduled at exactly 50 can already be claimed.
  const std::string claim_where =
      " WHERE ((((jobs.queue = $1) AND (jobs.status = $2)) AND (jobs.scheduled_at <= $3)) AND ";
  // Higher priority goes first, then the job that has been due longest. The id settles ties, so
  // that two jobs with equal priority and time still have a fixed order under the LIMIT.
  const std::string dequeue = " ORDER BY jobs.priority DESC, jobs.scheduled_at ASC, jobs.id ASC";
  // The lifo order turns round the time and the id but leaves priority descending, so a newer job
  // still does not overtake one of higher priority.
  const std::string newest = " ORDER BY jobs.priority DESC, jobs.scheduled_at DESC, jobs.id DESC";
  // A case holds a name, a builder called with a dialect, the PostgreSQL text and its binds; a
  // fifth value gives the SQLite text where it differs, and a sixth the SQLite binds. Here the
  // texts differ just in the locking clause, which SQLite does not have. IS NULL takes no bind, so
  // the LIMIT moves from $5 to $4 when the namespace is absent. The debounce read uses plain FOR
  // UPDATE: SKIP LOCKED would leave a locked row out, and the caller would take the target for
  // absent.
  check_all({
      {"claim in a namespace, dequeue order, locked rows skipped on PostgreSQL",
       [](SqlDialect d) { return select_claim_candidates(d, "q", 50, kNs, 100, false); },
       sel(kJobsNoBlobs, claim_where + "(jobs.namespace = $4))" + dequeue + " LIMIT $5 FOR UPDATE SKIP LOCKED"),
       {T("q"), I4(0), I8(50), T("ns"), I8(100)},
       sel(kJobsNoBlobs, claim_where + "(jobs.namespace = $4))" + dequeue + " LIMIT $5")},
      {"claim without a namespace sees only jobs without one; lifo order",
       [](SqlDialect d) { return select_claim_candidates(d, "q", 50, kNone, 3, true); },
       sel(kJobsNoBlobs, claim_where + "(jobs.namespace IS NULL))" + newest + " LIMIT $4 FOR UPDATE SKIP LOCKED"),
       {T("q"), I4(0), I8(50), I8(3)},
       sel(kJobsNoBlobs, claim_where + "(jobs.namespace IS NULL))" + newest + " LIMIT $4")},
      {"debounce target waits for locked rows",
       [](SqlDialect d) { return select_debounce_target(d, "k", kNs); },
       sel(kJobsNoBlobs,
           " WHERE (((jobs.debounce_key = $1) AND (jobs.status = $2)) AND (jobs.namespace = $3)) ORDER BY "
           "jobs.created_at ASC, jobs.id ASC LIMIT $4 FOR UPDATE"),
       {T("k"), I4(0), T("ns"), I8(8)},
       sel(kJobsNoBlobs,
           " WHERE (((jobs.debounce_key = $1) AND (jobs.status = $2)) AND (jobs.namespace = $3)) ORDER BY "
           "jobs.created_at ASC, jobs.id ASC LIMIT $4")},
  });
}

TEST(JobsRead, Lookups) {
  // Status binds are 0 for Pending and 1 for Running. Single-row reads bind a limit of 1 and
  // batches 500, while the timed-out and id-list reads have no limit. Expiry is strict: at time 9
  // a job with expires_at 9 is not yet expired. So is the timeout: with timeout_ms 5 at time 9, a
  // job started at 3 has run 6 and matches, one started at 4 has run 5 and does not, and a timeout
  // of 0 or less does not match at all. An empty id list leaves SQLite nothing to bind, so a
  // constant false condition stands in and the status becomes $1.
  check_all({
      {"by id, whole",
       [](SqlDialect d) { return select_job_by_id(d, "j"); },
       sel(kJobsJobRow, " WHERE (jobs.id = $1) LIMIT $2"),
       {T("j"), I8(1)}},
      {"by id while pending, locked on PostgreSQL",
       [](SqlDialect d) { return select_job_by_id_and_status(d, "j"); },
       sel(kJobsJobRow, " WHERE ((jobs.id = $1) AND (jobs.status = $2)) LIMIT $3 FOR UPDATE"),
       {T("j"), I4(0), I8(1)},
       sel(kJobsJobRow, " WHERE ((jobs.id = $1) AND (jobs.status = $2)) LIMIT $3")},
      {"expired batch",
       [](SqlDialect d) { return select_jobs_expired(d, 9); },
       sel(kJobsJobRow,
           " WHERE (((jobs.status = $1) AND (jobs.expires_at IS NOT NULL)) AND (jobs.expires_at < $2)) LIMIT $3"),
       {I4(0), I8(9), I8(500)}},
      {"queue batch",
       [](SqlDialect d) { return select_jobs_by_status_queue(d, "q"); },
       sel(kJobsJobRow, " WHERE ((jobs.status = $1) AND (jobs.queue = $2)) LIMIT $3 FOR UPDATE SKIP LOCKED"),
       {I4(0), T("q"), I8(500)},
       sel(kJobsJobRow, " WHERE ((jobs.status = $1) AND (jobs.queue = $2)) LIMIT $3")},
      {"task batch",
       [](SqlDialect d) { return select_jobs_by_status_task(d, "t"); },
       sel(kJobsJobRow, " WHERE ((jobs.status = $1) AND (jobs.task_name = $2)) LIMIT $3 FOR UPDATE SKIP LOCKED"),
       {I4(0), T("t"), I8(500)},
       sel(kJobsJobRow, " WHERE ((jobs.status = $1) AND (jobs.task_name = $2)) LIMIT $3")},
      {"namespace",
       [](SqlDialect d) { return select_job_namespace(d, "j"); },
       "SELECT jobs.namespace FROM jobs WHERE (jobs.id = $1) LIMIT $2",
       {T("j"), I8(1)}},
      {"cancel flag",
       [](SqlDialect d) { return select_job_cancel_flag(d, "j"); },
       "SELECT jobs.cancel_requested, jobs.namespace FROM jobs WHERE (jobs.id = $1) LIMIT $2",
       {T("j"), I8(1)}},
      {"attempt state",
       [](SqlDialect d) { return select_job_attempt_state(d, "j"); },
       "SELECT jobs.status, jobs.retry_count, jobs.namespace FROM jobs WHERE (jobs.id = $1) LIMIT $2",
       {T("j"), I8(1)}},
      {"unique key: Pending or Running, namespace filter",
       [](SqlDialect d) { return select_job_by_unique_key(d, "k", kNone); },
       sel(kJobsJobRow,
           " WHERE (((jobs.unique_key = $1) AND (jobs.status = ANY($2))) AND (jobs.namespace IS NULL)) LIMIT $3"),
       {T("k"), Int4s({0, 1}), I8(1)},
       sel(kJobsJobRow,
           " WHERE (((jobs.unique_key = $1) AND (jobs.status IN ($2, $3))) AND (jobs.namespace IS NULL)) LIMIT $4"),
       std::vector<Bind>{T("k"), I4(0), I4(1), I8(1)}},
      {"running job in a namespace",
       [](SqlDialect d) { return select_running_job(d, "j", kNs); },
       sel(kJobsJobRow, " WHERE (((jobs.id = $1) AND (jobs.status = $2)) AND (jobs.namespace = $3)) LIMIT $4"),
       {T("j"), I4(1), T("ns"), I8(1)}},
      {"running job without a namespace: no namespace condition",
       [](SqlDialect d) { return select_running_job(d, "j", kNone); },
       sel(kJobsJobRow, " WHERE ((jobs.id = $1) AND (jobs.status = $2)) LIMIT $3"),
       {T("j"), I4(1), I8(1)}},
      {"running count of a task",
       [](SqlDialect d) { return count_running_jobs_of_task(d, "t", kNs); },
       "SELECT COUNT(*) FROM jobs WHERE (((jobs.task_name = $1) AND (jobs.status = $2)) AND (jobs.namespace = $3))",
       {T("t"), I4(1), T("ns")}},
      {"timed out, every match",
       [](SqlDialect d) { return select_timed_out_jobs(d, 9, kNone); },
       sel(kJobsNoBlobs,
           " WHERE (((jobs.status = $1) AND (jobs.started_at IS NOT NULL)) AND ((jobs.timeout_ms > $2) AND (($3 - "
           "jobs.started_at) > jobs.timeout_ms)))"),
       {I4(1), I8(0), I8(9)}},
      {"ids in a status, an empty list matches nothing",
       [](SqlDialect d) { return select_jobs_in_ids_with_status(d, {}, JobStatus::Running, kNone, false); },
       sel(kJobsNoBlobs, " WHERE ((jobs.id = ANY($1)) AND (jobs.status = $2))"),
       {Texts({}), I4(1)},
       sel(kJobsNoBlobs, " WHERE ((1=0) AND (jobs.status = $1))"),
       std::vector<Bind>{I4(1)}},
      {"ids in a status, whole rows",
       [](SqlDialect d) {
         // PostgreSQL binds the two ids as one array, so the status is $2 and the namespace $3.
         // SQLite binds them one by one, which moves the same conditions to $3 and $4; its text
         // therefore changes with the length of the list. The final true selects the whole-row
         // columns, where the case above passes false and gets the list without blobs.
         return select_jobs_in_ids_with_status(d, {"a", "b"}, JobStatus::Pending, kNs, true);
       },
       sel(kJobsJobRow, " WHERE (((jobs.id = ANY($1)) AND (jobs.status = $2)) AND (jobs.namespace = $3))"),
       {Texts({"a", "b"}), I4(0), T("ns")},
       sel(kJobsJobRow, " WHERE (((jobs.id IN ($1, $2)) AND (jobs.status = $3)) AND (jobs.namespace = $4))"),
       std::vector<Bind>{T("a"), T("b"), I4(0), T("ns")}},
  });
  // This builder takes no dialect, so it cannot be a case of check_all and is compared by itself.
  // Its text is that of the attempt state read above with FOR UPDATE added, which holds the row
  // until the transaction ends, so status and retry count cannot change between this read and a
  // write that depends on them.
  const Rendered locked = select_job_attempt_state_for_update_pg("j");
  EXPECT_EQ(locked.sql,
            pg("SELECT jobs.status, jobs.retry_count, jobs.namespace FROM jobs WHERE (jobs.id = $1) LIMIT $2 FOR "
               "UPDATE"));
}

TEST(JobsRead, Listings) {
  // The offset listing sorts by created_at alone, while the cursor listing adds the id, because
  // its keyset condition compares both columns and must follow the same order as the sort. LIMIT
  // and OFFSET are bound even for offset 0, so the first page and later pages share one text.
  check_all({
      {"no filter: no WHERE, LIMIT and OFFSET always",
       [](SqlDialect d) { return list_jobs_live(d, {}, 20, 0); },
       sel(kJobsNoBlobs, " ORDER BY jobs.created_at DESC LIMIT $1 OFFSET $2"),
       {I8(20), I8(0)}},
      {"placeholders follow the filters given",
       [](SqlDialect d) {
         // Fields left unset add neither a condition nor a bind, so the numbers stay without gaps:
         // two filters take $1 and $2, and LIMIT and OFFSET follow as $3 and $4. Despite its name,
         // created_before is inclusive: with 9, a job created at 9 is listed.
         JobListFilter f;
         f.created_before = 9;
         f.namespace_ = "ns";
         return list_jobs_live(d, f, 20, 5);
       },
       sel(kJobsNoBlobs,
           " WHERE ((jobs.created_at <= $1) AND (jobs.namespace = $2)) ORDER BY jobs.created_at DESC LIMIT $3 OFFSET "
           "$4"),
       {I8(9), T("ns"), I8(20), I8(5)}},
      {"cursor page: keyset last, no OFFSET",
       [](SqlDialect d) {
         // The cursor names the last row already seen, and the page goes on below it. With (7,
         // "j7"), rows (6, "j9") and (7, "j3") qualify, while (7, "j7") itself and anything
         // created at 8 do not. The outer created_at <= 7 follows from the inner OR and adds a
         // plain range on the column; this is why 7 is bound three times, before the id and the
         // limit.
         JobListFilter f;
         f.queue = "q";
         return list_jobs_after_live(d, f, 10, JobListCursor{7, "j7"});
       },
       sel(kJobsNoBlobs,
           " WHERE ((jobs.queue = $1) AND ((jobs.created_at <= $2) AND ((jobs.created_at < $3) OR ((jobs.created_at "
           "= $4) AND (jobs.id < $5))))) ORDER BY jobs.created_at DESC, jobs.id DESC LIMIT $6"),
       {T("q"), I8(7), I8(7), I8(7), T("j7"), I8(10)}},
      {"first cursor page: the filters alone",
       [](SqlDialect d) { return list_jobs_after_live(d, {}, 10, std::nullopt); },
       sel(kJobsNoBlobs, " ORDER BY jobs.created_at DESC, jobs.id DESC LIMIT $1"),
       {I8(10)}},
  });
}

TEST(JobsRead, CountsAndStatistics) {
  // The grouped reads return no row for a status without jobs, so a missing group has to be read
  // as zero, whereas COUNT(*) without GROUP BY gives one row even when nothing matches. The count
  // of listed jobs binds 2 for Complete; an id that is not in the table is not counted, and one
  // listed twice counts once. The subscription reads require a subscription name, since GROUP BY
  // would otherwise gather the jobs without one into a NULL group.
  check_all({
      {"pending of a queue",
       [](SqlDialect d) { return count_jobs_by_queue_status(d, "q"); },
       "SELECT COUNT(*) FROM jobs WHERE ((jobs.queue = $1) AND (jobs.status = $2))",
       {T("q"), I4(0)}},
      {"listed jobs not complete",
       [](SqlDialect d) { return count_jobs_in_ids_not_status(d, {"a"}); },
       "SELECT COUNT(*) FROM jobs WHERE ((jobs.id = ANY($1)) AND (jobs.status != $2))",
       {Texts({"a"}), I4(2)},
       "SELECT COUNT(*) FROM jobs WHERE ((jobs.id IN ($1)) AND (jobs.status != $2))",
       std::vector<Bind>{T("a"), I4(2)}},
      {"in a status, namespace filter",
       [](SqlDialect d) { return count_jobs_in_status(d, JobStatus::Running, kNone); },
       "SELECT COUNT(*) FROM jobs WHERE ((jobs.status = $1) AND (jobs.namespace IS NULL))",
       {I4(1)}},
      {"in a status and a namespace",
       [](SqlDialect d) { return count_jobs_in_status(d, JobStatus::Pending, kNs); },
       "SELECT COUNT(*) FROM jobs WHERE ((jobs.status = $1) AND (jobs.namespace = $2))",
       {I4(0), T("ns")}},
      {"status counts",
       [](SqlDialect d) { return select_job_status_counts(d); },
       "SELECT jobs.status, count(jobs.id) FROM jobs GROUP BY jobs.status",
       {}},
      {"status counts in a namespace",
       [](SqlDialect d) { return select_job_status_counts_in_namespace(d, "ns"); },
       "SELECT jobs.status, count(jobs.id) FROM jobs WHERE (jobs.namespace = $1) GROUP BY jobs.status",
       {T("ns")}},
      {"status counts of a queue",
       [](SqlDialect d) { return select_job_status_counts_by_queue(d, "q"); },
       "SELECT jobs.status, count(jobs.id) FROM jobs WHERE (jobs.queue = $1) GROUP BY jobs.status",
       {T("q")}},
      {"status counts of a queue in a namespace",
       [](SqlDialect d) { return select_job_status_counts_by_queue_namespace(d, "q", "ns"); },
       "SELECT jobs.status, count(jobs.id) FROM jobs WHERE ((jobs.queue = $1) AND (jobs.namespace = $2)) GROUP BY "
       "jobs.status",
       {T("q"), T("ns")}},
      {"per queue",
       [](SqlDialect d) { return select_job_queue_status_counts(d); },
       "SELECT jobs.queue, jobs.status, count(jobs.id) FROM jobs GROUP BY jobs.queue, jobs.status",
       {}},
      {"per queue in a namespace",
       [](SqlDialect d) { return select_job_queue_status_counts_in_namespace(d, "ns"); },
       "SELECT jobs.queue, jobs.status, count(jobs.id) FROM jobs WHERE (jobs.namespace = $1) GROUP BY jobs.queue, "
       "jobs.status",
       {T("ns")}},
      {"subscription counts of Pending and Running",
       [](SqlDialect d) { return select_topic_job_counts_by_subscription_status(d); },
       "SELECT jobs.topic, jobs.subscription_name, jobs.status, count(jobs.id) FROM jobs WHERE "
       "((jobs.subscription_name IS NOT NULL) AND (jobs.status = ANY($1))) GROUP BY jobs.topic, "
       "jobs.subscription_name, jobs.status",
       {Int4s({0, 1})},
       "SELECT jobs.topic, jobs.subscription_name, jobs.status, count(jobs.id) FROM jobs WHERE "
       "((jobs.subscription_name IS NOT NULL) AND (jobs.status IN ($1, $2))) GROUP BY jobs.topic, "
       "jobs.subscription_name, jobs.status",
       std::vector<Bind>{I4(0), I4(1)}},
      {"oldest pending per subscription",
       [](SqlDialect d) { return select_topic_job_oldest_by_subscription(d); },
       "SELECT jobs.topic, jobs.subscription_name, min(jobs.created_at) FROM jobs WHERE "
       "((jobs.subscription_name IS NOT NULL) AND (jobs.status = $1)) GROUP BY jobs.topic, jobs.subscription_name",
       {I4(0)}},
  });
}

}  // namespace
}  // namespace tarvok::sql

// Golden texts and binds of the jobs writes: the INSERT with its absent values, the PostgreSQL
// batches, the guarded and unguarded transitions with and without a namespace, the deletes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/sql/statements/golden.hpp"
#include "storage/sql/statements/jobs_write.hpp"

namespace tarvok::sql {
namespace {

using namespace golden;

// This is the full list of 23 columns, in the order in which the values are bound. PostgreSQL gets
// it for any job, SQLite just when no value is absent. The final space lets VALUES follow
// directly.
constexpr const char* kInsertColumns =
    "INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, retry_count, "
    "max_retries, timeout_ms, unique_key, metadata, notes, cancel_requested, expires_at, result_ttl_ms, namespace, "
    "has_deps, topic, subscription_name, debounce_key, enqueued_by) ";

// A job with none of its optional fields, and a cancel flag that must not reach the row.
Job sparse_job(std::string id = "j1") {
  Job job;
  job.id = std::move(id);
  job.queue = "q";
  job.task_name = "t";
  job.payload = {1, 2};
  job.priority = 3;
  // The two times differ so that a swap of their binds, both I8, would show up in the comparison.
  job.created_at = 10;
  job.scheduled_at = 11;
  job.max_retries = 2;
  job.timeout_ms = 1000;
  job.cancel_requested = true;
  return job;
}

Job full_job() {
  // Starting from the sparse job keeps the required values equal, id "j1" included, so the two
  // inserts differ in the optional fields and has_deps.
  Job job = sparse_job();
  job.unique_key = "uk";
  job.metadata = R"({"m":1})";
  // The notes repeat the topic and subscription that the single insert receives as a TopicOrigin.
  // The chunked insert is given jobs alone, and this is the one field of the job from which it can
  // take the values "tp" and "s".
  job.notes = R"({"topic":"tp","subscription":"s"})";
  job.expires_at = 90;
  job.result_ttl_ms = 60;
  job.namespace_ = "ns";
  job.has_deps = true;
  job.debounce_key = "db";
  job.enqueued_by = "me";
  job.started_at = 1;  // never written by the INSERT
  // Like started_at, the error has no column in the INSERT, so it must not appear among the
  // expected binds.
  job.error = "e";
  return job;
}

// These are the 13 values a sparse row binds; the other 10 of the 23 columns are absent. The
// twelfth, I4(0), is the cancel flag: it stays 0 although the job carries true. The last is
// has_deps, which is bound even when false. Status and retry count are 0, as a new job starts out
// Pending and untried.
const std::vector<Bind> kSparseBinds = {T("j1"), T("q"), T("t"), Blob({1, 2}), I4(0), I4(3),   I8(10),
                                        I8(11),  I4(0),  I4(2),  I8(1000),     I4(0), B(false)};

TEST(JobsWrite, Insert) {
  // DEFAULT takes no placeholder, so cancel_requested, the fifteenth column, is $12 and has_deps,
  // the nineteenth, is $13. SQLite does not accept DEFAULT inside VALUES, so its text drops the
  // absent columns from both lists. The numbers still agree, and one bind list serves both
  // dialects.
  check_all({
      {"absent values: DEFAULT in ten places on PostgreSQL, left out on SQLite",
       [](SqlDialect d) { return insert_jobs(d, sparse_job(), std::nullopt); },
       std::string(kInsertColumns) +
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, DEFAULT, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, "
           "DEFAULT, $13, DEFAULT, DEFAULT, DEFAULT, DEFAULT)",
       kSparseBinds,
       "INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, retry_count, "
       "max_retries, timeout_ms, cancel_requested, has_deps) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
       "$12, $13)"},
      {"every value present, the topic origin in topic and subscription_name",
       [](SqlDialect d) {
         // The origin fills the twentieth and twenty-first places. With nothing absent, each
         // column has its own placeholder and the two dialects share one text.
         return insert_jobs(d, full_job(), TopicOrigin{"tp", "s"});
       },
       std::string(kInsertColumns) +
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, "
           "$22, $23)",
       {T("j1"), T("q"), T("t"), Blob({1, 2}), I4(0),   I4(3),           I8(10),
        I8(11),  I4(0),  I4(2),  I8(1000),     T("uk"), T(R"({"m":1})"), T(R"({"topic":"tp","subscription":"s"})"),
        I4(0),   I8(90), I8(60), T("ns"),      B(true), T("tp"),         T("s"),
        T("db"), T("me")}},
      {"dependency edge",
       [](SqlDialect d) { return insert_job_dependencies(d, "e1", "j2", "j1"); },
       "INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ($1, $2, $3)",
       {T("e1"), T("j2"), T("j1")}},
  });
}

TEST(JobsWrite, PostgresBatchesOfFifty) {
  std::vector<Job> jobs;
  for (int i = 0; i < 120; ++i) jobs.push_back(sparse_job(fmt::format("j{}", i)));
  const std::vector<Rendered> statements = insert_jobs_in_chunks_pg(jobs);
  // The 120 jobs split into 50, 50 and 20. This has to be an ASSERT, because the lines below index
  // the vector and would read past its end if a statement were missing.
  ASSERT_EQ(statements.size(), 3u);
  // The two full chunks share one text the connection may keep prepared; the short tail does not.
  EXPECT_EQ(statements[0].sql, statements[1].sql);
  EXPECT_TRUE(statements[0].cacheable && statements[1].cacheable);
  EXPECT_FALSE(statements[2].cacheable);
  // With 13 binds per sparse row, the chunks must hold 650, 650 and 260 binds.
  const std::size_t per_row = kSparseBinds.size();
  const std::size_t sizes[] = {50, 50, 20};
  // The counter runs on across the chunks and is not reset, so the first row of the second
  // statement must be j50. That proves no job is lost, repeated or moved at a chunk border.
  int next = 0;
  for (std::size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    ASSERT_EQ(statements[s].binds.size(), sizes[s] * per_row);
    for (std::size_t r = 0; r < sizes[s]; ++r) {
      // The id is the first bind of a row, so row r starts at r * 13; the size check above keeps
      // this index in range.
      EXPECT_EQ(statements[s].binds[r * per_row], T(fmt::format("j{}", next++)));
    }
    // Every row keeps all 23 places, so absent values are DEFAULT in each tuple.
    EXPECT_EQ(statements[s].sql.rfind(", DEFAULT, DEFAULT, DEFAULT, DEFAULT)"),
              statements[s].sql.size() - std::string(", DEFAULT, DEFAULT, DEFAULT, DEFAULT)").size());
  }
  // No jobs means no statement at all, since an INSERT without a row would not be valid SQL.
  EXPECT_TRUE(insert_jobs_in_chunks_pg({}).empty());
}

// A full chunk whose rows differ in which values they leave out has a text of its own: each row's
// binds still follow its own present values, and the text is not kept.
TEST(JobsWrite, PostgresChunkOfMixedRows) {
  std::vector<Job> jobs;
  for (int i = 0; i < 50; ++i) jobs.push_back(sparse_job(fmt::format("j{}", i)));
  // The last row now has its ten absent values filled, and its tuple therefore has no DEFAULT. It
  // also carries the id "j1" like the second row, which does not matter here because the
  // statements are rendered and not run.
  jobs[49] = full_job();
  const std::vector<Rendered> statements = insert_jobs_in_chunks_pg(jobs);
  ASSERT_EQ(statements.size(), 1u);
  // Fifty rows alone do not make a text worth keeping: the rows must also leave out the same
  // values, or the next full chunk would not match it.
  EXPECT_FALSE(statements[0].cacheable);
  const Rendered full_alone = insert_jobs(SqlDialect::Postgres, full_job(), TopicOrigin{"tp", "s"});
  // 49 sparse rows of 13 binds and one full row of 23 make 660. The check must come before the
  // tail is cut, which would otherwise start before the beginning of the vector if there were too
  // few binds.
  ASSERT_EQ(statements[0].binds.size(), 49 * kSparseBinds.size() + full_alone.binds.size());
  const std::vector<Bind> tail(statements[0].binds.end() - static_cast<std::ptrdiff_t>(full_alone.binds.size()),
                               statements[0].binds.end());
  // The mixed chunk must bind its last row exactly as a single insert would, with the topic origin
  // included.
  EXPECT_EQ(tail, full_alone.binds);
}

// The values stand for status, scheduled_at, started_at, completed_at and error, in the order of
// the SET list. The three absent ones are written as NULL and not skipped, so a job going back to
// Pending loses the times and error of its former attempt.
const JobTransition kToPending{JobStatus::Pending, 70, std::nullopt, std::nullopt, std::nullopt};
const std::vector<Bind> kTransitionBinds = {I4(0), I8(70), Null(BindType::Int8), Null(BindType::Int8),
                                            Null(BindType::Text)};

// The head is taken by value, so the shared bind lists stay as they are. SET binds come first and
// WHERE binds after them: five transition binds with {T("j"), I4(1)} added give seven, the last
// two being $6 and $7.
std::vector<Bind> with(std::vector<Bind> head, std::initializer_list<Bind> tail) {
  head.insert(head.end(), tail);
  return head;
}

TEST(JobsWrite, Updates) {
  const std::optional<std::string> ns = "ns";
  const std::optional<std::string> none;
  const std::string transition_set =
      "UPDATE jobs SET status = $1, scheduled_at = $2, started_at = $3, completed_at = $4, error = $5 WHERE ";
  // The count is raised from the value in the row, not from one read earlier, so two concurrent
  // retries cannot overwrite each other's increment. The step takes $3, which moves the later SET
  // values up by one and starts the WHERE clause at $7 instead of $6.
  const std::string retry_set =
      "UPDATE jobs SET status = $1, scheduled_at = $2, retry_count = (jobs.retry_count + $3), started_at = $4, "
      "completed_at = $5, error = $6 WHERE ";
  // The step sits in the middle of the list, so this cannot be made by adding to the end of
  // kTransitionBinds.
  const std::vector<Bind> retry_binds = {
      I4(0), I8(70), I4(1), Null(BindType::Int8), Null(BindType::Int8), Null(BindType::Text)};
  // A guarded update binds two statuses: the new one first and the expected one in the WHERE
  // clause. Start binds 1 and later 0, so a job that has left Pending matches no row and stays
  // unchanged. The guarded retry also compares retry_count with 2, the value before the raise,
  // because WHERE sees the old row; a late result from an earlier attempt then changes nothing. An
  // absent namespace drops the condition in these updates and does not become IS NULL.
  check_all({
      {"start: Running where still Pending",
       [](SqlDialect d) { return ok(update_jobs_start(d, "j", 50)); },
       "UPDATE jobs SET status = $1, started_at = $2 WHERE ((jobs.id = $3) AND (jobs.status = $4))",
       {I4(1), I8(50), T("j"), I4(0)}},
      {"transition: absent values bound as typed NULLs",
       [](SqlDialect d) { return ok(update_jobs_transition(d, "j", kToPending, JobStatus::Running)); },
       transition_set + "((jobs.id = $6) AND (jobs.status = $7))", with(kTransitionBinds, {T("j"), I4(1)})},
      {"transition with the cancel flag",
       [](SqlDialect d) { return ok(update_jobs_transition_cancel(d, "j", kToPending, 0, JobStatus::Running)); },
       "UPDATE jobs SET status = $1, scheduled_at = $2, started_at = $3, completed_at = $4, error = $5, "
       "cancel_requested = $6 WHERE ((jobs.id = $7) AND (jobs.status = $8))",
       with(kTransitionBinds, {I4(0), T("j"), I4(1)})},
      {"cancel request in a namespace",
       [ns](SqlDialect d) { return ok(update_jobs_cancel_requested(d, "j", 1, JobStatus::Running, ns)); },
       "UPDATE jobs SET cancel_requested = $1 WHERE (((jobs.id = $2) AND (jobs.status = $3)) AND (jobs.namespace = "
       "$4))",
       {I4(1), T("j"), I4(1), T("ns")}},
      {"progress without a namespace has no namespace condition",
       [none](SqlDialect d) { return ok(update_jobs_progress(d, "j", 40, none)); },
       "UPDATE jobs SET progress = $1 WHERE (jobs.id = $2)",
       {I4(40), T("j")}},
      {"progress in a namespace",
       [ns](SqlDialect d) { return ok(update_jobs_progress(d, "j", 40, ns)); },
       "UPDATE jobs SET progress = $1 WHERE ((jobs.id = $2) AND (jobs.namespace = $3))",
       {I4(40), T("j"), T("ns")}},
      {"reschedule: no status guard",
       [none](SqlDialect d) { return ok(update_jobs_transition_filtered(d, "j", kToPending, none)); },
       transition_set + "(jobs.id = $6)", with(kTransitionBinds, {T("j")})},
      {"retry in a namespace: the database raises the count",
       [ns](SqlDialect d) { return ok(update_jobs_transition_retry(d, "j", kToPending, 1, ns)); },
       retry_set + "((jobs.id = $7) AND (jobs.namespace = $8))", with(retry_binds, {T("j"), T("ns")})},
      {"retry without a namespace",
       [none](SqlDialect d) { return ok(update_jobs_transition_retry(d, "j", kToPending, 1, none)); },
       retry_set + "(jobs.id = $7)", with(retry_binds, {T("j")})},
      {"guarded retry: only the live attempt",
       [none](SqlDialect d) { return ok(update_jobs_transition_retry_guarded(d, "j", kToPending, 1, none, 2)); },
       retry_set + "(((jobs.id = $7) AND (jobs.status = $8)) AND (jobs.retry_count = $9))",
       with(retry_binds, {T("j"), I4(1), I4(2)})},
      {"guarded reschedule in a namespace",
       [ns](SqlDialect d) { return ok(update_jobs_transition_filtered_guarded(d, "j", kToPending, ns, 0)); },
       transition_set + "((((jobs.id = $6) AND (jobs.namespace = $7)) AND (jobs.status = $8)) AND "
                        "(jobs.retry_count = $9))",
       with(kTransitionBinds, {T("j"), T("ns"), I4(1), I4(0)})},
      {"debounce slide",
       [](SqlDialect d) { return ok(update_jobs_scheduled_at(d, "j", 99)); },
       "UPDATE jobs SET scheduled_at = $1 WHERE (jobs.id = $2)",
       {I8(99), T("j")}},
      {"debounce slide with a new payload",
       [](SqlDialect d) {
         const std::vector<std::uint8_t> payload{7};
         // The payload joins the SET list as $2, which moves the id from $2 in the plain slide to
         // $3.
         return ok(update_jobs_reschedule_payload(d, "j", 99, payload));
       },
       "UPDATE jobs SET scheduled_at = $1, payload = $2 WHERE (jobs.id = $3)",
       {I8(99), Blob({7}), T("j")}},
  });
}

TEST(JobsWrite, Deletes) {
  check_all({
      {"job by id",
       [](SqlDialect d) { return delete_jobs_by_id(d, "j"); },
       "DELETE FROM jobs WHERE (jobs.id = $1)",
       {T("j")}},
      {"dependency edges of a list, both directions, the list bound twice",
       [](SqlDialect d) {
         // An edge goes if either end is in the list, so none is left pointing at a listed job.
         // The second use of the list gets new placeholders: $2 for the array on PostgreSQL, and
         // $3 and $4 on SQLite after the two ids of the first.
         return delete_job_dependencies_by_jobs(d, {"a", "b"});
       },
       "DELETE FROM job_dependencies WHERE ((job_dependencies.job_id = ANY($1)) OR "
       "(job_dependencies.depends_on_job_id = ANY($2)))",
       {Texts({"a", "b"}), Texts({"a", "b"})},
       "DELETE FROM job_dependencies WHERE ((job_dependencies.job_id IN ($1, $2)) OR "
       "(job_dependencies.depends_on_job_id IN ($3, $4)))",
       std::vector<Bind>{T("a"), T("b"), T("a"), T("b")}},
  });
}

}  // namespace
}  // namespace tarvok::sql

// The shared backend fixture itself: every backend opens fresh, empty and migrated, reopens onto the
// same data, and the direct reads and writes see what the handle wrote; with the answers that
// differ by backend on purpose.
#include "support/backend_store.hpp"

#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_expectations.hpp"

namespace tarvok::testing {
namespace {

// Checks the fixture's own helpers by writing through one route and reading through the other:
// jobs enqueued by the handle are read directly, and direct edits are read back by the handle.
// Where backends differ, the tests take the answer from expected() or branch on is_sql(), so one
// body serves all three.
class BackendStore : public BackendStoreTest {};

TEST_P(BackendStore, OpensEmptyAndReopensOntoTheSameJobs) {
  auto stats = store().stats(std::nullopt);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->pending, 0);

  const std::string id = enqueue(request());
  // The first handle stays open, so the job has to be visible through a second one onto the same
  // data.
  Storage other = reopen();
  auto job = other.get_job(id, std::nullopt);
  ASSERT_TRUE(job) << job.error().display();
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->queue, "q");
  // Raw statements need a jobs table, so this part runs on the SQL backends alone. The last read
  // has no WHERE and expects one row, as the store holds a single job.
  if (is_sql()) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = '" + id + "'"), 1);
    set("priority = 7", id);
    EXPECT_EQ(strings("SELECT priority FROM jobs"), std::vector<std::string>{"7"});
  }
}

TEST_P(BackendStore, EnqueueStoresTheJobUnderAnEngineChosenId) {
  EnqueueRequest r = request();
  // The id is set before the enqueue; the returned job and a later lookup must both carry it, not
  // a newly made one.
  r.job_id = "0190aaaa-0000-7000-8000-00000000c0de";
  auto job = store().enqueue(std::move(r));
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->id, "0190aaaa-0000-7000-8000-00000000c0de");
  auto read = store().get_job("0190aaaa-0000-7000-8000-00000000c0de", std::nullopt);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->task_name, job->task_name);
}

TEST_P(BackendStore, PushListenerDefaultAndSchema) {
  EXPECT_EQ(store().subscribes_push_by_default(), expected().push_listener_by_default);
  const MigrationReport report = ok(store().migrate());
  EXPECT_EQ(report.schemaless, expected().schemaless);
  // A backend without a schema has no migration to report; for the others the applied list is left
  // unchecked.
  if (expected().schemaless) {
    EXPECT_TRUE(report.applied.empty());
  }
}

TEST_P(BackendStore, ListingSearches) {
  for (const char* metadata : {R"({"k":"a_c"})", R"({"k":"abc"})", R"({"k":"ABC"})"}) {
    EnqueueRequest r = request();
    r.metadata = metadata;
    enqueue(std::move(r));
  }
  // The limit of 10 is above the three stored jobs, so the page size is the full number of
  // matches.
  const auto matches = [&](std::string text) {
    JobListFilter filter;
    filter.metadata_like = std::move(text);
    return ok(store().list_jobs(filter, 10, 0)).size();
  };
  // As 0 or 1 these work as factors below. Searching "a_c" finds 3 jobs with both set, 2 with
  // wildcards alone, and 1 without wildcards, whatever the case rule.
  const std::size_t wildcard = expected().listing_search_wildcards ? 1 : 0;
  const std::size_t any_case = expected().listing_search_ignores_case ? 1 : 0;
  struct Case {
    const char* text;
    std::size_t found;
  };
  const Case cases[] = {
      {"a_c", 1 + wildcard * (1 + any_case)},  // '_' stands for any one character, or only for itself
      {"abc", 1 + any_case},
      {"\"k\"", 3},
      {"%", 3 * wildcard},
      {"zzz", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.text), c.found) << c.text;
}

// The fixture's direct reads and writes agree with what the handle sees, on every backend.
TEST_P(BackendStore, DirectEditsAndReads) {
  const std::string id = enqueue(request());
  EXPECT_EQ(job_place(id), "live");
  EXPECT_EQ(job_place("nope"), "gone");
  EXPECT_EQ(job_ids(false, JobStatus::Pending), std::vector<std::string>{id});
  // The edit also moves the job to namespace "ns", which the next lookup passes. The apostrophe in
  // the error shows that a quote survives the direct write.
  patch_job(id, [](Job& j) {
    j.status = JobStatus::Running;
    j.priority = 4;
    j.namespace_ = "ns";
    j.error = "it's";
  });
  const Job patched = *ok(store().get_job(id, std::string("ns")));
  EXPECT_EQ(patched.status, JobStatus::Running);
  EXPECT_EQ(patched.priority, 4);
  EXPECT_EQ(patched.error, "it's");
  EXPECT_TRUE(job_ids(false, JobStatus::Pending).empty());
  EXPECT_EQ(job_ids(false, JobStatus::Running), std::vector<std::string>{id});
  // A claim reads as owner, dot, epoch, or as the owner alone when it has no epoch. The second
  // put_claim replaces the first.
  EXPECT_EQ(claim_of(id), std::nullopt);
  put_claim(id, "w", 5);
  EXPECT_EQ(claim_of(id), "w.5");
  put_claim(id, "v", std::nullopt);
  EXPECT_EQ(claim_of(id), "v");
  forget_job(id);
  EXPECT_EQ(job_place(id), "gone");
  // A missing job is a successful read holding no value, not an error, so ok() still unwraps it.
  EXPECT_EQ(ok(store().get_job(id, std::nullopt)), std::nullopt);
}

TARVOK_STORAGE_BACKENDS(BackendStore, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

#include <gtest/gtest.h>

#include "quota/enqueue_quota.hpp"
#include "storage/facade_fixture.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

class QuotaGate : public FacadeTest {
 protected:
  std::int64_t live(const std::string& where = "1") { return count("SELECT COUNT(*) FROM jobs WHERE " + where); }
  std::int64_t dead_letters() { return count("SELECT COUNT(*) FROM dead_letter"); }
  // Eight Pending jobs in acme.
  void fill_acme() {
    for (int i = 0; i < 8; ++i) enqueue(in("acme"));
  }
  // Three requests in acme between two in other.
  static std::vector<EnqueueRequest> mixed_batch() {
    return {in("other", "o1"), in("acme", "a1"), in("acme", "a2"), in("other", "o2"), in("acme", "a3")};
  }
};

TEST_F(QuotaGate, WithoutAQuotaEveryRequestIsAdmitted) {
  set_setting("quota:default", R"({"max_pending":0})");
  // The default quota limits only the namespace-less jobs, and is no fallback for acme.
  EXPECT_EQ(ok(handle().enqueue(in("acme"))).status, JobStatus::Pending);
  auto refused = handle().enqueue(in(std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "queue 'q' is full: 0 pending >= max_pending 0");
}

TEST_F(QuotaGate, RejectRefusesTheWholeCall) {
  fill_acme();
  set_setting("quota:ns:4:acme", R"({"max_pending":10})");
  EXPECT_EQ(ok(handle().enqueue(in("acme"))).status, JobStatus::Pending);  // 8 + 1 <= 10

  auto refused = handle().enqueue_batch(mixed_batch());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "queue 'a1' is full: 9 pending >= max_pending 10");
  EXPECT_EQ(live("namespace = 'other'"), 0);  // not even the other namespace's jobs
  EXPECT_EQ(dead_letters(), 0);
}

TEST_F(QuotaGate, DropReturnsDeadJobsInPlaceWithTheirDeadLetters) {
  fill_acme();
  set_setting("quota:ns:4:acme", R"({"max_pending":10,"on_excess":"drop"})");
  const auto jobs = ok(handle().enqueue_batch(mixed_batch()));
  ASSERT_EQ(jobs.size(), 5u);
  const char* queues[] = {"o1", "a1", "a2", "o2", "a3"};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(jobs[i].queue, queues[i]);
    const bool shed = jobs[i].namespace_ == "acme";
    EXPECT_EQ(jobs[i].status, shed ? JobStatus::Dead : JobStatus::Pending);
    if (shed) {
      EXPECT_EQ(jobs[i].error, "quota: namespace 'acme' is at max_pending 10 (8 pending), and its on_excess is drop");
      EXPECT_TRUE(jobs[i].completed_at);
    }
  }
  EXPECT_EQ(live("namespace = 'other'"), 2);
  EXPECT_EQ(live("namespace = 'acme'"), 8);  // the shed jobs left no live row
  EXPECT_EQ(strings("SELECT metadata || ' ' || shed || ' ' || original_job_id FROM dead_letter ORDER BY queue"),
            (std::vector<std::string>{R"({"shed":"quota"} 1 )" + jobs[1].id, R"({"shed":"quota"} 1 )" + jobs[2].id,
                                      R"({"shed":"quota"} 1 )" + jobs[4].id}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE status = 4"), 3);
}

// The admitted jobs and the shed dead letters of one call are stored together or not at all.
TEST_F(QuotaGate, DropBatchStoresBothPartsOrNeither) {
  set_setting("quota:ns:4:acme", R"({"max_pending":0,"on_excess":"drop"})");
  exec("CREATE TRIGGER refuse_dead BEFORE INSERT ON dead_letter BEGIN SELECT RAISE(ABORT, 'no dead letters'); END");
  auto failed = handle().enqueue_batch(mixed_batch());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("no dead letters"), std::string::npos) << failed.error().display();
  EXPECT_EQ(live(), 0);
  exec("DROP TRIGGER refuse_dead");

  std::vector<EnqueueRequest> bad_dependency = mixed_batch();
  bad_dependency[0].depends_on = {"no-such-job"};
  EXPECT_FALSE(handle().enqueue_batch(bad_dependency));
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(dead_letters(), 0);

  EnqueueRequest unique = in("other");
  unique.unique_key = "u";
  const auto pairs = ok(handle().enqueue_unique_batch({unique, in("acme")}));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].job.status, JobStatus::Pending);
  EXPECT_EQ(pairs[1].job.status, JobStatus::Dead);
  EXPECT_FALSE(pairs[1].existing);
  EXPECT_EQ(dead_letters(), 1);
}

TEST_F(QuotaGate, DropSheddingSingleRequests) {
  set_setting("quota:ns:4:acme", R"({"max_pending":0,"on_excess":"drop"})");
  const Job job = ok(handle().enqueue(in("acme")));
  EXPECT_EQ(job.status, JobStatus::Dead);

  EnqueueRequest unique = in("acme");
  unique.unique_key = "k";
  const UniqueEnqueued u = ok(handle().enqueue_unique(unique));
  EXPECT_EQ(u.job.status, JobStatus::Dead);
  EXPECT_FALSE(u.existing);
  EXPECT_EQ(u.job.unique_key, std::nullopt);

  EnqueueRequest debounced = in("acme");
  debounced.debounce_key = "d";
  EXPECT_EQ(ok(handle().enqueue_debounced(debounced, DebounceOptions{100, 1000, false, std::nullopt})).status,
            JobStatus::Dead);
  EXPECT_EQ(dead_letters(), 3);
  EXPECT_EQ(live(), 0);
}

TEST_F(QuotaGate, EnqueueRateTakesTokensPerGroupAllOrNone) {
  set_setting("quota:ns:4:acme", R"({"enqueue_rate":"2/s"})");
  std::vector<EnqueueRequest> three(3, in("acme"));
  auto refused = handle().enqueue_batch(three);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "rate limit exceeded for: namespace 'acme' enqueue_rate 2/s");
  // The refused group took nothing: both tokens are still there.
  EXPECT_EQ(ok(handle().enqueue_batch({in("acme"), in("acme")})).size(), 2u);
  EXPECT_FALSE(handle().enqueue(in("acme")));
  EXPECT_EQ(live(), 2);

  set_setting("quota:ns:4:drop", R"({"enqueue_rate":"1/hr","on_excess":"drop"})");
  EXPECT_EQ(ok(handle().enqueue(in("drop"))).status, JobStatus::Pending);
  const Job shed = ok(handle().enqueue(in("drop")));
  EXPECT_EQ(shed.error, "quota: namespace 'drop' is over enqueue_rate 1/hr, and its on_excess is drop");
}

// The namespace-less group is admitted first; the tokens it took stay taken when a later group
// refuses the call.
TEST_F(QuotaGate, GroupsRunInNamespaceOrderAndKeepTheirTokens) {
  set_setting("quota:default", R"({"enqueue_rate":"1/hr"})");
  set_setting("quota:ns:4:acme", R"({"max_pending":0})");
  EXPECT_FALSE(handle().enqueue_batch({in("acme"), in(std::nullopt)}));
  auto refused = handle().enqueue(in(std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "rate limit exceeded for: namespace 'default' enqueue_rate 1/hr");
  EXPECT_EQ(live(), 0);
}

TEST_F(QuotaGate, UnreadableQuotaRefusesEveryEnqueue) {
  set_setting("quota:ns:4:acme", R"({"max_running":-1})");
  auto refused = handle().enqueue(in("acme"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "config error: quota for namespace acme is unreadable, refusing rather than running unlimited: config "
            "error: namespace quota max_running must not be negative");
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(dead_letters(), 0);
}

TEST_F(QuotaGate, CachedQuotaServesTwoSeconds) {
  auto& cache = handle().quota_cache();
  const auto t0 = std::chrono::steady_clock::now();
  const std::optional<std::string> acme = "acme";
  EXPECT_EQ(ok(namespace_quota(cache, handle(), acme, t0)), std::nullopt);
  set_setting("quota:ns:4:acme", R"({"max_pending":1})");
  EXPECT_EQ(ok(namespace_quota(cache, handle(), acme, t0 + std::chrono::milliseconds(1999))), std::nullopt);
  EXPECT_EQ(ok(namespace_quota(cache, handle(), acme, t0 + std::chrono::seconds(2)))->max_pending, 1);

  // A clone shares the cache.
  const Storage copy = clone_storage(handle());
  EXPECT_EQ(&copy.quota_cache(), &cache);
}

}  // namespace
}  // namespace tarvok::testing

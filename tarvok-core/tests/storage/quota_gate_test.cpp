/*
 * Checks how an enqueue is admitted, refused or shed once its namespace has a quota, with each
 * case run on SQLite, Postgres and Redis. A case stores the quota as a JSON setting and empties
 * the handle's quota cache, then enqueues through the const handle. It compares the returned jobs
 * or the error text with what the store then holds, live jobs and dead letters. Jobs that only set
 * up a case are enqueued before the quota is written, so the gate does not judge them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quota/enqueue_quota.hpp"
#include "storage/facade_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// The quota-gated enqueues of the Storage handle, on every backend.
class QuotaGate : public BackendStoreTest {
 protected:
  const Storage& handle() const { return store(); }
  // Writes a quota setting and drops what the handle cached, so the next enqueue reads it (the
  // enqueues that set a case up cached "no quota").
  void set_setting(const std::string& key, const std::string& value) {
    ok(store().set_setting(key, value));
    // Without this, a lookup made in the last two seconds, even one that found no quota, would
    // still answer for the new setting.
    store().quota_cache().entries.clear();
  }
  static EnqueueRequest in(std::optional<std::string> namespace_name, std::string queue = "q") {
    return request_in(std::move(namespace_name), std::move(queue));
  }
  // The live jobs, of one namespace when given.
  std::int64_t live(std::optional<std::string> ns = std::nullopt) {
    std::int64_t n = 0;
    for (const std::string& id : job_ids(false)) {
      // A null ns counts every job, so the jobs without a namespace cannot be counted on their own
      // here.
      if (!ns || ok(store().get_job(id, std::nullopt))->namespace_ == ns) ++n;
    }
    return n;
  }
  std::vector<DeadJobEntry> entries() { return ok(store().dead_letters(1000, 0, std::nullopt)); }
  std::int64_t dead_letters() { return static_cast<std::int64_t>(entries().size()); }
  // Eight Pending jobs in acme.
  void fill_acme() {
    // Eight leaves room for two more under a max_pending of 10, one fewer than the three acme
    // requests of mixed_batch.
    for (int i = 0; i < 8; ++i) enqueue(in("acme"));
  }
  // Three requests in acme between two in other.
  static std::vector<EnqueueRequest> mixed_batch() {
    // Each queue name is distinct, so a result can be matched to its request; acme sits at indexes
    // 1, 2 and 4.
    return {in("other", "o1"), in("acme", "a1"), in("acme", "a2"), in("other", "o2"), in("acme", "a3")};
  }
};

TEST_P(QuotaGate, WithoutAQuotaEveryRequestIsAdmitted) {
  set_setting("quota:default", R"({"max_pending":0})");
  // The default quota limits only the namespace-less jobs, and is no fallback for acme.
  EXPECT_EQ(ok(handle().enqueue(in("acme"))).status, JobStatus::Pending);
  // A max_pending of 0 refuses the very first job, since 0 + 1 > 0. The error gives the count
  // before the request.
  auto refused = handle().enqueue(in(std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "queue 'q' is full: 0 pending >= max_pending 0");
}

TEST_P(QuotaGate, RejectRefusesTheWholeCall) {
  fill_acme();
  set_setting("quota:ns:4:acme", R"({"max_pending":10})");
  EXPECT_EQ(ok(handle().enqueue(in("acme"))).status, JobStatus::Pending);  // 8 + 1 <= 10

  // Acme now has 9 pending and asks for three more: 9 + 3 = 12 > 10. One would still fit, but a
  // group is judged as a whole, and the error names the queue of its first request.
  auto refused = handle().enqueue_batch(mixed_batch());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "queue 'a1' is full: 9 pending >= max_pending 10");
  EXPECT_EQ(live("other"), 0);  // not even the other namespace's jobs
  EXPECT_EQ(dead_letters(), 0);
}

TEST_P(QuotaGate, DropReturnsDeadJobsInPlaceWithTheirDeadLetters) {
  fill_acme();
  set_setting("quota:ns:4:acme", R"({"max_pending":10,"on_excess":"drop"})");
  // 8 + 3 = 11 > 10, so all three acme jobs are shed, although two of them would fit.
  const auto jobs = ok(handle().enqueue_batch(mixed_batch()));
  ASSERT_EQ(jobs.size(), 5u);
  // Results keep the order of the requests, even though the quota is applied per namespace group.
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
  EXPECT_EQ(live("other"), 2);
  EXPECT_EQ(live("acme"), 8);  // the shed jobs left no live row
  std::vector<std::string> shed;
  for (const DeadJobEntry& e : entries()) {
    // One string per dead letter lets a single comparison cover queue, metadata, shed flag and the
    // link back to the job. The queue comes first, so sorting gives a1, a2, a3 whatever order the
    // store lists them in.
    shed.push_back(e.queue + " " + e.metadata.value_or("-") + " " + (e.shed ? "1 " : "0 ") + e.original_job_id);
  }
  std::sort(shed.begin(), shed.end());
  EXPECT_EQ(shed, (std::vector<std::string>{"a1 "
                                            R"({"shed":"quota"} 1 )" +
                                                jobs[1].id,
                                            "a2 "
                                            R"({"shed":"quota"} 1 )" +
                                                jobs[2].id,
                                            "a3 "
                                            R"({"shed":"quota"} 1 )" +
                                                jobs[4].id}));
  EXPECT_EQ(job_ids(true, JobStatus::Dead).size(), 3u);
}

// The admitted jobs and the shed dead letters of one call are stored together or not at all.
TEST_P(QuotaGate, DropBatchStoresBothPartsOrNeither) {
  // A limit of 0 sheds each acme request while other has no quota, so every mixed batch below has
  // both an admitted and a shed part.
  set_setting("quota:ns:4:acme", R"({"max_pending":0,"on_excess":"drop"})");
  // The write is refused by a database trigger, which Redis does not have; there only the
  // dependency failure below tests the rollback.
  if (is_sql()) {
    // A dead-letter insert that fails takes the admitted jobs of the call with it.
    refuse_writes("dead_letter", "INSERT");
    auto failed = handle().enqueue_batch(mixed_batch());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("refused"), std::string::npos) << failed.error().display();
    EXPECT_EQ(live(), 0);
    // Postgres needs the table name to drop a trigger and SQLite does not accept one. The trigger
    // has to go before the last call of this test, which must store a dead letter.
    exec(backend() == TestBackend::Sqlite ? "DROP TRIGGER refuse_dead_letter"
                                          : "DROP TRIGGER refuse_dead_letter ON dead_letter");
  }

  std::vector<EnqueueRequest> bad_dependency = mixed_batch();
  // This is the opposite direction: the fault is in an admitted job, o1, and the dead letters of
  // a1, a2 and a3 must not be stored either.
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
  // Exactly one, from the acme request just shed; the failed calls before it added none.
  EXPECT_EQ(dead_letters(), 1);
}

TEST_P(QuotaGate, DropSheddingSingleRequests) {
  // With a limit of 0 no set-up jobs are needed. The plain, unique and debounced enqueues each
  // shed one job, which gives the 3 dead letters at the end.
  set_setting("quota:ns:4:acme", R"({"max_pending":0,"on_excess":"drop"})");
  const Job job = ok(handle().enqueue(in("acme")));
  EXPECT_EQ(job.status, JobStatus::Dead);

  EnqueueRequest unique = in("acme");
  unique.unique_key = "k";
  const UniqueEnqueued u = ok(handle().enqueue_unique(unique));
  EXPECT_EQ(u.job.status, JobStatus::Dead);
  EXPECT_FALSE(u.existing);
  // The request carried "k", but the shed job comes back without a unique key.
  EXPECT_EQ(u.job.unique_key, std::nullopt);

  EnqueueRequest debounced = in("acme");
  debounced.debounce_key = "d";
  EXPECT_EQ(ok(handle().enqueue_debounced(debounced, DebounceOptions{100, 1000, false, std::nullopt})).status,
            JobStatus::Dead);
  EXPECT_EQ(dead_letters(), 3);
  EXPECT_EQ(live(), 0);
}

TEST_P(QuotaGate, EnqueueRateTakesTokensPerGroupAllOrNone) {
  set_setting("quota:ns:4:acme", R"({"enqueue_rate":"2/s"})");
  std::vector<EnqueueRequest> three(3, in("acme"));
  // Three jobs need three tokens and only two are available, so the group is refused without
  // spending either.
  auto refused = handle().enqueue_batch(three);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "rate limit exceeded for: namespace 'acme' enqueue_rate 2/s");
  // The refused group took nothing: both tokens are still there.
  EXPECT_EQ(ok(handle().enqueue_batch({in("acme"), in("acme")})).size(), 2u);
  // This has to follow the batch at once, because at 2/s the spent tokens are soon back.
  EXPECT_FALSE(handle().enqueue(in("acme")));
  EXPECT_EQ(live(), 2);

  // At one token an hour none returns during the test: the first job takes it and the second is
  // shed.
  set_setting("quota:ns:4:drop", R"({"enqueue_rate":"1/hr","on_excess":"drop"})");
  EXPECT_EQ(ok(handle().enqueue(in("drop"))).status, JobStatus::Pending);
  const Job shed = ok(handle().enqueue(in("drop")));
  EXPECT_EQ(shed.error, "quota: namespace 'drop' is over enqueue_rate 1/hr, and its on_excess is drop");
}

// The namespace-less group is admitted first; the tokens it took stay taken when a later group
// refuses the call.
TEST_P(QuotaGate, GroupsRunInNamespaceOrderAndKeepTheirTokens) {
  set_setting("quota:default", R"({"enqueue_rate":"1/hr"})");
  set_setting("quota:ns:4:acme", R"({"max_pending":0})");
  // Acme is listed first, yet the namespace-less group runs first and spends the only token of the
  // hour. Acme's limit of 0 then refuses the call, so that job is not stored although its token is
  // gone.
  EXPECT_FALSE(handle().enqueue_batch({in("acme"), in(std::nullopt)}));
  auto refused = handle().enqueue(in(std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "rate limit exceeded for: namespace 'default' enqueue_rate 1/hr");
  EXPECT_EQ(live(), 0);
}

TEST_P(QuotaGate, UnreadableQuotaRefusesEveryEnqueue) {
  // One invalid field makes the whole quota unreadable, even though max_running is not a limit on
  // enqueues. The result is an error, not a shed job, so no dead letter appears.
  set_setting("quota:ns:4:acme", R"({"max_running":-1})");
  auto refused = handle().enqueue(in("acme"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "config error: quota for namespace acme is unreadable, refusing rather than running unlimited: config "
            "error: namespace quota max_running must not be negative");
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(dead_letters(), 0);
}

TEST_P(QuotaGate, CachedQuotaServesTwoSeconds) {
  auto& cache = handle().quota_cache();
  // The time is passed in, so the expiry can be tested to the millisecond without sleeping.
  const auto t0 = std::chrono::steady_clock::now();
  const std::optional<std::string> acme = "acme";
  EXPECT_EQ(ok(namespace_quota(cache, handle(), acme, t0)), std::nullopt);
  ok(store().set_setting("quota:ns:4:acme", R"({"max_pending":1})"));  // the cache is left alone
  // The absence of a quota is cached as well: at 1999 ms the old answer still stands, and at
  // exactly 2000 ms the setting is read again.
  EXPECT_EQ(ok(namespace_quota(cache, handle(), acme, t0 + std::chrono::milliseconds(1999))), std::nullopt);
  EXPECT_EQ(ok(namespace_quota(cache, handle(), acme, t0 + std::chrono::seconds(2)))->max_pending, 1);

  // A clone shares the cache.
  const Storage copy = clone_storage(handle());
  EXPECT_EQ(&copy.quota_cache(), &cache);
}

TARVOK_STORAGE_BACKENDS(QuotaGate, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

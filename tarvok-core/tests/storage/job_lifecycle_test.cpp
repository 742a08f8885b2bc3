// The life of a job through the storage handle, written once for every backend that has the
// operations: enqueue and lookups, claim and completion, metrics and replays.
#include <algorithm>

#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Drives jobs through the storage handle and checks what each call returns and what later reads
// show, with the same assertions for SQLite, Postgres and Redis. Jobs go from enqueue to claim to
// completion, cancellation or expiry, and the steps build on each other, so a later count or
// lookup depends on the calls before it. Exact totals assume that the store holds only what the
// test itself put there. Calls return a result that is tested for success before its value is
// read, so a backend failure prints its error instead of dereferencing nothing.
class JobLookups : public BackendStoreTest {};

TEST_P(JobLookups, AnEnqueuedJobReadsBackWithinItsNamespace) {
  EnqueueRequest r = request("q");
  r.priority = 4;
  r.namespace_ = "acme";
  r.metadata = R"({"k":1})";
  r.notes = R"({"n":"x"})";
  r.unique_key = "u";
  auto job = store().enqueue(r);
  ASSERT_TRUE(job) << job.error().display();
  auto read = store().get_job(job->id, std::string("acme"));
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().display());
  // The whole job is compared, so what enqueue returns has to match what is stored in every
  // compared field, and not just in the id.
  EXPECT_EQ(**read, *job);
  EXPECT_EQ((*read)->payload, r.payload);
  auto unfiltered = store().get_job(job->id, std::nullopt);
  ASSERT_TRUE(unfiltered && *unfiltered);
  // Asking with the wrong namespace is a successful call with an empty value, the same answer as
  // for an id that does not exist. A caller cannot tell the two apart.
  auto hidden = store().get_job(job->id, std::string("else"));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, std::nullopt);
  auto missing = store().get_job("no-such-job", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_P(JobLookups, DependenciesAreCheckedAndReadBothWays) {
  const std::string parent = enqueue(request("q"));
  auto child = store().enqueue(request("q", {parent}));
  ASSERT_TRUE(child) << child.error().display();
  EXPECT_TRUE(child->has_deps);
  // Only the first item depends on the parent, so the parent ends up with two dependents: the
  // child and item 0 of the batch.
  auto batch = store().enqueue_batch({request("q", {parent}), request("r")});
  ASSERT_TRUE(batch) << batch.error().display();

  auto dependents = store().get_dependents(parent, std::nullopt);
  ASSERT_TRUE(dependents) << dependents.error().display();
  std::vector<std::string> expected{child->id, (*batch)[0].id};
  // Both lists are sorted because the order in which dependents come back is not part of what is
  // checked.
  std::sort(dependents->begin(), dependents->end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*dependents, expected);
  EXPECT_EQ(store().get_dependencies(child->id, std::nullopt), std::vector<std::string>{parent});
  // A namespace that is not the job's own gives an empty list and no error, in both directions.
  EXPECT_EQ(store().get_dependencies(child->id, std::string("acme")), std::vector<std::string>{});
  EXPECT_EQ(store().get_dependents(parent, std::string("acme")), std::vector<std::string>{});

  // A dependency that does not exist, or lives in another namespace, refuses the job (and the batch).
  EnqueueRequest elsewhere = request("q", {parent});
  elsewhere.namespace_ = "acme";
  // The second case names a parent that does exist, but the parent has no namespace while the job
  // is in acme, so it counts as not found.
  for (const EnqueueRequest& refused : {request("q", {"no-such-job"}), elsewhere}) {
    auto job = store().enqueue(refused);
    ASSERT_FALSE(job);
    EXPECT_TRUE(job.error().is<core_error::DependencyNotFound>()) << job.error().display();
    // The valid item comes first, so one bad dependency has to refuse the batch even after a good
    // item.
    auto jobs = store().enqueue_batch({request("r"), refused});
    ASSERT_FALSE(jobs);
    EXPECT_TRUE(jobs.error().is<core_error::DependencyNotFound>()) << jobs.error().display();
  }
}

// A TEST_P body has no parameter until its suite is instantiated. This line supplies the backends,
// and a new fixture in this file needs its own.
TARVOK_STORAGE_BACKENDS(JobLookups, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

class UniqueEnqueue : public BackendStoreTest {};

// A live holder of the key answers instead of a new job; once it finished, the key is free again.
TEST_P(UniqueEnqueue, ALiveHolderIsReturnedAndAFinishedOneFreesTheKey) {
  EnqueueRequest r = request("uq");
  r.unique_key = "k";
  auto first = store().enqueue_unique_ungated(r);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->existing);
  // The identical request is sent again. It succeeds and hands back the first job, with existing
  // telling the caller that nothing new was stored.
  auto second = store().enqueue_unique_ungated(r);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->existing);
  EXPECT_EQ(second->job.id, first->job.id);

  EnqueueRequest elsewhere = r;
  elsewhere.namespace_ = "acme";
  auto other = store().enqueue_unique_ungated(elsewhere);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->existing);  // keys are per namespace

  // Moves one job from Pending to Running, so the next enqueue meets a holder that is no longer
  // waiting in the queue.
  auto claimed = store().claim_batch({"uq"}, now_ms() + 1, std::nullopt, 1, {});
  ASSERT_TRUE(claimed && claimed->jobs.size() == 1u);
  auto running = store().enqueue_unique_ungated(r);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->existing);  // a Running holder still holds the key
  ASSERT_TRUE(store().complete_job(first->job.id, {}, std::nullopt));
  auto after = store().enqueue_unique_ungated(r);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_FALSE(after->existing);
  // A new id shows that the finished job was not revived or returned under the freed key.
  EXPECT_NE(after->job.id, first->job.id);
}

TEST_P(UniqueEnqueue, ABatchAnswersEachItemWithItsHolder) {
  EnqueueRequest held = request("ub");
  held.unique_key = "held";
  auto holder = store().enqueue_unique_ungated(held);
  ASSERT_TRUE(holder) << holder.error().display();
  EnqueueRequest fresh = request("ub");
  fresh.unique_key = "fresh";
  // Covers four situations in one call: a key held before the batch, a new key, the same new key
  // again, and no key at all. Results keep the order of the requests.
  auto out = store().enqueue_unique_batch_ungated({held, fresh, fresh, request("ub")});
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_TRUE((*out)[0].existing);
  EXPECT_EQ((*out)[0].job.id, holder->job.id);
  EXPECT_FALSE((*out)[1].existing);
  EXPECT_TRUE((*out)[2].existing);  // the key an earlier item took
  EXPECT_EQ((*out)[2].job.id, (*out)[1].job.id);
  EXPECT_FALSE((*out)[3].existing);
  auto claimed = store().claim_batch({"ub"}, now_ms() + 1, std::nullopt, 10, {});
  ASSERT_TRUE(claimed);
  // The limit of 10 leaves room for surplus jobs to show up. Three are expected: the earlier
  // holder, one for the fresh key and the one without a key. The two items answered with existing
  // added none.
  EXPECT_EQ(claimed->jobs.size(), 3u);
}

// A plain batch holds its items' keys from its own commit on; a key that a live job holds, or that
// repeats in the batch, fails the whole batch and stores nothing.
TEST_P(UniqueEnqueue, APlainBatchHoldsItsKeysAndATakenOrRepeatedKeyFailsItWhole) {
  const auto keyed = [&](const char* key) {
    EnqueueRequest r = request("pb");
    r.unique_key = key;
    return r;
  };
  auto stored = store().enqueue_batch({keyed("a"), request("pb")});
  ASSERT_TRUE(stored) << stored.error().display();
  // Uses the single unique enqueue to look at a key taken by the plain batch, so both paths have
  // to share the same record of held keys.
  auto again = store().enqueue_unique_ungated(keyed("a"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->existing);
  EXPECT_EQ(again->job.id, (*stored)[0].id);

  struct Case {
    const char* what;
    std::vector<EnqueueRequest> batch;
  };
  // In both cases the first item is acceptable by itself and the conflict comes last. A backend
  // that writes items one by one therefore has something to undo, and a leftover would show in the
  // checks below.
  const Case cases[] = {
      {"a key a live job holds", {keyed("b"), keyed("a")}},
      {"a key repeated in the batch", {keyed("c"), request("pb"), keyed("c")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = store().enqueue_batch(c.batch);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<core_error::Storage>()) << refused.error().display();
    // The two pending jobs are the ones from the first batch, the keyed one and the one without a
    // key. A partly stored batch would raise the number.
    EXPECT_EQ(ok(store().stats_by_queue("pb", std::nullopt)).pending, 2);
    // Nothing of the failed batch holds a key either.
    auto free = store().enqueue_unique_ungated(keyed(c.batch.front().unique_key->c_str()));
    ASSERT_TRUE(free) << free.error().display();
    EXPECT_FALSE(free->existing);
    // The probe job is cancelled so that the next case starts from the same state. Left pending
    // after the first case, it would make the second case count 3 instead of 2.
    ok(store().cancel_job(free->job.id, std::nullopt));
  }

  // Once the holder finished, its key is free for a batch again.
  ok(store().cancel_job((*stored)[0].id, std::nullopt));
  // The holder was cancelled while still pending and never ran, so cancelling frees a key just as
  // completion does.
  auto reused = store().enqueue_batch({keyed("a")});
  ASSERT_TRUE(reused) << reused.error().display();
}

TARVOK_STORAGE_BACKENDS(UniqueEnqueue, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

class JobClaimAndCompletion : public BackendStoreTest {};

// The low priority job is enqueued before the high one, so the claim order checked here cannot
// come from insertion order.
TEST_P(JobClaimAndCompletion, DueJobsRunByPriorityAndADependentWaitsForItsDependency) {
  EnqueueRequest low = request("q");
  low.priority = 1;
  const std::string first = enqueue(low);
  const std::string dependent = enqueue(request("q", {first}));
  EnqueueRequest high = request("q");
  high.priority = 5;
  const std::string second = enqueue(high);
  EnqueueRequest later = request("q");
  // One hour ahead, which keeps this job out of both claims in this test.
  later.scheduled_at = now_ms() + 3600000;
  enqueue(later);

  const std::int64_t now = now_ms();
  // The limit of 8 exceeds the four stored jobs, so a result of 2 means that the dependent and the
  // later job were held back and not cut off by the limit.
  auto claimed = store().claim_batch({"q"}, now, std::nullopt, 8, {});
  ASSERT_TRUE(claimed) << claimed.error().display();
  ASSERT_EQ(claimed->jobs.size(), 2u);
  EXPECT_EQ(claimed->jobs[0].id, second);
  EXPECT_EQ(claimed->jobs[1].id, first);
  EXPECT_EQ(claimed->jobs[0].status, JobStatus::Running);

  ASSERT_TRUE(store().complete_job(first, Bytes{9}, std::nullopt));
  auto done = store().get_job(first, std::nullopt);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->status, JobStatus::Complete);
  EXPECT_EQ((*done)->result, (Bytes{9}));
  // The job is still stored, as the read above shows, yet a second completion reports JobNotFound.
  // That error covers a job that is no longer running as well as an unknown id.
  auto again = store().complete_job(first, Bytes{9}, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<core_error::JobNotFound>());

  // Completing the first job is what makes its dependent claimable. The only other job still
  // pending is not due for an hour.
  auto next = store().claim_next_job({"q"}, now_ms(), std::nullopt, {});
  ASSERT_TRUE(next && next->job) << (next ? "nothing claimed" : next.error().display());
  EXPECT_EQ(next->job->id, dependent);
  // Both jobs are running at this point, one from each claim call. The second carries no result,
  // which must not stop it from completing.
  ASSERT_TRUE(store().complete_batch({{dependent, "t", Bytes{1}, 5}, {second, "t", std::nullopt, 6}}, std::nullopt));
  for (const std::string& id : {dependent, second}) {
    auto job = store().get_job(id, std::nullopt);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->status, JobStatus::Complete) << id;
  }
  // Releasing the claim after the job has completed must not be an error, so a late release is
  // harmless to the caller.
  EXPECT_TRUE(store().release_claim(second, std::nullopt));
}

TEST_P(JobClaimAndCompletion, MetricsAndReplaysReadNewestFirst) {
  ASSERT_TRUE(store().record_metric("t", "j1", 10, 1, true, std::nullopt));
  ASSERT_TRUE(store().record_metric("t", "j2", 20, 2, false, std::string("acme")));
  ASSERT_TRUE(store().record_metric("u", "j3", 30, 3, true, std::nullopt));
  // No namespace means no filter here: j1 has none and j2 is in acme, and both come back for task
  // t.
  auto metrics = store().get_metrics(std::string("t"), 0, std::nullopt);
  ASSERT_TRUE(metrics) << metrics.error().display();
  ASSERT_EQ(metrics->size(), 2u);
  // Equal times are allowed because two metrics recorded in a row can fall in the same
  // millisecond.
  EXPECT_GE((*metrics)[0].recorded_at, (*metrics)[1].recorded_at);
  auto acme = store().get_metrics(std::nullopt, 0, std::string("acme"));
  ASSERT_TRUE(acme);
  ASSERT_EQ(acme->size(), 1u);
  EXPECT_EQ(acme->front().job_id, "j2");

  ASSERT_TRUE(store().record_replay("orig", "r1", Bytes{1}, Bytes{2}, std::nullopt, std::nullopt));
  ASSERT_TRUE(store().record_replay("orig", "r2", std::nullopt, std::nullopt, std::string("a"), std::string("b")));
  auto history = store().get_replay_history("orig");
  ASSERT_TRUE(history) << history.error().display();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_GE((*history)[0].replayed_at, (*history)[1].replayed_at);
  // Looked up by id and not by position, since two replays with the same time may come back in
  // either order.
  const auto r1 = std::find_if(history->begin(), history->end(),
                               [](const ReplayHistoryEntry& e) { return e.replay_job_id == "r1"; });
  ASSERT_NE(r1, history->end());
  EXPECT_EQ(r1->replay_result, (Bytes{2}));
}

TARVOK_STORAGE_BACKENDS(JobClaimAndCompletion, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

namespace tarvok::testing {
namespace {

// The counts, finders and sweeps the scheduler's admission, dispatch and maintenance call, through
// the handle.
class JobMaintenance : public BackendStoreTest {};

TEST_P(JobMaintenance, CountsFindersAndSweepsAgreeAcrossBackends) {
  const std::int64_t now = now_ms();
  EnqueueRequest timed = request("q");
  // A time-out of one millisecond puts the run past its deadline at the later reap time, with no
  // need to wait.
  timed.timeout_ms = 1;
  timed.namespace_ = "acme";
  const std::string running = enqueue(timed);
  // Claimed before the other two jobs are enqueued, so they are sure to stay pending.
  auto claimed = store().claim_batch({"q"}, now, std::string("acme"), 1, {});
  ASSERT_TRUE(claimed && claimed->jobs.size() == 1) << (claimed ? "nothing claimed" : claimed.error().display());
  EnqueueRequest expiring = request("q");
  expiring.expires_at = now - 1000;
  const std::string expired = enqueue(expiring);
  const std::string waiting = enqueue(request("q"));

  // Counts the expired job along with the waiting one: a job past its expiry stays Pending until
  // the sweep closes it.
  EXPECT_EQ(store().count_pending_by_queue("q"), 2);
  EXPECT_EQ(store().count_by_status_in_namespace(std::string("acme"), JobStatus::Running), 1);
  EXPECT_EQ(store().count_by_status_in_namespace(std::nullopt, JobStatus::Pending), 2);
  EXPECT_EQ(store().count_running_for_task(timed.task_name, std::string("acme")), 1);
  EXPECT_EQ(store().count_running_for_task(timed.task_name, std::string("else")), 0);
  // The queue's running count a dispatch pass reads is the statistics' own, namespace by namespace.
  for (const auto& [ns, running] :
       std::vector<std::pair<std::optional<std::string>, std::int64_t>>{{std::nullopt, 1}, {"acme", 1}, {"else", 0}}) {
    SCOPED_TRACE(ns.value_or("(none)"));
    // Without a namespace the count is 1 although the only running job is in acme, so nullopt
    // spans namespaces. Inside this loop running is the expected number and hides the job id of
    // the same name.
    EXPECT_EQ(store().count_running_in_queue("q", ns), running);
    auto stats = store().stats_by_queue("q", ns);
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(stats->running, running);
  }
  EXPECT_EQ(store().count_running_in_queue("other", std::string("acme")), 0);

  // Finding a stale run does not end it. The job stays Running, which the completion further down
  // relies on.
  auto stale = store().reap_stale_claims(now + 60'000, std::nullopt);
  ASSERT_TRUE(stale) << stale.error().display();
  ASSERT_EQ(stale->size(), 1u);
  EXPECT_EQ(stale->front().first.id, running);
  auto orphans = store().list_orphaned_claims({"someone-else"}, std::nullopt);
  ASSERT_TRUE(orphans) << orphans.error().display();

  std::vector<std::string> reported;
  // The sweep passes the jobs it closed to the callback and returns their number, so the ids and
  // the total are checked separately.
  auto closed = store().expire_pending_jobs(now, [&](std::vector<Job> jobs) {
    for (const Job& job : jobs) reported.push_back(job.id);
  });
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(*closed, 1);
  EXPECT_EQ(reported, std::vector<std::string>{expired});

  ASSERT_TRUE(store().complete_job(running, Bytes{1}, std::nullopt));
  auto stats = store().stats(std::nullopt);
  ASSERT_TRUE(stats) << stats.error().display();
  // The three jobs fall into three slots: the waiting one is pending, the timed one completed, and
  // the expired one is counted in the last slot.
  EXPECT_EQ(*stats, (QueueStats{1, 0, 1, 0, 0, 1}));
  auto by_queue = store().stats_all_queues(std::string("acme"));
  ASSERT_TRUE(by_queue) << by_queue.error().display();
  EXPECT_EQ(by_queue->at("q"), (QueueStats{0, 0, 1, 0, 0, 0}));

  JobListFilter pending;
  pending.status = job_status_code(JobStatus::Pending);
  auto listed = store().list_jobs(pending, 10, 0);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, waiting);
  // Listing leaves the payload out. Code that needs it has to read the job by id.
  EXPECT_TRUE(listed->front().payload.empty());

  EXPECT_EQ(store().purge_completed_with_ttl(now - 3'600'000), 0u);
  EXPECT_EQ(store().trim_archived_over(std::string("acme"), 10), 0u);
  // The cutoff lies one second ahead so that the job completed just now is older than it. Only
  // that job is removed.
  EXPECT_EQ(store().purge_completed(now_ms() + 1000), 1u);
  // Runs after the purge took the completed job. The waiting job is still stored and must not be
  // archived, whatever its age.
  EXPECT_EQ(store().archive_old_jobs(now_ms() + 1000), 0);
}

TARVOK_STORAGE_BACKENDS(JobMaintenance, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

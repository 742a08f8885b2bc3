// The claim of ready jobs on the real server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include "redis_store/backend_fixture.hpp"
#include "redis_store/job_support.hpp"
#include "storage/redis/claim.hpp"
#include "storage/redis/enqueue.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace tarvok {
namespace {

using testing::get;
using testing::members;
using testing::request;

// Counts matches by searching again one character after the last hit, so overlapping ones count
// too. The script tests need the exact number: a check for mere presence would miss a token that
// stands twice in the document.
std::size_t occurrences(std::string_view text, std::string_view token) {
  std::size_t n = 0;
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) ++n;
  return n;
}

// Builds a request with an absolute time in milliseconds. A time at or before the claim's now
// makes the job ready: now - 10 is claimable at once, now + 60000 is not for another minute.
EnqueueRequest due(std::string queue, std::int32_t priority, std::int64_t at) {
  EnqueueRequest r = request(std::move(queue));
  r.priority = priority;
  r.scheduled_at = at;
  return r;
}

// Keeps the order of the claim, so comparing with a literal list checks the priority order as well
// as the membership.
std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& job : jobs) ids.push_back(job.id);
  return ids;
}

// Stores the Pending `job` again with a started_at: a document without the token the patch needs,
// which the claim takes only through the guarded move. Our decoder refuses a document with the
// member twice, so this is the deferred case that can be stored.
void store_unpatchable(const RedisBackend& backend, RedisConnection& conn, Job& job) {
  // The encoded text now reads "started_at":5 where the patch looks for "started_at":null. The
  // caller's job is changed too, since it is passed by reference.
  job.started_at = 5;
  // Replaces the document alone. The queue and status indexes written by the enqueue still list
  // the job as Pending, so a claim still finds it as a candidate.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"job", job.id}), encode_job_json(job)}));
}

// The script finds what it needs in the document's compact text: each token once, at top level.
TEST(RedisClaimScript, TheTokensItMatchesAreThoseOfTheJobEncoding) {
  Job job = new_job_from_request(due("q", 0, 1700000000123));
  // Notes that hold the tokens themselves. Encoded as a JSON string, their inner quotes carry
  // backslashes, so "started_at\":null is not the token "started_at":null and the counts below
  // stay at one.
  job.notes = R"({"note":"\"started_at\":null \"status\":\"Pending\""})";
  const std::string text = encode_job_json(job);
  EXPECT_EQ(occurrences(text, R"("status":"Pending")"), 1u) << text;
  EXPECT_EQ(occurrences(text, R"("started_at":null)"), 1u) << text;
  EXPECT_EQ(occurrences(text, R"("scheduled_at":1700000000123)"), 1u) << text;
  EXPECT_EQ(occurrences(text, R"("namespace":null)"), 1u) << text;
  // While the namespace is unset there must be no text that looks like the start of a string
  // value, or a job without a namespace could match a wanted name.
  EXPECT_EQ(occurrences(text, R"("namespace":")"), 0u) << text;
  // The members that let a job through on its text alone: each there once while unset, gone once set.
  const std::pair<std::string_view, std::function<void(Job&)>> plain[] = {
      {R"("expires_at":null)", [](Job& j) { j.expires_at = 1; }},
      {R"("has_deps":false)", [](Job& j) { j.has_deps = true; }},
      {R"("debounce_key":null)", [](Job& j) { j.debounce_key = "k"; }},
      {R"("namespace":null)", [](Job& j) { j.namespace_ = "acme"; }},
  };
  for (const auto& [token, set] : plain) {
    EXPECT_EQ(occurrences(text, token), 1u) << token;
    // A fresh copy for each row, so one setter at a time is in effect and a vanished token can be
    // put down to that member.
    Job changed = job;
    set(changed);
    EXPECT_EQ(occurrences(encode_job_json(changed), token), 0u) << token;
  }
  job.namespace_ = "acme";
  EXPECT_EQ(occurrences(encode_job_json(job), R"("namespace":"acme")"), 1u);
  // The scan window is four candidates per wanted job, held between 100 and 400: 25 gives 100, 26
  // gives 104, 101 stops at 400. The largest size_t must also give 400, which a multiplication
  // that wraps around would miss.
  const std::pair<std::size_t, std::int64_t> windows[] = {
      {0, 100}, {1, 100}, {25, 100}, {26, 104}, {100, 400}, {101, 400}, {std::numeric_limits<std::size_t>::max(), 400}};
  for (auto [max, window] : windows) EXPECT_EQ(claim_scan_limit(max), window) << max;
}

TEST(RedisClaim, TakesDueUnblockedJobsInPriorityOrderAndArchivesExpiredOnes) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  // One reading of the clock serves the enqueues and the claims, so started_at and completed_at
  // can be compared for equality below.
  const std::int64_t now = now_ms();
  Job low = *redis_enqueue(backend, due("q", 1, now - 10));
  // Scheduled exactly at the claim's now, which counts as due.
  Job high = *redis_enqueue(backend, due("q", 9, now));
  Job dependent = *redis_enqueue(backend, request("q", {low.id}));
  // Has a higher priority than low and high, so it would come first if the claim looked at
  // priority before the due time.
  Job later = *redis_enqueue(backend, due("q", 50, now + 60000));
  EnqueueRequest stale = due("q", 5, now - 10);
  // Expired one millisecond before the claim, though due and unblocked. Its priority of 5 puts it
  // between high and low, so the claim meets it on the way.
  stale.expires_at = now - 1;
  Job expired = *redis_enqueue(backend, stale);
  Job waiting = *redis_enqueue(backend, request("q", {expired.id}));
  EnqueueRequest other = due("q", 70, now - 10);
  // Due and of the highest priority here, so nothing but its namespace keeps it out of the first
  // claim.
  other.namespace_ = "acme";
  Job elsewhere = *redis_enqueue(backend, other);

  // The limit of 8 exceeds the seven jobs stored, so whatever is left behind is left for its own
  // state and not for lack of budget.
  auto claimed = redis_dequeue_batch(backend, {"q"}, now, std::nullopt, 8);
  ASSERT_TRUE(claimed) << claimed.error().display();
  // Priority 9 goes before priority 1 although low was scheduled 10 ms earlier.
  EXPECT_EQ(ids_of(claimed->jobs), (std::vector<std::string>{high.id, low.id}));
  for (const Job& job : claimed->jobs) {
    EXPECT_EQ(job.status, JobStatus::Running);
    EXPECT_EQ(job.started_at, now);
  }
  // The job waiting on the expired one closes with it and comes back after it.
  ASSERT_EQ(claimed->expired.size(), 2u);
  EXPECT_EQ(claimed->expired[0].id, expired.id);
  EXPECT_EQ(claimed->expired[0].error, "expired before execution");
  EXPECT_EQ(claimed->expired[1].id, waiting.id);
  EXPECT_EQ(claimed->expired[1].error, "dependency cancelled: " + expired.id);
  auto archived = redis_load_archived_job(backend, conn, expired.id);
  ASSERT_TRUE(archived && *archived);
  EXPECT_EQ((*archived)->status, JobStatus::Cancelled);
  EXPECT_EQ((*archived)->completed_at, now);
  // The set of Running jobs. The expected ids are sorted because this checks membership and not
  // the order of the claim.
  EXPECT_EQ(members(conn, redis_key(backend, {"jobs:status:1"})), ([&] {
              std::vector<std::string> ids{high.id, low.id};
              std::sort(ids.begin(), ids.end());
              return ids;
            })());
  // The expired job and the one waiting on it have left the pending index along with the two
  // claimed ones. The blocked, the later and the namespaced job stay for a later claim.
  EXPECT_EQ(members(conn, redis_key(backend, {"queue", "q", "pending"})), ([&] {
              std::vector<std::string> ids{dependent.id, later.id, elsewhere.id};
              std::sort(ids.begin(), ids.end());
              return ids;
            })());

  // The namespaced scheduler takes only its own job; the dependent waits until its dependency is
  // Complete.
  auto acme = redis_dequeue(backend, {"q"}, now, std::string("acme"));
  ASSERT_TRUE(acme && acme->job);
  EXPECT_EQ(acme->job->id, elsewhere.id);
  auto none = redis_dequeue(backend, {"q"}, now, std::nullopt);
  ASSERT_TRUE(none);
  // Nothing to claim is a successful answer without a job, not an error. The dependent is still
  // blocked here because low is Running.
  EXPECT_EQ(none->job, std::nullopt);
  // Index 1 is low, the job that the dependent waits for.
  Job done = claimed->jobs[1];
  done.status = JobStatus::Complete;
  // The last argument is the status the stored job has before the move: low was set to Running by
  // the claim above.
  ASSERT_TRUE(redis_archive_job(backend, conn, done, JobStatus::Running));
  auto unblocked = redis_dequeue(backend, {"q"}, now, std::nullopt);
  ASSERT_TRUE(unblocked && unblocked->job);
  EXPECT_EQ(unblocked->job->id, dependent.id);
}

// The script matches the wanted namespace in the document's text: a name that only starts like the
// wanted one, or that JSON must escape, is told apart exactly.
TEST(RedisClaim, AScheduledNamespaceTakesOnlyJobsOfExactlyThatName) {
  // A scheduler without a namespace takes jobs without one and no others, so an absent value is a
  // name of its own here and not a wildcard.
  struct Case {
    std::optional<std::string> scheduler, job;
    bool taken;
  };
  // The acme and acme2 pairs catch a comparison by prefix in either direction. The names with a
  // quote, a backslash or a slash catch a wanted name that is escaped differently from the stored
  // document, and the accented one does the same for text outside ASCII.
  const Case cases[] = {
      {"acme", "acme", true},        {"acme", "acme2", false},
      {"acme2", "acme", false},      {std::nullopt, "acme", false},
      {"acme", std::nullopt, false}, {R"(a"b\c/d)", R"(a"b\c/d)", true},
      {R"(a"b)", "a", false},        {"\u00e9t\u00e9", "\u00e9t\u00e9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheduler.value_or("-") + " / " + c.job.value_or("-"));
    // A new backend for each case, so a job that was rightly refused is not there to be claimed in
    // the next one.
    TARVOK_REDIS_BACKEND(backend);
    EnqueueRequest r = due("q", 0, now_ms() - 10);
    r.namespace_ = c.job;
    Job job = *redis_enqueue(backend, r);
    auto claimed = redis_claim_owned_queues(backend, {"q"}, now_ms(), c.scheduler, 8, "w1");
    ASSERT_TRUE(claimed) << claimed.error().display();
    // The size is asserted before front() is used, which would be undefined on an empty vector.
    ASSERT_EQ(claimed->jobs.size(), c.taken ? 1u : 0u);
    if (c.taken) {
      EXPECT_EQ(claimed->jobs.front().job.id, job.id);
      EXPECT_TRUE(claimed->jobs.front().epoch);
    }
  }
}

// The queues share one budget, used up in the order they are named. Of the 5 asked for, queue a
// gives its 3 jobs and b gets the remaining 2, so 8 of its jobs stay Pending.
TEST(RedisClaim, TheBudgetIsSpentInQueueOrder) {
  TARVOK_REDIS_BACKEND(backend);
  std::vector<EnqueueRequest> requests;
  for (int i = 0; i < 3; ++i) requests.push_back(request("a"));
  for (int i = 0; i < 10; ++i) requests.push_back(request("b"));
  ASSERT_TRUE(redis_enqueue_batch(backend, std::move(requests)));
  auto claimed = redis_dequeue_batch(backend, {"a", "b"}, now_ms(), std::nullopt, 5);
  ASSERT_TRUE(claimed);
  std::map<std::string, int> per_queue;
  for (const Job& job : claimed->jobs) ++per_queue[job.queue];
  EXPECT_EQ(per_queue, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
}

// The due job is the 120th by priority while the window for one job is 100, so a read from the
// head of the queue misses it. It can be reached in two calls only if the second goes on behind
// the first window instead of reading the same 100 again.
TEST(RedisClaim, ADueJobBeyondTheFirstWindowIsReachedWithinTwoCalls) {
  TARVOK_REDIS_BACKEND(backend);
  const std::int64_t now = now_ms();
  // 119 later jobs of a higher priority ahead of the due one, 30 of a lower one behind it.
  std::vector<EnqueueRequest> requests;
  for (int i = 0; i < 119; ++i) requests.push_back(due("q", 2, now + 3600000));
  requests.push_back(due("q", 1, now - 1));
  for (int i = 0; i < 30; ++i) requests.push_back(due("q", 0, now + 3600000));
  auto jobs = redis_enqueue_batch(backend, std::move(requests));
  ASSERT_TRUE(jobs);
  int calls = 0;
  std::optional<Job> claimed;
  // An early success is accepted too: the bound is the promise, not the exact number of calls.
  while (!claimed && calls < 2) {
    ++calls;
    auto once = redis_dequeue(backend, {"q"}, now, std::nullopt);
    ASSERT_TRUE(once) << once.error().display();
    claimed = once->job;
  }
  ASSERT_TRUE(claimed) << "not claimed within two calls";
  // No other job has this time, so it identifies the claimed one without its id.
  EXPECT_EQ(claimed->scheduled_at, now - 1);
}

TEST(RedisClaim, ADueJobBehindManyUnclaimableOnesIsReachedInBoundedCalls) {
  // Each case builds the jobs that stand in front of the due one. They share priority 10 and
  // differ in the reason the claim must pass them over.
  struct Case {
    const char* what;
    std::function<EnqueueRequest(const std::string& blocker, std::int64_t now)> ahead;
  };
  const Case cases[] = {
      {"blocked by a dependency",
       [](const std::string& blocker, std::int64_t now) {
         EnqueueRequest r = due("q", 10, now - 1000);
         r.depends_on = {blocker};
         return r;
       }},
      {"due later with a higher priority",
       [](const std::string&, std::int64_t now) { return due("q", 10, now + 3600000); }},
      {"of another namespace",
       [](const std::string&, std::int64_t now) {
         EnqueueRequest r = due("q", 10, now - 1000);
         r.namespace_ = "acme";
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TARVOK_REDIS_BACKEND(backend);
    const std::int64_t now = now_ms();
    // The dependency of the blocked jobs is itself not due, so it is never claimed.
    Job blocker = *redis_enqueue(backend, due("q", 0, now + 7200000));
    std::vector<EnqueueRequest> ahead;
    for (int i = 0; i < 500; ++i) ahead.push_back(c.ahead(blocker.id, now));
    ASSERT_TRUE(redis_enqueue_batch(backend, std::move(ahead)));
    // Stored last and with priority 0, so the 500 others come first. The blocker has the same
    // priority but is due two hours from now.
    Job wanted = *redis_enqueue(backend, due("q", 0, now - 1));
    // Windows of 100 needed for the 500 jobs ahead, rounded up, plus one call: 599 / 100 is 5, so
    // 6 calls. A scan that restarted at the head on each call would never get there.
    const int bound = (500 + 99) / 100 + 1;
    int calls = 0;
    std::optional<Job> claimed;
    while (!claimed && calls < bound) {
      ++calls;
      auto once = redis_dequeue(backend, {"q"}, now, std::nullopt);
      ASSERT_TRUE(once) << once.error().display();
      claimed = once->job;
    }
    ASSERT_TRUE(claimed) << "not claimed within " << bound << " calls";
    EXPECT_EQ(claimed->id, wanted.id);
  }
}

TEST(RedisClaim, ADocumentThePatchCannotChangeGoesThroughTheGuardedMove) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  const std::int64_t now = now_ms();
  // A string holding the tokens does not confuse the patch: inside it the quotes are escaped.
  EnqueueRequest noted = due("q", 5, now - 1);
  noted.notes = R"({"note":"\"started_at\":null"})";
  Job plain = *redis_enqueue(backend, noted);
  Job odd = *redis_enqueue(backend, due("q", 1, now - 1));
  // Done after the enqueue, so the job is indexed as usual and just its document resists the
  // patch.
  store_unpatchable(backend, conn, odd);

  auto claimed = redis_dequeue_batch(backend, {"q"}, now, std::nullopt, 8);
  ASSERT_TRUE(claimed) << claimed.error().display();
  // The deferred job keeps its place by priority, 5 before 1, and counts as claimed in the same
  // call.
  ASSERT_EQ(ids_of(claimed->jobs), (std::vector<std::string>{plain.id, odd.id}));
  EXPECT_EQ(claimed->jobs[0].notes, noted.notes);
  // The stored value of 5 is replaced by the time of the claim.
  EXPECT_EQ(claimed->jobs[1].started_at, now);
  // Read back from the server, because the returned job could be right while the stored document
  // was not rewritten.
  auto stored = redis_get_job(backend, odd.id, std::nullopt);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, JobStatus::Running);
  EXPECT_EQ((*stored)->started_at, now);
  // Both indexes must let go of both jobs, whichever way they were claimed. An id left in either
  // would leave a Running job listed as Pending.
  EXPECT_EQ(members(conn, redis_key(backend, {"queue", "q", "pending"})), std::vector<std::string>{});
  EXPECT_EQ(members(conn, redis_key(backend, {"jobs:status:0"})), std::vector<std::string>{});
}

// The membership of jobs:status:0 decides for each candidate on its own: a Pending document whose id
// left the set is neither claimed nor deferred, and the candidates beside it in the same read are.
TEST(RedisClaim, APendingDocumentOutsideThePendingSetStaysWhereItIs) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  const std::int64_t now = now_ms();
  // Priorities 9, 8, 7 and 1 put the two jobs outside the set between two good ones, so the claim
  // has to pass over them to reach the last.
  Job first = *redis_enqueue(backend, due("q", 9, now - 1));
  Job outside = *redis_enqueue(backend, due("q", 8, now - 1));
  Job odd_outside = *redis_enqueue(backend, due("q", 7, now - 1));
  Job last = *redis_enqueue(backend, due("q", 1, now - 1));
  // Now one job outside the set could be patched and the other would be deferred, which covers
  // both ways a candidate can be taken.
  store_unpatchable(backend, conn, odd_outside);
  const std::string pending_set = redis_key(backend, {"jobs:status:0"});
  // Takes the ids out of the status set alone. Their documents still say Pending and the queue
  // index still lists them.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SREM", pending_set, outside.id, odd_outside.id}));

  // The limit equals the number of jobs, so the two left out were not cut off by the budget.
  auto claimed = redis_dequeue_batch(backend, {"q"}, now, std::nullopt, 4);
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_EQ(ids_of(claimed->jobs), (std::vector<std::string>{first.id, last.id}));
  for (const Job& left : {outside, odd_outside}) {
    SCOPED_TRACE(left.id);
    auto stored = redis_get_job(backend, left.id, std::nullopt);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->status, JobStatus::Pending);
  }
  auto expected = std::vector<std::string>{outside.id, odd_outside.id};
  std::sort(expected.begin(), expected.end());
  // They also stay in the queue's index: passing over a candidate does not clean it up.
  EXPECT_EQ(members(conn, redis_key(backend, {"queue", "q", "pending"})), expected);
}

// With an owner, each claimed job gets its execution claim from the claim itself; a claim left in
// place is kept and its job comes back without an epoch. A deferred document is claimed after
// its guarded move.
TEST(RedisClaim, AnOwnedClaimWritesTheExecutionClaimsWhereNoneIs) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  const std::int64_t now = now_ms();
  Job plain = *redis_enqueue(backend, due("q", 9, now - 1));
  Job held = *redis_enqueue(backend, due("q", 5, now - 1));
  Job odd = *redis_enqueue(backend, due("q", 1, now - 1));
  store_unpatchable(backend, conn, odd);
  const std::string held_claim = redis_key(backend, {"exec_claim", held.id});
  // A claim of another owner is already in place. The text is the owner, a colon, and an ending of
  // a dot and the epoch, the form checked for w1 below.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", held_claim, "w0:1.7"}));

  auto claimed = redis_claim_owned_queues(backend, {"q"}, now, std::nullopt, 8, "w1");
  ASSERT_TRUE(claimed) << claimed.error().display();
  ASSERT_EQ(claimed->jobs.size(), 3u);
  const std::string by_time = redis_key(backend, {"exec_claims:by_time"});
  for (const OwnedJob& owned : claimed->jobs) {
    SCOPED_TRACE(owned.job.id);
    EXPECT_EQ(owned.job.status, JobStatus::Running);
    const auto claim = conn.run_command(RedisCommand{"GET", redis_key(backend, {"exec_claim", owned.job.id})});
    ASSERT_TRUE(claim && claim->as_text());
    // The job still becomes Running, but the foreign claim must not be overwritten. The missing
    // epoch tells the caller that this claim is not its own.
    if (owned.job.id == held.id) {
      EXPECT_EQ(owned.epoch, std::nullopt);
      EXPECT_EQ(claim->text, "w0:1.7");
      continue;
    }
    ASSERT_TRUE(owned.epoch);
    // The returned epoch must be the one in the stored claim, since the caller has no other sign
    // of which claim it holds.
    EXPECT_TRUE(claim->text.starts_with("w1:") && claim->text.ends_with(fmt::format(".{}", *owned.epoch)))
        << claim->text;
    // ZSCORE gives text just for a member of the sorted set, so this shows that the new claim was
    // indexed by time as well.
    EXPECT_TRUE(conn.run_command(RedisCommand{"ZSCORE", by_time, owned.job.id})->as_text()) << "not indexed";
  }
  EXPECT_EQ(claimed->jobs[0].job.id, plain.id);
  // The deferred job comes last because of its priority of 1, the held one with 5 being between.
  EXPECT_EQ(claimed->jobs[2].job.id, odd.id);
}

TEST(RedisClaim, ClaimedJobsComeBackWhenALaterQueueFails) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = *checkout_redis_connection(backend);
  Job job = *redis_enqueue(backend, request("a"));
  // A plain string under the key of queue b makes Redis refuse sorted-set commands on it, which
  // fails that queue without touching a.
  ASSERT_TRUE(conn.run_command(RedisCommand{"SET", redis_key(backend, {"queue", "b", "pending"}), "not a zset"}));
  auto claimed = redis_dequeue_batch(backend, {"a", "b"}, now_ms(), std::nullopt, 8);
  // The job from a is already Running on the server. Returning the error of b instead would lose
  // it, as no one would know to run it.
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_EQ(ids_of(claimed->jobs), std::vector<std::string>{job.id});
  // With nothing claimed first the failure is the answer.
  auto failed = redis_dequeue_batch(backend, {"b", "a"}, now_ms(), std::nullopt, 8);
  EXPECT_FALSE(failed);
}

// One claiming process: claims until the queue is empty, writing each id to `log`; the exit code
// tells how it went.
int claim_until_empty(const std::string& prefix, const std::string& log, bool batches) {
  // Opened inside the child, so each process talks to the server over its own connection.
  auto backend = open_redis_backend(testing::redis_test_url(), prefix);
  // 10 means that the backend did not open, 11 and 12 that a batch or a single claim failed. The
  // parent sees these numbers as the exit status.
  if (!backend) return 10;
  std::ofstream out(log);
  for (;;) {
    std::vector<Job> claimed;
    if (batches) {
      auto batch = redis_dequeue_batch(*backend, {"q"}, now_ms(), std::nullopt, 8);
      if (!batch) return 11;
      claimed = std::move(batch->jobs);
    } else {
      auto one = redis_dequeue(*backend, {"q"}, now_ms(), std::nullopt);
      if (!one) return 12;
      if (one->job) claimed.push_back(std::move(*one->job));
    }
    // An empty answer can end the loop because the jobs are all stored before the fork and none is
    // added afterwards.
    if (claimed.empty()) return 0;
    for (const Job& job : claimed) out << job.id << "\n";
    // Written out after each claim, so the ids already taken are in the log even if the process
    // dies in a later call.
    out.flush();
  }
}

// Two children claim from one queue at the same time, one in batches of 8 and one job by job, and
// log what they got. The parent then counts the ids of both logs.
TEST(RedisClaim, TwoProcessesClaimingOneQueueNeverShareAJob) {
  TARVOK_REDIS_TEST_KEYS(keys);
  testing::TempDir dir;
  constexpr int kJobs = 600;
  {
    auto backend = open_redis_backend(testing::redis_test_url(), keys.prefix());
    ASSERT_TRUE(backend) << backend.error().display();
    std::vector<EnqueueRequest> requests;
    for (int i = 0; i < kJobs; ++i) requests.push_back(request());
    ASSERT_TRUE(redis_enqueue_batch(*backend, std::move(requests)));
  }  // no connection is carried across fork
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Leaves without returning into the test. Otherwise the child would run the rest of the test
    // and the destructors of its copies of keys and dir, which the parent still needs.
    if (pid == 0) _exit(claim_until_empty(keys.prefix(), dir.file("claimed-" + std::to_string(i)), i == 0));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // False when a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "claiming process " << pid;
  }
  std::map<std::string, int> claims;
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(dir.file("claimed-" + std::to_string(i)));
    for (std::string id; std::getline(in, id);) ++claims[id];
  }
  // As many different ids as jobs means none was lost. A job claimed twice would not change this
  // number, so the counts are checked next.
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace tarvok

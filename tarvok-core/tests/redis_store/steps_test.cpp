// The Redis step hash and the moves of a durable sleep: fields as stored, divergence replies,
// namespaces, the expiry, and the job parked with its claim given up.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "redis_store/backend_fixture.hpp"
#include "redis_store/job_support.hpp"
#include "storage/redis/claim.hpp"
#include "storage/redis/enqueue.hpp"
#include "storage/redis/exec_claims.hpp"
#include "storage/redis/steps.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

StepToCommit run_step(const std::string& job, std::int32_t seq, const std::string& key, const std::string& result) {
  return StepToCommit{job, key, Bytes(result.begin(), result.end()), seq, StepKind::Run};
}

RedisReply reply(RedisConnection& conn, const RedisCommand& command) {
  auto answered = conn.run_command(command);
  // Records the failure but returns an empty reply, so the calling test continues and its later
  // checks may fail as well.
  if (!answered) {
    ADD_FAILURE() << answered.error().display();
    return {};
  }
  return *answered;
}

Job stored_job(RedisConnection& conn, const std::string& key) {
  // A missing key becomes an empty string, which then takes the same failure path as a document
  // that does not decode.
  auto job = decode_job(get(conn, key).value_or(""));
  if (!job) ADD_FAILURE() << "the job document does not decode";
  return job ? *job : Job{};
}

// A job of queue `queue` (namespace `ns`) moved to Running and claimed by "w"; its epoch.
std::int64_t running_job(const RedisBackend& backend, const std::string& queue, const std::optional<std::string>& ns,
                         std::string* id) {
  EnqueueRequest r = request(queue);
  r.namespace_ = ns;
  *id = ok(redis_enqueue(backend, std::move(r))).id;
  // The claim goes by queue and namespace, not by id, so callers must use a queue with no other
  // due job for the returned epoch to belong to the new one.
  auto claimed = ok(redis_claim_owned_batch(backend, {queue}, now_ms(), ns, 1, "w"));
  EXPECT_EQ(claimed.jobs.size(), 1u);
  return claimed.jobs.empty() ? 0 : claimed.jobs[0].epoch.value_or(0);
}

TEST(RedisSteps, RunCommitsWriteTheHashAndRefuseWhatDoesNotFit) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = backend_keys.connection();
  std::string id;
  const std::int64_t epoch = running_job(backend, "q", std::nullopt, &id);
  const std::string steps = backend_keys.key("job_steps:" + id);
  // The tests below pin the last two limits: 8 total result bytes and 3 steps per job.
  const StepLimits limits{100, 8, 3};

  // The returned flag tells whether the step was already committed: false on this first write,
  // true when the identical step is sent again below.
  EXPECT_FALSE(ok(redis_commit_run_step(backend, run_step(id, 0, "a", "xyz"), "w", 0, epoch, limits, {})));
  // A run step keeps the execution claim, because the job goes on running; a sleep step gives it
  // up.
  EXPECT_EQ(get(conn, backend_keys.key("exec_claim:" + id)).has_value(), true);
  auto fields = reply(conn, RedisCommand{"HGETALL", steps});
  std::map<std::string, std::string> stored;
  // HGETALL answers with a flat list of alternating names and values, hence the stride of two.
  for (std::size_t i = 0; i + 1 < fields.elements.size(); i += 2)
    stored[fields.elements[i].text] = fields.elements[i + 1].text;
  // The hash mixes bookkeeping with steps: the namespace, the sum of result bytes (3 for "xyz"), a
  // k: entry from step key to position, and the step record under its position number.
  EXPECT_EQ(stored["__ns"], "");
  EXPECT_EQ(stored["__total"], "3");
  EXPECT_EQ(stored["k:a"], "0");
  EXPECT_NE(stored["0"].find("\n{"), std::string::npos);
  EXPECT_TRUE(ok(redis_commit_run_step(backend, run_step(id, 0, "a", "xyz"), "w", 0, epoch, limits, {})));

  struct Case {
    StepToCommit step;
    std::string error;
  };
  // Only step a is stored, at position 0 with 3 bytes. In turn the rows change its result, change
  // its key, reuse its key at position 1, skip ahead to position 3 when 1 is next, and add 6 bytes
  // to reach 9, over the limit of 8.
  const Case refusals[] = {
      {run_step(id, 0, "a", "xy"), "the stored result of 'a'"},
      {run_step(id, 0, "b", "xyz"), "a run step 'a'"},
      {run_step(id, 1, "a", ""), "'a', already committed at position 0"},
      {run_step(id, 3, "c", ""), "the next unused position"},
      {run_step(id, 1, "c", "123456"), "total bytes"},
  };
  for (const Case& c : refusals) {
    auto refused = redis_commit_run_step(backend, c.step, "w", 0, epoch, limits, {});
    ASSERT_FALSE(refused) << c.error;
    EXPECT_NE(refused.error().display().find(c.error), std::string::npos) << refused.error().display();
  }
  // Position 1 is still free, which shows that the refusals above stored no step there. Empty
  // results add nothing to the byte total, so only the step count is approached from here on.
  EXPECT_FALSE(ok(redis_commit_run_step(backend, run_step(id, 1, "b", ""), "w", 0, epoch, limits, {})));
  EXPECT_FALSE(ok(redis_commit_run_step(backend, run_step(id, 2, "c", ""), "w", 0, epoch, limits, {})));
  auto too_many = redis_commit_run_step(backend, run_step(id, 3, "d", ""), "w", 0, epoch, limits, {});
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().display().find("step count"), std::string::npos);

  // The same over-limit step from another owner reports the lost claim, not the step count, so
  // ownership is checked ahead of the limits.
  auto lost = redis_commit_run_step(backend, run_step(id, 3, "d", ""), "other", 0, epoch, limits, {});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "execution claim lost for job " + id);

  auto loaded = ok(redis_load_job_steps(backend, id, std::nullopt));
  ASSERT_EQ(loaded.size(), 3u);  // "k:", "__total" and "__ns" are no steps
  EXPECT_EQ(loaded[0].step_key, "a");
  EXPECT_EQ(loaded[2].seq, 2);
  EXPECT_TRUE(ok(redis_load_job_steps(backend, id, std::string("n"))).empty());  // written for no namespace
}

TEST(RedisSteps, ASleepParksTheJobGivesUpTheClaimAndReplaysItsDeadline) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = backend_keys.connection();
  std::string id;
  const std::int64_t epoch = running_job(backend, "q", std::string("n"), &id);
  // Thirty days in milliseconds is 2592000000, more than 32 bits can hold signed, so the LL suffix
  // keeps the product in 64 bits.
  const std::int64_t wake = now_ms() + 30LL * 86400000;
  const StepToCommit nap{id, "nap#0", std::nullopt, 0, StepKind::Sleep};
  auto [already, at] = ok(redis_commit_sleep_step(backend, nap, "w", 0, epoch, wake, kDefaultStepLimits, "n"));
  EXPECT_FALSE(already);
  EXPECT_EQ(at, wake);
  // Parking touches several keys that must agree: the job document, the claim, the status sets and
  // the queue's pending set. A job missing from the pending set could not be picked up again at
  // its wake time.
  const Job parked = stored_job(conn, backend_keys.key("job:" + id));
  EXPECT_EQ(parked.status, JobStatus::Pending);
  EXPECT_EQ(parked.scheduled_at, wake);
  EXPECT_EQ(parked.started_at, std::nullopt);
  EXPECT_EQ(get(conn, backend_keys.key("exec_claim:" + id)), std::nullopt);
  EXPECT_EQ(members(conn, backend_keys.key("jobs:status:0")), std::vector<std::string>{id});
  EXPECT_TRUE(members(conn, backend_keys.key("jobs:status:1")).empty());
  EXPECT_EQ(members(conn, backend_keys.key("queue:q:pending")), std::vector<std::string>{id});
  // The hash outlives the wake time by seven days.
  const auto expiry = reply(conn, RedisCommand{"PEXPIRETIME", backend_keys.key("job_steps:" + id)});
  // PEXPIRETIME gives an absolute Unix time in milliseconds, so it can be compared with the wake
  // time directly.
  EXPECT_EQ(expiry.as_integer(), wake + 604800000);
  EXPECT_EQ(ok(redis_load_job_steps(backend, id, std::string("n"))).size(), 1u);

  // Claimed again (its time not come, so by hand): the replay keeps the recorded deadline.
  Job again = parked;
  // Only the document is rewritten; the claim key stays absent, which is why the replay below
  // passes no epoch.
  again.status = JobStatus::Running;
  again.started_at = now_ms();
  reply(conn, RedisCommand{"SET", backend_keys.key("job:" + id), encode_job_json(again)});
  // The replay proposes a deadline 5 ms later but gets the recorded one back, so a restarted job
  // does not extend its sleep.
  auto replay = ok(redis_commit_sleep_step(backend, nap, "w", 0, std::nullopt, wake + 5, kDefaultStepLimits, "n"));
  EXPECT_EQ(replay, std::pair(true, wake));

  // Restores the Pending document, so that the same call is now refused for the job's status.
  reply(conn, RedisCommand{"SET", backend_keys.key("job:" + id), encode_job_json(parked)});
  auto lost = redis_commit_sleep_step(backend, nap, "w", 0, std::nullopt, wake, kDefaultStepLimits, "n");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "execution claim lost for job " + id);  // no longer Running
  // The job is still Pending here, yet the wrong namespace reports it as not found, so the
  // namespace check precedes the status check.
  auto elsewhere = redis_commit_sleep_step(backend, nap, "w", 0, std::nullopt, wake, kDefaultStepLimits, "m");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().is<core_error::JobNotFound>());
}

TEST(RedisSteps, ThePurgeKeepsTheClaimOfARunningJobAndClaimsCarryNoExpiry) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = backend_keys.connection();
  std::string id;
  running_job(backend, "q", std::nullopt, &id);
  // PTTL answers -1 for a key that exists without an expiry, and -2 for a missing key, so this
  // also proves that the claim is there.
  EXPECT_EQ(reply(conn, RedisCommand{"PTTL", backend_keys.key("exec_claim:" + id)}).as_integer(), -1);
  // The cutoff lies a second ahead, so the claim is older than it and age alone would allow the
  // purge; the running job is what protects it.
  EXPECT_EQ(ok(redis_purge_execution_claims(backend, now_ms() + 1000)), 0);
  EXPECT_TRUE(get(conn, backend_keys.key("exec_claim:" + id)).has_value());
}

TEST(RedisSteps, ASleepNeverOverwritesAChangeMadeWhileItWasBeingComputed) {
  TARVOK_REDIS_BACKEND(backend);
  RedisConnection conn = backend_keys.connection();
  std::string id;
  const std::int64_t epoch = running_job(backend, "q", std::nullopt, &id);
  const std::string key = backend_keys.key("job:" + id);
  const StepToCommit nap{id, "nap#0", std::nullopt, 0, StepKind::Sleep};

  // A cancel request lands between the read and the script: the next pass parks the job with it.
  int passes = 0;
  // The final argument is a hook called once per pass, after the job is read and before the script
  // runs. It changes the document on the first pass only, so the second pass finds it stable and
  // commits.
  auto parked = redis_commit_sleep_step(backend, nap, "w", 0, epoch, 5000, kDefaultStepLimits, std::nullopt, [&] {
    if (passes++ > 0) return;
    Job changed = stored_job(conn, key);
    changed.cancel_requested = true;
    reply(conn, RedisCommand{"SET", key, encode_job_json(changed)});
  });
  ASSERT_TRUE(parked) << parked.error().display();
  EXPECT_EQ(passes, 2);
  const Job job = stored_job(conn, key);
  // The flag survives because the second pass reads the job afresh; parking the copy from the
  // first pass would have erased the cancel request.
  EXPECT_TRUE(job.cancel_requested);
  EXPECT_EQ(job.status, JobStatus::Pending);

  // A document that changes before every pass: the commit gives up, retryable, writing nothing.
  std::string other;
  // The first job is Pending in q again with a wake time of 5000, already past, so a separate
  // queue ensures that the claim takes the new job.
  const std::int64_t other_epoch = running_job(backend, "q2", std::nullopt, &other);
  const std::string other_key = backend_keys.key("job:" + other);
  int rewrites = 0;
  auto stuck = redis_commit_sleep_step(backend, StepToCommit{other, "nap#0", std::nullopt, 0, StepKind::Sleep}, "w", 0,
                                       other_epoch, 5000, kDefaultStepLimits, std::nullopt, [&] {
                                         Job changed = stored_job(conn, other_key);
                                         // The counter gives the document different content on
                                         // every pass, so no pass can find it unchanged.
                                         changed.progress = ++rewrites;
                                         reply(conn, RedisCommand{"SET", other_key, encode_job_json(changed)});
                                       });
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().display(), "sleep for job " + other + " could not settle on a deadline");
  // Three passes are the bound on retries; the commit then returns an error instead of looping for
  // as long as the job keeps changing.
  EXPECT_EQ(rewrites, 3);
  // Giving up leaves no partial state: the job is not parked and no step is recorded, so the same
  // sleep can be committed later.
  EXPECT_EQ(stored_job(conn, other_key).status, JobStatus::Running);
  EXPECT_TRUE(ok(redis_load_job_steps(backend, other, std::nullopt)).empty());
}

}  // namespace
}  // namespace tarvok::testing

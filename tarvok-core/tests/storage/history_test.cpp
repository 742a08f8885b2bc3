// Metrics, replay records and the bulk closes of pending jobs (revoke of a task, purge
// of a queue) through the Storage handle, on every backend (task logs: task_logs_test).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "job/task_records.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Each test acts through store() and then judges the outcome by reading job_ids, get_job or the
// returned lists, so the same expectations hold for SQL and Redis. Only set_replayed_at writes
// storage directly, because record_replay takes no time argument.
class History : public BackendStoreTest {
 protected:
  // "<status> <error or -> <1 when completed_at is set>" of the archived job, or "not archived".
  std::string archived_status_error(const std::string& id) {
    // Any other place returns before the get_job result is dereferenced, so a live or absent id
    // yields a readable mismatch instead of a read of an empty optional.
    if (job_place(id) != "archived") return "not archived";
    const Job job = *ok(store().get_job(id, std::nullopt));
    // A job closed by revoke_task gives "5 revoked 1": status code 5 (Cancelled), its error text,
    // and 1 because completed_at is set.
    return fmt::format("{} {} {}", job_status_code(job.status), job.error.value_or("-"), job.completed_at ? 1 : 0);
  }
  // Moves the replay record of `replay_job_id` to another time, behind the store's back.
  void set_replayed_at(const std::string& original, const std::string& replay_job_id, std::int64_t at) {
    if (is_sql()) {
      return exec(
          fmt::format("UPDATE replay_history SET replayed_at = {} WHERE replay_job_id = '{}'", at, replay_job_id));
    }
    // On Redis the list holds ids of replay records, not replay job ids, so each record is fetched
    // and decoded until its replay_job_id matches. SQL needs no such walk, which is why `original`
    // is used only here.
    for (const RedisReply& id :
         redis({"LRANGE", redis_keys()->key("replay:by_original:" + original), "0", "-1"}).elements) {
      const std::string key = redis_keys()->key("replay:" + id.text);
      auto entry = decode_replay_history_entry(redis({"GET", key}).text);
      ASSERT_TRUE(entry);
      if (entry->replay_job_id != replay_job_id) continue;
      entry->replayed_at = at;
      // Only the stored record changes; the list keeps its entries and their order.
      redis({"SET", key, encode_replay_history_entry_json(*entry)});
    }
  }
};

TEST_P(History, Metrics) {
  ok(store().record_metric("t", "j1", 1000, 0, true, std::nullopt));
  ok(store().record_metric("t", "j2", 2000, 5, false, "ns"));
  ok(store().record_metric("u", "j3", 3000, 0, true, std::nullopt));
  auto all = ok(store().get_metrics(std::nullopt, 0, std::nullopt));
  EXPECT_EQ(all.size(), 3u);
  // An absent namespace means no filter: j2 counts here although it was recorded under "ns".
  EXPECT_EQ(ok(store().get_metrics("t", 0, std::nullopt)).size(), 2u);
  auto in_ns = ok(store().get_metrics(std::nullopt, 0, "ns"));
  ASSERT_EQ(in_ns.size(), 1u);
  EXPECT_EQ(in_ns[0].job_id, "j2");
  EXPECT_EQ(in_ns[0].wall_time_ns, 2000);
  EXPECT_EQ(in_ns[0].memory_bytes, 5);
  EXPECT_FALSE(in_ns[0].succeeded);
  // No order is assumed for the metrics, so j1 is looked up by id.
  for (const auto& m : all) {
    if (m.job_id == "j1") {
      EXPECT_EQ(m.namespace_, std::nullopt);
      EXPECT_TRUE(m.succeeded);
    }
  }
  // The second argument is a lower bound on time, and the largest one leaves out what was recorded
  // just now.
  EXPECT_TRUE(ok(store().get_metrics(std::nullopt, kMaxMillis, std::nullopt)).empty());
}

TEST_P(History, ReplayHistoryNewestFirst) {
  ok(store().record_replay("orig", "r1", Bytes{1}, std::nullopt, std::nullopt, std::nullopt));
  ok(store().record_replay("orig", "r2", std::nullopt, Bytes{2}, "was", "now"));
  // Both records may carry the same timestamp, so r1 is moved back to 1 to make r2 the newer one
  // for certain.
  set_replayed_at("orig", "r1", 1);
  auto history = ok(store().get_replay_history("orig"));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].replay_job_id, "r2");
  EXPECT_EQ(history[0].replay_result, Bytes{2});
  EXPECT_EQ(history[0].original_error, "was");
  EXPECT_EQ(history[1].original_result, Bytes{1});
  // An absent replay error must come back absent, not as an empty string.
  EXPECT_EQ(history[1].replay_error, std::nullopt);
  EXPECT_TRUE(ok(store().get_replay_history("other")).empty());
}

TEST_P(History, RevokeAndPurgeCloseEveryPendingJobInBatchesOf500) {
  // With batches of 500, 1200 ends in a partial batch of 200, while 1000 and 500 end exactly on a
  // boundary, where a loop could stop early or run once too often.
  for (const int n : {1200, 1000, 500}) {
    SCOPED_TRACE(n);
    // The rounds share one store. Jobs archived by the previous round would otherwise be added to
    // this round's cancelled counts.
    for (bool archived : {false, true}) {
      for (const std::string& id : job_ids(archived)) forget_job(id);
    }
    std::vector<EnqueueRequest> requests;
    for (int i = 0; i < n; ++i) {
      EnqueueRequest r = request("rq");
      r.task_name = "doomed";
      r.payload = {};
      requests.push_back(std::move(r));
    }
    ASSERT_TRUE(store().enqueue_batch(std::move(requests)));
    // This job has another task name and queue, so the revoke must pass it by; it is what the
    // purge below closes.
    const std::string other = enqueue(request("other"));
    EXPECT_EQ(ok(store().revoke_task("doomed")).cancelled.size(), static_cast<std::size_t>(n));
    const auto revoked = job_ids(true, JobStatus::Cancelled);
    ASSERT_EQ(revoked.size(), static_cast<std::size_t>(n));
    const QueueStats stats = ok(store().stats_by_queue("rq", std::nullopt));
    EXPECT_EQ(stats.cancelled, n);
    EXPECT_EQ(stats.pending, 0);
    EXPECT_EQ(archived_status_error(revoked.front()), "5 revoked 1");
    EXPECT_EQ(archived_status_error(revoked.back()), "5 revoked 1");
    EXPECT_EQ(ok(store().purge_queue("other")).cancelled.size(), 1u);
    EXPECT_EQ(archived_status_error(other), "5 purged 1");
    EXPECT_TRUE(job_ids(false).empty());
  }
}

// The running job and `a` share queue "q", while `b` sits in another queue under another task name
// and can be reached only through its dependency on `a`.
TEST_P(History, PurgeLeavesRunningJobsAndClosesDependentsOfTheClosedJobs) {
  const std::string running = enqueue(request());
  patch_job(running, [](Job& j) { j.status = JobStatus::Running; });
  EnqueueRequest doomed = request();
  doomed.task_name = "doomed";
  const std::string a = enqueue(doomed);
  const std::string b = enqueue(request("elsewhere", {a}));
  const CancelledJobs revoked = ok(store().revoke_task("doomed"));
  EXPECT_EQ(archived_status_error(b), "5 dependency cancelled: " + a + " 1");
  // What was closed comes back as stored, so its events can be told.
  EXPECT_EQ(closed_summary(revoked.cancelled), std::vector<std::string>{a + " 5:revoked"});
  EXPECT_EQ(closed_summary(revoked.dependents), std::vector<std::string>{b + " 5:dependency cancelled: " + a});
  // The revoke has already closed `a`, so only the running job is left in "q" and the purge
  // reports nothing.
  const CancelledJobs purged = ok(store().purge_queue("q"));
  EXPECT_TRUE(purged.cancelled.empty() && purged.dependents.empty());
  EXPECT_EQ(archived_status_error(running), "not archived");
}

// One claiming process: claims batches of "q" until `rounds` claims in a row find nothing, writing
// each claimed id to `log` before completing it. The exit code tells the parent how it went.
int claim_until_empty(const Storage& store, const std::string& log) {
  std::ofstream out(log);
  int idle = 0;
  // One empty claim is no proof that the work is done, so it takes 20 in a row; any batch found
  // resets the count.
  while (idle < 20) {
    auto batch = store.claim_batch({"q"}, now_ms(), std::nullopt, 7, {});
    // Failed gtest checks in a forked child do not reach the parent, so errors travel as exit
    // codes: 11 for a failed claim, 12 for a failed completion.
    if (!batch) return 11;
    if (batch->jobs.empty()) {
      ++idle;
      continue;
    }
    idle = 0;
    std::vector<BatchCompletion> done;
    for (const Job& job : batch->jobs) {
      out << job.id << "\n";
      done.push_back({job.id, job.task_name, Bytes{1}, 1});
    }
    // The ids must reach the file before the jobs are completed; otherwise a process dying in
    // between could leave completed jobs that no log mentions.
    out.flush();
    if (!store.complete_batch(done, std::nullopt)) return 12;
  }
  return 0;
}

TEST_P(History, APurgeRacingTwoClaimingProcessesNeverArchivesAClaimedJob) {
  constexpr int kJobs = 1000;
  std::vector<EnqueueRequest> requests;
  for (int i = 0; i < kJobs; ++i) requests.push_back(request());
  ASSERT_TRUE(store().enqueue_batch(std::move(requests)));

  TempDir dir;
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Storage mine = reopen();  // no connection is used across fork
      // _exit keeps the child from returning into the test body, where it would fork again and run
      // the parent's checks, and it skips the exit handlers inherited from the parent.
      _exit(claim_until_empty(mine, dir.file("claimed-" + std::to_string(i))));
    }
    children.push_back(pid);
  }
  // The purge starts once the claimers are at work, so the two overlap.
  const std::int64_t give_up = now_ms() + 10000;
  // The time limit keeps the parent from waiting forever if both children fail before claiming
  // anything.
  while (job_ids(false, JobStatus::Pending).size() == static_cast<std::size_t>(kJobs) && now_ms() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::uint64_t purged = 0;
  while (!job_ids(false, JobStatus::Pending).empty()) purged += ok(store().purge_queue("q")).cancelled.size();
  // Claimed jobs may still be Running when the purge loop ends. Waiting for both children means
  // that the logs and the archive are final before they are compared.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has meaning only after a normal exit, so a child killed by a signal has to fail
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  std::set<std::string> claimed;
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(dir.file("claimed-" + std::to_string(i)));
    // Both logs feed one set, so a failed insert reveals a job claimed twice, whether by one
    // process or by both.
    for (std::string id; std::getline(in, id);) EXPECT_TRUE(claimed.insert(id).second) << id << " claimed twice";
  }
  const auto closed = job_ids(true, JobStatus::Cancelled);
  for (const std::string& id : closed) EXPECT_EQ(claimed.count(id), 0u) << id << " claimed and purged";
  // These totals account for each of the 1000 jobs once: 700 claimed, for example, requires 700
  // Complete, 300 Cancelled, and 300 reported by the purge calls.
  EXPECT_EQ(closed.size(), purged);
  EXPECT_EQ(job_ids(true, JobStatus::Complete).size(), claimed.size());
  EXPECT_EQ(claimed.size() + closed.size(), static_cast<std::size_t>(kJobs));
  EXPECT_TRUE(job_ids(false).empty());
}

TARVOK_STORAGE_BACKENDS(History, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

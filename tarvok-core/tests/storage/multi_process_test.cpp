// Several processes on one store, as the workers of one deployment are: each child opens its own
// handle (reopen) and the races the backends must settle are run for real, on every backend.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/sqlite/store_fixture.hpp"
#include "support/backend_store.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

// Forks real processes against one store and lets the parent judge afterwards what they did. Each
// test prepares its rows through the parent's store(), then passes in_processes a body that every
// child runs on a handle of its own. Memory a child writes after the fork is not seen by the
// parent, so children report through one log file per index, which the parent reads once all of
// them have been reaped. Each body returns a different non-zero number for each storage call that
// can fail, so the exit status in a test failure names the call.
class MultiProcess : public BackendStoreTest {
 protected:
  // Forks `n` children that start together; each runs `body(its handle, index)` and exits with
  // its result (0 for success). Fails the test when any child fails.
  void in_processes(int n, const std::function<int(const Storage&, int)>& body) {
    // Fixed before the first fork, so every child inherits the same instant. A child that needs
    // longer than this to open its handle starts late, which weakens the race but does not fail
    // the test.
    const std::int64_t start_at = now_ms() + 300;  // every child opens first, then all start
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Opened after the fork, because SQLite and libpq connections must not be carried from a
        // parent into its child.
        Storage mine = reopen();
        while (now_ms() < start_at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // _exit skips the destructors and exit handlers copied from the parent, so the fixture's
        // cleanup and the gtest report happen in the parent alone. The body's own locals are gone
        // by then, so its ofstream has already been written out.
        _exit(body(mine, i));
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
      // anything.
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "child process " << pid;
    }
  }
  std::string log_of(int i) const { return logs_.file("child-" + std::to_string(i)); }
  std::vector<std::string> lines_of(int i) const {
    std::vector<std::string> out;
    std::ifstream in(log_of(i));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // Created in the parent before any fork, so both sides build the same path for a given index.
  TempDir logs_;
};

TEST_P(MultiProcess, EveryJobIsClaimedAndCompletedExactlyOnce) {
  constexpr int kProcesses = 4;
  constexpr int kJobs = 2000;
  std::vector<EnqueueRequest> requests;
  for (int i = 0; i < kJobs; ++i) requests.push_back(request());
  ASSERT_TRUE(store().enqueue_batch(std::move(requests)));

  in_processes(kProcesses, [&](const Storage& s, int index) {
    std::ofstream out(log_of(index));
    const std::string worker = "w" + std::to_string(index);
    // Even workers claim up to 7 jobs at a time and odd ones a single job, so the two claim paths
    // race each other over one queue.
    const bool batches = index % 2 == 0;
    while (true) {
      std::vector<Job> claimed;
      if (batches) {
        auto batch = s.claim_batch({"q"}, now_ms(), std::nullopt, 7, {});
        if (!batch) return 11;
        claimed = std::move(batch->jobs);
      } else {
        auto one = s.claim_next_job({"q"}, now_ms(), std::nullopt, {});
        if (!one) return 12;
        if (one->job) claimed.push_back(std::move(*one->job));
      }
      // All jobs were enqueued before the fork and none is added later, so an empty claim ends the
      // worker.
      if (claimed.empty()) return 0;
      std::vector<std::string> ids;
      std::vector<BatchCompletion> done;
      for (const Job& job : claimed) {
        // Logged before the job is completed, so a job handed to two workers shows up twice
        // whatever the later calls answer.
        out << job.id << "\n";
        ids.push_back(job.id);
        done.push_back({job.id, job.task_name, Bytes{1}, 1});
      }
      out.flush();
      auto epochs = s.claim_executions(ids, worker);
      if (!epochs) return 13;
      for (const auto& epoch : *epochs) {
        if (!epoch) return 14;  // a claim row already there: someone else holds this attempt
      }
      if (!s.complete_batch(done, std::nullopt)) return 15;
    }
  });

  // 2000 distinct ids show that no job was lost, and a count of 1 for each shows that none was
  // handed out twice.
  std::map<std::string, int> claims;
  for (int i = 0; i < kProcesses; ++i) {
    for (const std::string& id : lines_of(i)) ++claims[id];
  }
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << id;
  EXPECT_TRUE(job_ids(false).empty());
  EXPECT_EQ(job_ids(true, JobStatus::Complete).size(), static_cast<std::size_t>(kJobs));
  const auto metrics = ok(store().get_metrics(std::nullopt, 0, std::nullopt));
  EXPECT_EQ(metrics.size(), static_cast<std::size_t>(kJobs));
  // The size alone could hide one job measured twice and another not at all: 2000 rows, but only
  // 1999 distinct ids.
  std::set<std::string> measured;
  for (const MetricEntry& m : metrics) measured.insert(m.job_id);
  EXPECT_EQ(measured.size(), static_cast<std::size_t>(kJobs));
}

// Each holder logs the lease it held, from when its acquire returned to the earlier of its release
// and the lease's expiry: a later taker acquires only after a release or an expiry, so no two
// logged leases overlap.
TEST_P(MultiProcess, LockHoldersNeverOverlap) {
  constexpr int kProcesses = 4;
  constexpr int kAttempts = 500;
  in_processes(kProcesses, [&](const Storage& s, int index) {
    std::ofstream out(log_of(index));
    const std::string me = "p" + std::to_string(index);
    for (int i = 0; i < kAttempts; ++i) {
      auto got = s.acquire_lock("L", me, 20);
      if (!got) return 21;
      // An inner false is the normal answer while another process holds the lock; it uses up one
      // of the 500 attempts.
      if (!*got) continue;
      // Taken after the acquire returned, as `released` is taken before the release is sent. Both
      // readings can only shorten the logged lease, so an overlap in the logs is a real one.
      const std::int64_t held_from = now_ms();
      auto info = s.get_lock_info("L");
      if (!info) return 22;
      const std::int64_t released = now_ms();
      if (!s.release_lock("L", me)) return 23;
      // A lease that expired before the read back was taken over; it still ended at its expiry.
      if (!*info || (*info)->owner_id != me) continue;
      // With a release at 1030 and an expiry at 1020 the lease is logged as ending at 1020, since
      // another process may hold the lock from then on.
      out << held_from << " " << std::min(released, (*info)->expires_at) << "\n";
    }
    return 0;
  });
  std::vector<std::pair<std::int64_t, std::int64_t>> leases;
  for (int i = 0; i < kProcesses; ++i) {
    for (const std::string& line : lines_of(i)) {
      const auto space = line.find(' ');
      leases.emplace_back(std::stoll(line.substr(0, space)), std::stoll(line.substr(space + 1)));
    }
  }
  // With fewer than two leases the loop below would compare nothing and pass.
  ASSERT_GT(leases.size(), 1u);
  // Once sorted by start, comparing neighbours is enough. A lease may start in the same
  // millisecond in which the one before ended.
  std::sort(leases.begin(), leases.end());
  for (std::size_t k = 1; k < leases.size(); ++k) {
    EXPECT_GE(leases[k].first, leases[k - 1].second) << "lease " << k << " starts inside the one before";
  }
}

TEST_P(MultiProcess, OfTwoAdoptersAndOfTwoReapersOneWins) {
  const std::string id = enqueue(request());
  // Started at 1000 with a timeout of 500, the attempt ran out at 1500, long before now_ms().
  patch_job(id, [](Job& j) {
    j.status = JobStatus::Running;
    j.retry_count = 2;
    j.started_at = 1000;
    j.timeout_ms = 500;
  });
  put_claim(id, "dead", 1);
  in_processes(2, [&](const Storage& s, int index) {
    std::ofstream out(log_of(index));
    auto adopted = s.adopt_claim(id, "dead", "scheduler-" + std::to_string(index));
    if (!adopted) return 31;
    // 2 and 1000 are the retry_count and started_at set above, so both children ask for the same
    // attempt.
    auto taken = s.take_timed_out_attempt(id, 2, 1000, now_ms());
    if (!taken) return 32;
    // Only the child that took the attempt settles it, which moves retry_count from 2 to 3 once.
    if (*taken && !s.settle_retry(id, now_ms(), std::nullopt, 2)) return 33;
    out << adopted->first << " " << *taken << "\n";
    return 0;
  });
  const auto first = lines_of(0);
  const auto second = lines_of(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // A line reads like "1 0": character 0 is the adoption and character 2 the take. The two races
  // are separate, so "1 0" beside "0 1" passes as well.
  EXPECT_EQ((first[0][0] == '1') + (second[0][0] == '1'), 1) << "adoptions: " << first[0] << " / " << second[0];
  EXPECT_EQ((first[0][2] == '1') + (second[0][2] == '1'), 1) << "takes: " << first[0] << " / " << second[0];
  EXPECT_EQ(ok(store().get_job(id, std::nullopt))->retry_count, 3);
}

TEST_P(MultiProcess, FirstRegistrationsOfOneScheduleLeaveOneRowAndTakersShareOneBucket) {
  PeriodicEntry entry;
  entry.name = "nightly";
  entry.task_name = "t";
  entry.cron_expr = "0 0 * * *";
  entry.queue = "q";
  entry.enabled = true;
  entry.next_run = 1000;
  constexpr int kCapacity = 30;
  constexpr int kTakesEach = 40;
  in_processes(2, [&](const Storage& s, int index) {
    // Coming second is no error: both children must succeed, and one row must remain.
    if (!s.register_periodic(entry)) return 41;
    std::ofstream out(log_of(index));
    int taken = 0;
    for (int i = 0; i < kTakesEach; ++i) {
      auto r = s.take_rate_tokens("shared", 1, RateSpec{kCapacity, 0});
      if (!r) return 42;
      taken += *r ? 1 : 0;
    }
    out << taken << "\n";
    return 0;
  });
  EXPECT_EQ(ok(store().list_periodic(std::nullopt)).size(), 1u);
  // 80 takes meet a bucket of 30. A sum above 30 would mean a token spent twice, and one below it
  // a token lost between the processes.
  EXPECT_EQ(std::stoi(lines_of(0).at(0)) + std::stoi(lines_of(1).at(0)), kCapacity);
  EXPECT_FALSE(ok(store().take_rate_tokens("shared", 1, RateSpec{kCapacity, 0})));  // none left
}

TARVOK_STORAGE_BACKENDS(MultiProcess, TestBackend::Sqlite, TestBackend::Postgres, TestBackend::Redis);

}  // namespace
}  // namespace tarvok::testing

// Several processes claiming from one database file: SQLite's locks and the guarded claim must
// hand every job to exactly one of them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "storage/sqlite/claim.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/sqlite/transaction.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {
namespace {

constexpr int kProcesses = 4;
constexpr int kJobs = 2000;

// The body of one worker process: claims until the queue is empty, writing each claimed id to
// `log`, then completing it. The exit code tells the parent how it went.
int work(const std::string& db, const std::string& log, int index) {
  auto storage = sqlite_open(db, 8, false);
  if (!storage) return 10;
  std::ofstream out(log);
  const std::string worker = "w" + std::to_string(index);
  const bool batches = index % 2 == 0;
  while (true) {
    std::vector<Job> claimed;
    if (batches) {
      auto batch = sqlite_claim_batch(*storage, {"q"}, now_ms(), std::nullopt, 7, {});
      if (!batch) return 11;
      claimed = std::move(batch->jobs);
    } else {
      auto one = sqlite_claim_next_job(*storage, {"q"}, now_ms(), std::nullopt, {});
      if (!one) return 12;
      if (one->job) claimed.push_back(std::move(*one->job));
    }
    if (claimed.empty()) return 0;
    std::vector<std::string> ids;
    std::vector<BatchCompletion> done;
    for (const Job& job : claimed) {
      out << job.id << "\n";
      ids.push_back(job.id);
      done.push_back({job.id, job.task_name, Bytes{1}, 1});
    }
    out.flush();
    auto epochs = sqlite_claim_executions(*storage, ids, worker);
    if (!epochs) return 13;
    for (const auto& epoch : *epochs) {
      if (!epoch) return 14;  // a claim row already there: someone else holds this attempt
    }
    if (!sqlite_complete_batch(*storage, done, std::nullopt)) return 15;
  }
}

TEST(SqliteMultiProcess, EveryJobIsClaimedAndCompletedExactlyOnce) {
  TempDir dir;
  const std::string db = dir.file("shared.db");
  {
    auto storage = sqlite_open(db, 8, true);
    ASSERT_TRUE(storage) << storage.error().display();
    std::vector<EnqueueRequest> requests;
    for (int i = 0; i < kJobs; ++i) requests.push_back(request());
    ASSERT_TRUE(sqlite_enqueue_batch(*storage, std::move(requests)));
  }  // no connection is carried across fork

  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(work(db, dir.file("claimed-" + std::to_string(i)), i));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "worker process " << pid;
  }

  std::map<std::string, int> claims;
  for (int i = 0; i < kProcesses; ++i) {
    std::ifstream in(dir.file("claimed-" + std::to_string(i)));
    for (std::string id; std::getline(in, id);) ++claims[id];
  }
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << id;

  auto storage = sqlite_open(db, 1, false);
  ASSERT_TRUE(storage);
  auto read = [&](std::string_view sql) {
    return with_sqlite_connection(*storage, [&](SqliteConnection& conn) -> Result<std::int64_t> {
      auto stmt = TRY(conn.prepare_uncached(sql));
      TRY(stmt.step());
      return stmt.column_int64(0);
    });
  };
  EXPECT_EQ(ok(read("SELECT count(*) FROM jobs")), 0);
  EXPECT_EQ(ok(read("SELECT count(*) FROM archived_jobs WHERE status = 2")), kJobs);
  EXPECT_EQ(ok(read("SELECT count(*) FROM task_metrics")), kJobs);
  EXPECT_EQ(ok(read("SELECT count(DISTINCT job_id) FROM task_metrics")), kJobs);
}

}  // namespace
}  // namespace tarvok::testing

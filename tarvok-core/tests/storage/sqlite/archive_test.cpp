/*
 * Checks how a finished job moves from the live tables to the archive, and how archived jobs are
 * later deleted in bulk. The tests seed the job, claim, step, error and dependency tables with raw
 * SQL, run the operation in an immediate transaction on the fixture's store, and then count what
 * is left in the tables. Both success and refusal are covered, since a failed move must leave the
 * live job where it was.
 */
#include <gtest/gtest.h>

#include "storage/sql_common/job_reads.hpp"
#include "storage/sql_common/retention_ops.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/store_fixture.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok::testing {
namespace {

class SqliteArchive : public SqliteStoreTest {};

TEST_F(SqliteArchive, TheArchiveStepMovesTheJobAndDropsItsStepsAndClaim) {
  const std::string id = enqueue(request());
  exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('" + id + "', 'w', 1)");
  exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, created_at) VALUES ('s', '" + id +
       "', 'k', 0, 'step', 1)");
  // No job 'x' exists; the edge is there to show that archiving removes steps and claims but
  // leaves the job's dependency rows.
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('d', '" + id + "', 'x')");
  // Status, completion time and result are changed in this copy alone. The stored row stays
  // pending, so the archived values checked below can come from nothing but the struct passed in.
  Job job = *ok(job_reads::get_job(SqliteSide{storage()}, id, std::nullopt));
  job.status = JobStatus::Complete;
  job.completed_at = 9;
  job.result = Bytes{4};
  auto moved =
      run_in_immediate_transaction(storage(), [&](SqliteConnection& conn) { return sqlite_archive_job(conn, job); });
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM job_steps"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM job_dependencies"), 1);  // edges stay
  // Status 2 is Complete, 9 is the completion time set above, and the single result byte 4 reads
  // as 04 in hex.
  EXPECT_EQ(strings("SELECT status || ':' || completed_at || ':' || hex(result) FROM archived_jobs"),
            std::vector<std::string>{"2:9:04"});
}

TEST_F(SqliteArchive, ArchivingAnIdAlreadyArchivedFailsAndKeepsTheJob) {
  const std::string id = enqueue(request());
  // Taking the job's id in the archive beforehand makes the move collide with an existing row.
  exec("INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at) VALUES ('" + id +
       "', 'q', 't', x'', 2, 1, 1)");
  Job job = *ok(job_reads::get_job(SqliteSide{storage()}, id, std::nullopt));
  auto moved =
      run_in_immediate_transaction(storage(), [&](SqliteConnection& conn) { return sqlite_archive_job(conn, job); });
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is<core_error::Storage>());
  // The live row must survive the failed move, or the job would be lost from both tables' point of
  // view.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
}

TEST_F(SqliteArchive, DeletingArchivedJobsTakesTheirRowsInChunks) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "a" + std::to_string(i);
    ids.push_back(id);
    exec("INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at) VALUES ('" + id +
         "', 'q', 't', x'', 2, 1, 1)");
    // The archived job is on the depends_on side here, so the delete has to match edges by the job
    // they point at, not just by the job that owns them.
    exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('d" + id + "', 'other', '" + id + "')");
    exec("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('e" + id + "', '" + id +
         "', 0, 'x', 1)");
  }
  // This id is not in the list handed to the deletes, so it is the one archived row expected at
  // the end.
  exec(
      "INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at) VALUES ('keep', "
      "'q', "
      "'t', x'', 2, 1, 1)");
  // With the flag false the first 500 jobs go but their error rows stay, hence still 1000 errors.
  auto without_history = run_in_immediate_transaction(storage(), [&](SqliteConnection& conn) {
    return retention::delete_archived_jobs<SqliteSide>(conn, std::span<const std::string>(ids).first(500), false);
  });
  EXPECT_EQ(ok(std::move(without_history)), 500);
  EXPECT_EQ(count("SELECT count(*) FROM job_errors"), 1000);
  // With the flag true the other 500 jobs take their errors along: 1000 - 500 leaves the 500 that
  // belonged to the first half.
  auto with_history = run_in_immediate_transaction(storage(), [&](SqliteConnection& conn) {
    return retention::delete_archived_jobs<SqliteSide>(conn, std::span<const std::string>(ids).subspan(500), true);
  });
  EXPECT_EQ(ok(std::move(with_history)), 500);
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM job_dependencies"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM job_errors"), 500);
  // An empty id list is a valid call that deletes nothing and reports 0.
  EXPECT_EQ(ok(run_in_immediate_transaction(
                storage(),
                [](SqliteConnection& conn) { return retention::delete_archived_jobs<SqliteSide>(conn, {}, true); })),
            0);
}

}  // namespace
}  // namespace tarvok::testing

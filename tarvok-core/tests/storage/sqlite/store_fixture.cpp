/*
 * Gives store tests direct SQL access to their database, plus shortcuts that enqueue a job or push
 * it into a chosen state. The readers build on strings and the writers mostly on exec, and both
 * report a failure together with the SQL text.
 */
#include "storage/sqlite/store_fixture.hpp"

#include "storage/sql_common/enqueue.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok::testing {

void SqliteStoreTest::exec(std::string_view sql) {
  auto done = with_sqlite_connection(storage_, [&](SqliteConnection& conn) { return conn.execute(sql); });
  ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
}

// A failed query marks the test as failed and returns no rows. SQL NULL comes back as the text
// "NULL".
std::vector<std::string> SqliteStoreTest::strings(std::string_view sql) {
  auto rows = with_sqlite_connection(storage_, [&](SqliteConnection& conn) -> Result<std::vector<std::string>> {
    auto stmt = TRY(conn.prepare_uncached(sql));
    std::vector<std::string> out;
    while (TRY(stmt.step())) out.emplace_back(stmt.is_null(0) ? "NULL" : std::string(stmt.column_text(0)));
    return out;
  });
  EXPECT_TRUE(rows) << rows.error().display() << "\n" << sql;
  return rows ? *rows : std::vector<std::string>{};
}

// Expects exactly one row holding an integer; with no row it fails the test and returns -1.
std::int64_t SqliteStoreTest::count(std::string_view sql) {
  auto rows = strings(sql);
  EXPECT_EQ(rows.size(), 1u) << sql;
  return rows.empty() ? -1 : std::stoll(rows[0]);
}

EnqueueRequest request(std::string queue, std::vector<std::string> depends_on) {
  EnqueueRequest r;
  r.queue = std::move(queue);
  r.task_name = "t";
  r.payload = {1, 2, 3};
  r.depends_on = std::move(depends_on);
  r.timeout_ms = 60000;
  return r;
}

std::string SqliteStoreTest::enqueue(EnqueueRequest r) {
  auto job = enqueue_ops::enqueue(SqliteSide{storage_}, std::move(r));
  EXPECT_TRUE(job) << job.error().display();
  return job ? job->id : std::string();
}

// The assignments go into the SQL as written, so text values need their own quotes.
void SqliteStoreTest::set(std::string_view assignments, const std::string& id) {
  exec("UPDATE jobs SET " + std::string(assignments) + " WHERE id = '" + id + "'");
}

// A status the sweep doesn't take, say 6, is swept as 2 and rewritten to 6 in archived_jobs.
void SqliteStoreTest::archive_as(const std::string& id, int status) {
  // The sweep archives Complete, Dead and Cancelled jobs; any other final status is written after.
  const int swept = status == 2 || status == 4 || status == 5 ? status : 2;
  set("status = " + std::to_string(swept) + ", completed_at = 1", id);
  // The sweep covers the whole table, so other finished jobs with a completion time are archived
  // too.
  ASSERT_TRUE(sqlite_archive_old_jobs(storage_, kMaxMillis));
  exec("UPDATE archived_jobs SET status = " + std::to_string(status) + " WHERE id = '" + id + "'");
}

}  // namespace tarvok::testing

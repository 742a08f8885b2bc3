// The job-error and replay-history writes: golden texts and binds in both dialects, then what they
// store and remove on real databases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/sql/statements/archive_db.hpp"
#include "storage/sql/statements/golden.hpp"
#include "storage/sql/statements/job_error_writes.hpp"

namespace tarvok::sql {
namespace {

using namespace golden;

// The replay job id is built from the stored member, because the parameter has already been moved
// from: "j1" gives "r-j1". All results and errors stay unset, and callers fill in what they need.
ReplayHistoryEntry replay(std::string id, std::string original) {
  ReplayHistoryEntry e;
  e.id = std::move(id);
  e.original_job_id = std::move(original);
  e.replay_job_id = "r-" + e.original_job_id;
  e.replayed_at = 42;
  return e;
}

// Each case holds a name, a builder, the expected text and its binds. A second text, and where
// needed a second bind list, covers SQLite when it differs. An empty id list shows why both can
// differ: PostgreSQL still binds one empty array, while SQLite gets the constant (1=0) and binds
// nothing.
TEST(JobErrorWrites, Golden) {
  // Sets the original job's result and error but neither of the replay's. PostgreSQL therefore
  // keeps DEFAULT in those two places, SQLite leaves the columns out, and the placeholders number
  // the same in both: $5 and $6.
  ReplayHistoryEntry with_both = replay("h2", "j2");
  with_both.original_result = std::vector<std::uint8_t>{7};
  with_both.original_error = "boom";
  check_all({
      {"job error: always five binds",
       [](SqlDialect d) {
         // The attempt is bound as a 4-byte integer and the failure time as an 8-byte one.
         return insert_job_errors(d, JobError{"e1", "j1", 2, "boom", 1700});
       },
       "INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ($1, $2, $3, $4, $5)",
       {T("e1"), T("j1"), I4(2), T("boom"), I8(1700)}},
      {"job errors by ids",
       [](SqlDialect d) {
         // PostgreSQL takes the whole list as one array in $1, so its text stays the same for any
         // length. SQLite gets one placeholder for each id, so its text changes with the list.
         return delete_job_errors_by_ids(d, {"e1", "e2"});
       },
       "DELETE FROM job_errors WHERE (job_errors.id = ANY($1))",
       {Texts({"e1", "e2"})},
       "DELETE FROM job_errors WHERE (job_errors.id IN ($1, $2))",
       std::vector<Bind>{T("e1"), T("e2")}},
      {"job errors by job ids, empty",
       [](SqlDialect d) { return delete_job_errors_by_job_ids(d, {}); },
       "DELETE FROM job_errors WHERE (job_errors.job_id = ANY($1))",
       {Texts({})},
       "DELETE FROM job_errors WHERE (1=0)",
       std::vector<Bind>{}},
      {"replay without result or error: four columns on SQLite, four DEFAULTs on PostgreSQL",
       [](SqlDialect d) { return insert_replay_history(d, replay("h1", "j1")); },
       "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at, original_result, replay_result, "
       "original_error, replay_error) VALUES ($1, $2, $3, $4, DEFAULT, DEFAULT, DEFAULT, DEFAULT)",
       {T("h1"), T("j1"), T("r-j1"), I8(42)},
       "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at) VALUES ($1, $2, $3, $4)"},
      {"replay of a job with result and error",
       [&](SqlDialect d) { return insert_replay_history(d, with_both); },
       "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at, original_result, replay_result, "
       "original_error, replay_error) VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, DEFAULT)",
       {T("h2"), T("j2"), T("r-j2"), I8(42), Blob({7}), T("boom")},
       "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at, original_result, "
       "original_error) VALUES ($1, $2, $3, $4, $5, $6)"},
      {"replays of purged jobs",
       [](SqlDialect d) { return delete_replay_history_by_job_ids(d, {"j1"}); },
       "DELETE FROM replay_history WHERE (replay_history.original_job_id = ANY($1))",
       {Texts({"j1"})},
       "DELETE FROM replay_history WHERE (replay_history.original_job_id IN ($1))",
       std::vector<Bind>{T("j1")}},
  });
}

// Fixture that adds a plain text query for looking at stored rows without going through the
// statements' own readers.
class JobErrorWritesDb : public ArchiveDbTest {
 protected:
  // A failed query is reported with its error and gives an empty list, so the caller's comparison
  // fails as well instead of reading a missing value.
  std::vector<std::string> strings(const char* sql) {
    auto got = db().strings(sql);
    EXPECT_TRUE(got) << got.error().display();
    return got ? *got : std::vector<std::string>{};
  }
};

TEST_P(JobErrorWritesDb, ErrorsAndReplaysAreStoredAndRemovedByTheirKeys) {
  // These inserts use ASSERT because the counts of the deletes below depend on all three rows
  // being there.
  ASSERT_EQ(exec(insert_job_errors(d(), JobError{"e1", "j1", 1, "first", 10})), 1);
  ASSERT_EQ(exec(insert_job_errors(d(), JobError{"e2", "j1", 2, "second", 20})), 1);
  ASSERT_EQ(exec(insert_job_errors(d(), JobError{"e3", "j2", 1, "other", 30})), 1);
  // The numbers are cast to text so that one query gives the same joined string on both engines.
  EXPECT_EQ(strings("SELECT id || ':' || job_id || ':' || CAST(attempt AS text) || ':' || error || ':' || "
                    "CAST(failed_at AS text) FROM job_errors ORDER BY id"),
            (std::vector<std::string>{"e1:j1:1:first:10", "e2:j1:2:second:20", "e3:j2:1:other:30"}));
  // Both errors of j1 go, the unknown job id is ignored, and e3 stays because it belongs to j2.
  EXPECT_EQ(exec(delete_job_errors_by_job_ids(d(), {"j1", "none"})), 2);
  // An empty list removes nothing; e3 is still there for the next delete.
  EXPECT_EQ(exec(delete_job_errors_by_ids(d(), {})), 0);
  EXPECT_EQ(exec(delete_job_errors_by_ids(d(), {"e3"})), 1);

  // The blob has two bytes, which is the 2 in the expected string for h2 below.
  ReplayHistoryEntry with_result = replay("h2", "j2");
  with_result.original_result = std::vector<std::uint8_t>{7, 8};
  with_result.original_error = "boom";
  ASSERT_EQ(exec(insert_replay_history(d(), replay("h1", "j1"))), 1);
  ASSERT_EQ(exec(insert_replay_history(d(), with_result)), 1);
  // Joining a NULL with || would make the whole string NULL, so COALESCE turns each missing value
  // into "-". In h1 all four are missing, in h2 only the two of the replay.
  EXPECT_EQ(
      strings("SELECT id || ':' || COALESCE(CAST(length(original_result) AS text), '-') || ':' || "
              "COALESCE(original_error, '-') || ':' || COALESCE(CAST(length(replay_result) AS text), '-') || ':' || "
              "COALESCE(replay_error, '-') FROM replay_history ORDER BY id"),
      (std::vector<std::string>{"h1:-:-:-:-", "h2:2:boom:-:-"}));
  // "h1" is the id of a replay row, not of a job. Only h2 is removed, through its original job j2,
  // which shows that the delete matches original_job_id alone.
  EXPECT_EQ(exec(delete_replay_history_by_job_ids(d(), {"j2", "h1"})), 1);
}

// Only the database tests run once for each dialect. The golden test is a plain TEST that covers
// both dialects inside its cases.
INSTANTIATE_TEST_SUITE_P(Dialects, JobErrorWritesDb, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         ::tarvok::testing::dialect_name);

}  // namespace
}  // namespace tarvok::sql

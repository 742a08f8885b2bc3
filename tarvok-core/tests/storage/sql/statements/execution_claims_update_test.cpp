// The claim take-over and the settle-deadline clearing: golden texts in both dialects, and their
// compare-and-set on real databases.
#include <gtest/gtest.h>

#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/statements/execution_claims_update.hpp"
#include "storage/sql/statements/golden.hpp"
#include "storage/sql/statements/statement_db.hpp"

namespace tarvok::sql {
namespace {

using namespace golden;

// Both builders return a Result, which ok() unwraps, recording a test failure if rendering was
// refused. No case spells out SQLite text, so the dialects may differ only in quoting and
// placeholders.
TEST(ExecutionClaimsUpdate, Golden) {
  // Clearing binds a typed NULL as $1, so the conditions that follow start at $2.
  const std::string clear = "UPDATE execution_claims SET settle_deadline_ms = $1 WHERE ";
  // Shared by all three clearing forms. A guard adds one more condition around it, and its value
  // becomes $3.
  const std::string pending = "((execution_claims.job_id = $2) AND (execution_claims.settle_deadline_ms IS NOT NULL))";
  check_all({
      {"take-over from the gone owner",
       [](SqlDialect d) { return ok(update_execution_claims_claim(d, "j", "gone", "me", 50, 77)); },
       "UPDATE execution_claims SET worker_id = $1, claimed_at = $2, epoch = $3 WHERE "
       "((execution_claims.job_id = $4) AND (execution_claims.worker_id = $5))",
       {T("me"), I8(50), I8(77), T("j"), T("gone")}},
      {"clear any deadline of the job",
       [](SqlDialect d) { return ok(update_execution_claims_settle_deadline(d, "j")); },
       clear + pending,
       {Null(BindType::Int8), T("j")}},
      {"clear a passed deadline",
       [](SqlDialect d) {
         return ok(update_execution_claims_settle_deadline(d, "j", SettleDeadlineGuard::DeadlineAtMost, 90));
       },
       clear + "(" + pending + " AND (execution_claims.settle_deadline_ms <= $3))",
       {Null(BindType::Int8), T("j"), I8(90)}},
      {"clear the deadline of one attempt",
       [](SqlDialect d) { return ok(update_execution_claims_settle_deadline(d, "j", SettleDeadlineGuard::Epoch, 7)); },
       clear + "(" + pending + " AND (execution_claims.epoch = $3))",
       {Null(BindType::Int8), T("j"), I8(7)}},
  });
}

class ExecutionClaimsDbTest : public StatementDbTest {
 protected:
  // Inserts a claim with a fixed claim time of 1. Passing no deadline leaves that column NULL, the
  // state in which there is nothing to clear.
  void claim(std::string_view job, std::string_view worker, std::int64_t epoch, std::optional<std::int64_t> deadline) {
    EXPECT_EQ(exec(insert_execution_claims(d(), InsertRow()
                                                    .value(execution_claims::job_id, text(job))
                                                    .value(execution_claims::worker_id, text(worker))
                                                    .value(execution_claims::claimed_at, int8(1))
                                                    .value(execution_claims::epoch, int8(epoch))
                                                    .value(execution_claims::settle_deadline_ms, opt_int8(deadline)))),
              1);
  }
  // Folds a claim into one string such as "first/2/-", worker, epoch and deadline. COALESCE is
  // needed because joining a NULL would turn the whole string into NULL. A failed query is
  // recorded and returns an empty vector.
  std::vector<std::string> row(std::string_view job) {
    auto got = db().strings(
        "SELECT worker_id || '/' || CAST(epoch AS text) || '/' || COALESCE(CAST(settle_deadline_ms AS text), '-') "
        "FROM execution_claims WHERE job_id = '" +
        std::string(job) + "'");
    EXPECT_TRUE(got) << got.error().display();
    return got ? *got : std::vector<std::string>{};
  }
};

// Both calls name the same old owner. The first changes worker_id, so the condition of the second
// no longer matches and it updates 0 rows. The epoch therefore stays 2 and never becomes 3.
TEST_P(ExecutionClaimsDbTest, TakeOverHappensOnce) {
  claim("j", "gone", 1, std::nullopt);
  EXPECT_EQ(exec(update_execution_claims_claim(d(), "j", "gone", "first", 10, 2)), 1);
  EXPECT_EQ(exec(update_execution_claims_claim(d(), "j", "gone", "second", 11, 3)), 0);
  EXPECT_EQ(row("j"), std::vector<std::string>{"first/2/-"});
}

TEST_P(ExecutionClaimsDbTest, SettleDeadlineGuards) {
  claim("a", "w", 5, 100);
  claim("b", "w", 5, std::nullopt);
  // The deadline is 100, so a limit of 99 is too early, and epoch 4 does not match the claim's 5.
  // Neither call may change the row, or the next one would find nothing to clear.
  EXPECT_EQ(exec(update_execution_claims_settle_deadline(d(), "a", SettleDeadlineGuard::DeadlineAtMost, 99)), 0);
  EXPECT_EQ(exec(update_execution_claims_settle_deadline(d(), "a", SettleDeadlineGuard::Epoch, 4)), 0);
  // The limit is inclusive: a deadline of 100 counts as passed at 100.
  EXPECT_EQ(exec(update_execution_claims_settle_deadline(d(), "a", SettleDeadlineGuard::DeadlineAtMost, 100)), 1);
  // Only the deadline is gone; worker and epoch are kept, so the claim itself still stands.
  EXPECT_EQ(row("a"), std::vector<std::string>{"w/5/-"});
  EXPECT_EQ(exec(update_execution_claims_settle_deadline(d(), "a")), 0) << "already cleared";
  EXPECT_EQ(exec(update_execution_claims_settle_deadline(d(), "b")), 0) << "never had one";
}

// Runs each database test once per dialect, with the dialect's name in the test name.
INSTANTIATE_TEST_SUITE_P(BothDialects, ExecutionClaimsDbTest,
                         ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres), testing::dialect_name);

}  // namespace
}  // namespace tarvok::sql

// The PostgreSQL connection wrapper on a real server: binary parameters and results, simple
// queries, the storage error kinds, prepared statements, statements sent together that commit one
// by one, run in an open transaction or as one of their own, the remembered search path, and the
// pool's test of a connection that sat idle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "storage/postgres/connection.hpp"
#include "storage/postgres/pool.hpp"
#include "support/pg_test_schema.hpp"

namespace tarvok {
namespace {

// Runs the connection wrapper and its pool against a live server and checks values, error kinds
// and the transaction state left behind. be64 gives a bigint in PostgreSQL's binary form, most
// significant byte first, and serves both to send parameters and to compare results; 42 becomes
// seven zero bytes and 0x2A. Most tests work on the fixture's db() and open a second connection
// where it matters what has been committed. Grouped statements are tried in three modes: each
// committing alone, inside a transaction already opened, and as a transaction of their own.
std::string be64(std::int64_t v) {
  std::string out(8, '\0');
  // Unsigned, so that the shifts bring in zeros; -5 comes out as seven 0xFF bytes and 0xFB.
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xFF);
  return out;
}

class PgConnectionTest : public testing::PgSchemaTest {};

TEST_F(PgConnectionTest, BinaryParametersAndResultsRoundTrip) {
  ASSERT_TRUE(db().execute("CREATE TABLE v (i bigint, t text, b bytea, n text)"));
  // The length is given because the text starts with a zero byte, at which a plain literal would
  // end and leave the string empty.
  const std::string bytes("\0\x01\xff", 3);
  // The last field asks for binary format, and a missing value is sent as SQL NULL.
  const PgParam params[] = {
      {pg_oid::kInt8, be64(-5), 1},
      {pg_oid::kText, std::string("h\xc3\xa9"), 1},
      {pg_oid::kBytea, bytes, 1},
      {pg_oid::kText, std::nullopt, 1},
  };
  // The four parameters are used twice, so one statement inserts two equal rows.
  auto inserted = db().query("INSERT INTO v VALUES ($1, $2, $3, $4), ($1, $2, $3, $4)", params);
  ASSERT_TRUE(inserted) << inserted.error().display();
  EXPECT_EQ(inserted->affected_rows(), 2);

  auto rows = db().query("SELECT i, t, b, n FROM v");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->rows(), 2);
  ASSERT_EQ(rows->columns(), 4);
  // Results arrive in binary too, so the bigint is compared with its eight bytes and not with
  // "-5".
  EXPECT_EQ(rows->value(0, 0), be64(-5));
  EXPECT_EQ(rows->value(0, 1), "h\xc3\xa9");
  EXPECT_EQ(rows->value(0, 2), bytes);
  EXPECT_TRUE(rows->is_null(0, 3));
  EXPECT_EQ(rows->column_type(0), pg_oid::kInt8);
  EXPECT_EQ(rows->column_type(2), pg_oid::kBytea);
  EXPECT_EQ(rows->column_index("b"), 2);
}

TEST_F(PgConnectionTest, ColumnNamesMatchExactly) {
  // The server keeps the case of a quoted alias and folds an unquoted one to lower case, so the
  // two columns differ only in case and a lookup that ignored it could return the wrong one.
  auto rows = db().query(R"(SELECT 1 AS "Count", 2 AS count)");
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->column_index("count"), 1);
  EXPECT_EQ(rows->column_index("Count"), 0);
  EXPECT_EQ(rows->column_index("COUNT"), std::nullopt);
}

TEST_F(PgConnectionTest, TextParameterIsTypedByTheServer) {
  // Type 0 leaves the type to the server and format 0 sends the value as text, so "41" is read as
  // the bigint that the cast asks for.
  const PgParam param{0, std::string("41"), 0};
  auto rows = db().query("SELECT $1::bigint + 1 AS n", std::span(&param, 1));
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->value(0, 0), be64(42));
}

TEST_F(PgConnectionTest, FailuresCarryTheirKind) {
  // Several statements in one string need the simple query path. The row in f refers to row 1 of
  // p, which is what makes the DELETE below fail.
  ASSERT_TRUE(
      db().execute("CREATE TABLE p (id integer PRIMARY KEY, n text NOT NULL, c integer CHECK (c > 0)); "
                   "CREATE TABLE f (p integer REFERENCES p (id) ON DELETE RESTRICT); INSERT INTO p VALUES (1, 'x', 1); "
                   "INSERT INTO f VALUES (1)"));
  struct Case {
    const char* sql;
    StorageErrorKind kind;
  };
  const Case cases[] = {
      {"INSERT INTO p VALUES (1, 'x', 1)", StorageErrorKind::UniqueViolation},
      {"INSERT INTO p VALUES (2, NULL, 1)", StorageErrorKind::NotNullViolation},
      {"INSERT INTO p VALUES (3, 'x', 0)", StorageErrorKind::CheckViolation},
      {"INSERT INTO f VALUES (99)", StorageErrorKind::ForeignKeyViolation},
      {"DELETE FROM p", StorageErrorKind::ForeignKeyViolation},  // the server reports RESTRICT as 23503
      {"CREATE TABLE p (id integer)", StorageErrorKind::DuplicateObject},
      {"CREATE TYPE p AS (a integer)", StorageErrorKind::DuplicateObject},  // the table's row type
      {"CREATE SCHEMA public", StorageErrorKind::DuplicateObject},
      {"SELEC 1", StorageErrorKind::Other},
  };
  for (const Case& c : cases) {
    // Each statement goes through the simple and the parameter path. A failed statement leaves
    // nothing behind, so the second run meets the same tables.
    for (bool simple : {true, false}) {
      CoreError error = simple ? db().execute(c.sql).error() : db().query(c.sql).error();
      const auto* storage = error.get<core_error::Storage>();
      ASSERT_NE(storage, nullptr);
      EXPECT_EQ(storage->kind, c.kind) << c.sql << ": " << storage->message;
    }
  }
  EXPECT_EQ(db().execute("SELEC 1").error().display(), R"(storage error: syntax error at or near "SELEC")");
}

TEST_F(PgConnectionTest, SimpleQueryRunsEveryStatementAndStopsAtTheFirstError) {
  ASSERT_TRUE(db().execute("CREATE TABLE a (x integer); INSERT INTO a VALUES (1); INSERT INTO a VALUES (2)"));
  EXPECT_FALSE(
      db().execute("BEGIN; INSERT INTO a VALUES (3); INSERT INTO nowhere VALUES (1); INSERT INTO a VALUES (4)"));
  // The explicit BEGIN keeps the transaction open after the error, and it accepts no further work
  // until it is rolled back.
  EXPECT_EQ(db().transaction_state(), PgTransactionState::InFailedTransaction);
  ASSERT_TRUE(db().execute("ROLLBACK"));
  EXPECT_EQ(db().transaction_state(), PgTransactionState::Idle);
  auto rows = db().query("SELECT count(*) FROM a");
  ASSERT_TRUE(rows);
  // Only the rows 1 and 2 from the first call remain: 3 was rolled back and 4 was never run.
  EXPECT_EQ(rows->value(0, 0), be64(2));
}

std::string current_schema(PgConnection& conn) {
  // Cast to text because the function returns the type name.
  auto rows = conn.query("SELECT current_schema()::text");
  // A failed query turns into a text that matches no schema name, so the caller's comparison fails
  // and shows it.
  return rows && rows->rows() == 1 ? std::string(rows->value(0, 0)) : "<no answer>";
}

TEST_F(PgConnectionTest, PreparedStatementsRunAgainWithNewValuesAndParameterTypes) {
  ASSERT_TRUE(db().execute("CREATE TABLE v (i bigint)"));
  // The same text runs three times with new values, leaving one 7 and two 8s for the count at the
  // end.
  for (std::int64_t i : {7, 8, 8}) {
    const PgParam param{pg_oid::kInt8, be64(i), 1};
    ASSERT_TRUE(db().query("INSERT INTO v VALUES ($1)", std::span(&param, 1), PgPlan::Cached));
  }
  // A failed transaction does not take the prepared statements with it.
  ASSERT_TRUE(db().execute("BEGIN"));
  EXPECT_FALSE(db().query("SELECT * FROM nowhere", {}, PgPlan::Cached));
  ASSERT_TRUE(db().execute("ROLLBACK"));
  // One text with two parameter types: each type gets its own prepared statement.
  struct Case {
    std::uint32_t type;
    std::string value;
  };
  // Going back to bigint after text shows that the second type did not displace the first. If
  // statements were told apart by their text alone, the text value would meet a statement prepared
  // for a bigint.
  const Case cases[] = {{pg_oid::kInt8, be64(8)}, {pg_oid::kText, "8"}, {pg_oid::kInt8, be64(7)}};
  for (const Case& c : cases) {
    const PgParam param{c.type, c.value, 1};
    auto rows = db().query("SELECT $1", std::span(&param, 1), PgPlan::Cached);
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(rows->column_type(0), c.type);
    EXPECT_EQ(rows->value(0, 0), c.value);
  }
  const PgParam eight{pg_oid::kInt8, be64(8), 1};
  auto counted = db().query("SELECT count(*) FROM v WHERE i = $1", std::span(&eight, 1), PgPlan::Cached);
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(counted->value(0, 0), be64(2));
}

TEST_F(PgConnectionTest, StatementsSentTogetherCommitOneByOne) {
  ASSERT_TRUE(db().execute("CREATE TABLE a (x bigint)"));
  // A second session sees committed rows only, which is how the test tells a commit from a row
  // visible just to its writer.
  auto other = schema().connect();
  ASSERT_TRUE(other) << other.error().display();
  for (std::int64_t round : {1, 2}) {  // the second round runs the prepared text again
    const PgParam x{pg_oid::kInt8, be64(round), 1};
    const PgPipelined statements[] = {
        {"INSERT INTO a VALUES ($1)", std::span(&x, 1), PgPlan::Cached},
        {"INSERT INTO a VALUES (1 / 0)", {}, PgPlan::OneShot},
        {"SELECT count(*) FROM a", {}, PgPlan::Cached},
    };
    auto outcomes = db().query_each(statements);
    // The outer result covers the exchange as a whole; each statement's own success or error is in
    // its element.
    ASSERT_TRUE(outcomes) << outcomes.error().display();
    ASSERT_EQ(outcomes->size(), 3U);
    ASSERT_TRUE((*outcomes)[0]) << (*outcomes)[0].error().display();
    EXPECT_EQ((*outcomes)[0]->affected_rows(), 1);
    // The failure is the second statement's alone: the one after it still ran.
    ASSERT_FALSE((*outcomes)[1]);
    EXPECT_NE((*outcomes)[1].error().display().find("division by zero"), std::string::npos);
    ASSERT_TRUE((*outcomes)[2]) << (*outcomes)[2].error().display();
    // One row is added per round, so the count is 1 and then 2, although the statement in between
    // failed.
    EXPECT_EQ((*outcomes)[2]->value(0, 0), be64(round));
    EXPECT_EQ(db().transaction_state(), PgTransactionState::Idle);
    // The first insert committed on its own, whatever came after it.
    auto seen = other->query("SELECT count(*) FROM a");
    ASSERT_TRUE(seen) << seen.error().display();
    EXPECT_EQ(seen->value(0, 0), be64(round));
  }
}

TEST_F(PgConnectionTest, StatementsThatCommitOneByOneAreRefusedInsideATransaction) {
  ASSERT_TRUE(db().execute("CREATE TABLE a (x bigint)"));
  const PgPipelined insert[] = {{"INSERT INTO a VALUES (1)", {}, PgPlan::OneShot}};
  // A transaction can be open in two ways: BEGIN already sent, or only noted to go out with the
  // next statement. Both must be refused, since statements inside a transaction cannot commit one
  // by one.
  for (bool opened_on_the_server : {true, false}) {
    if (opened_on_the_server) {
      ASSERT_TRUE(db().execute("BEGIN"));
    } else {
      db().begin_with_next_statement();
    }
    EXPECT_FALSE(db().query_each(insert));
    // Passing false rolls back, which also clears a BEGIN that was noted but not yet sent.
    ASSERT_TRUE(db().end_transaction(false));
  }
  auto rows = db().query("SELECT count(*) FROM a");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->value(0, 0), be64(0));
}

TEST_F(PgConnectionTest, StatementsSentTogetherInATransactionStopAtTheFirstFailure) {
  ASSERT_TRUE(db().execute("CREATE TABLE a (x bigint); CREATE SEQUENCE s"));
  const PgParam two{pg_oid::kInt8, be64(2), 1};
  // nextval is not undone by a rollback: it shows whether the statement after a failure ran.
  const PgPipelined failing[] = {
      {"INSERT INTO a VALUES (1)", {}, PgPlan::OneShot},
      {"INSERT INTO a VALUES (1 / 0)", {}, PgPlan::Cached},
      {"SELECT nextval('s')", {}, PgPlan::OneShot},
  };
  const PgPipelined passing[] = {
      {"INSERT INTO a VALUES (1) RETURNING x", {}, PgPlan::OneShot},
      {"INSERT INTO a VALUES ($1)", std::span(&two, 1), PgPlan::Cached},
      {"SELECT count(*) FROM a", {}, PgPlan::Cached},
  };
  for (bool opened_on_the_server : {true, false}) {
    SCOPED_TRACE(opened_on_the_server ? "BEGIN sent before" : "BEGIN sent with them");
    // Opens the transaction in the way this turn of the loop tests, once for the failing and once
    // for the passing statements.
    auto open = [&] {
      if (opened_on_the_server) {
        ASSERT_TRUE(db().execute("BEGIN"));
      } else {
        db().begin_with_next_statement();
      }
    };
    open();
    auto failed = db().query_in_transaction(failing);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("division by zero"), std::string::npos) << failed.error().display();
    // The failure does not end the transaction: the caller has to, before it can open another.
    EXPECT_EQ(db().transaction_state(), PgTransactionState::InFailedTransaction);
    ASSERT_TRUE(db().end_transaction(false));

    open();
    auto results = db().query_in_transaction(passing);
    ASSERT_TRUE(results) << results.error().display();
    ASSERT_EQ(results->size(), 3U);
    // The insert's RETURNING gives its row back in its own result, separate from the results of
    // the statements after it.
    EXPECT_EQ((*results)[0].value(0, 0), be64(1));
    EXPECT_EQ((*results)[1].affected_rows(), 1);
    // Each statement sees the ones before it, in the one transaction.
    EXPECT_EQ((*results)[2].value(0, 0), be64(2));
    EXPECT_EQ(db().transaction_state(), PgTransactionState::InTransaction);
    // Rolled back although all statements passed, so the next turn starts with an empty table and
    // counts 2 again.
    ASSERT_TRUE(db().end_transaction(false));
  }
  // last_value is 1 both before and after the first nextval, so is_called is what tells them
  // apart. A false bool in binary is a single zero byte.
  auto ran = db().query("SELECT last_value, is_called FROM s");
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->value(0, 1), std::string(1, '\0'));  // nextval never ran
  // Outside a transaction nothing is sent.
  EXPECT_FALSE(db().query_in_transaction(passing));
  auto rows = db().query("SELECT count(*) FROM a");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->value(0, 0), be64(0));
}

TEST_F(PgConnectionTest, StatementsSentAsOneTransactionCommitTogetherOrNotAtAll) {
  ASSERT_TRUE(db().execute("CREATE TABLE a (x bigint)"));
  auto other = schema().connect();
  ASSERT_TRUE(other) << other.error().display();
  // On failure this returns the error text, so the comparison fails and shows the reason.
  auto count_seen_by_other = [&] {
    auto seen = other->query("SELECT count(*) FROM a");
    return seen ? std::string(seen->value(0, 0)) : seen.error().display();
  };
  // A setting made for the transaction by its first statement holds for the ones after it.
  const PgPipelined passing[] = {
      {"SELECT set_config('synchronous_commit', 'off', true)", {}, PgPlan::Cached},
      {"INSERT INTO a VALUES (1)", {}, PgPlan::Cached},
      {"SELECT current_setting('synchronous_commit'), count(*) FROM a", {}, PgPlan::Cached},
  };
  const PgPipelined failing[] = {
      {"INSERT INTO a VALUES (2)", {}, PgPlan::Cached},
      {"INSERT INTO a VALUES (1 / 0)", {}, PgPlan::OneShot},
      {"INSERT INTO a VALUES (3)", {}, PgPlan::OneShot},
  };
  for (int round : {1, 2}) {  // the second round runs the prepared texts again
    SCOPED_TRACE(round);
    auto results = db().query_as_one_transaction(passing);
    ASSERT_TRUE(results) << results.error().display();
    ASSERT_EQ(results->size(), 3U);
    EXPECT_EQ((*results)[2].value(0, 0), "off");
    // The insert of this round is visible to the statement after it, and the rounds before have
    // committed: 1, then 2.
    EXPECT_EQ((*results)[2].value(0, 1), be64(round));
    EXPECT_EQ(db().transaction_state(), PgTransactionState::Idle);
    // Seen from the other session, so the transaction had committed by the time the call returned.
    EXPECT_EQ(count_seen_by_other(), be64(round));
    // The setting ended with the transaction.
    auto after = db().query("SELECT current_setting('synchronous_commit')");
    ASSERT_TRUE(after) << after.error().display();
    // Relies on the server's own setting being on; an off here would mean that the setting
    // outlived its transaction.
    EXPECT_EQ(after->value(0, 0), "on");

    auto failed = db().query_as_one_transaction(failing);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("division by zero"), std::string::npos) << failed.error().display();
    // Rolled back whole, the insert before the failure included, and the connection is free again.
    EXPECT_EQ(db().transaction_state(), PgTransactionState::Idle);
    EXPECT_EQ(count_seen_by_other(), be64(round));
  }
  // Inside a transaction nothing is sent.
  for (bool opened_on_the_server : {true, false}) {
    if (opened_on_the_server) {
      ASSERT_TRUE(db().execute("BEGIN"));
    } else {
      db().begin_with_next_statement();
    }
    EXPECT_FALSE(db().query_as_one_transaction(passing));
    ASSERT_TRUE(db().end_transaction(false));
  }
  // One row from each of the two passing rounds, and none from the failing or refused calls.
  EXPECT_EQ(count_seen_by_other(), be64(2));
}

TEST_F(PgConnectionTest, TheSearchPathIsRememberedOnlyOnceItCommitted) {
  // Sets a committed path that differs from the test's schema, so there is something for the
  // rollback to return to.
  ASSERT_TRUE(db().use_schema("pg_catalog"));
  EXPECT_EQ(current_schema(db()), "pg_catalog");
  ASSERT_TRUE(db().execute("BEGIN"));
  ASSERT_TRUE(db().use_schema(schema().name()));
  // The server undoes the path along with the transaction, so the connection must not go on
  // believing that the test's schema is set.
  ASSERT_TRUE(db().execute("ROLLBACK"));
  EXPECT_EQ(current_schema(db()), "pg_catalog");
  // Had the rolled back path been remembered, this call could be skipped as already done and the
  // session would stay on pg_catalog.
  ASSERT_TRUE(db().use_schema(schema().name()));
  EXPECT_EQ(current_schema(db()), schema().name());
}

TEST_F(PgConnectionTest, APooledConnectionWhoseSessionEndedWhileIdleIsReplaced) {
  // Shared between the test and the pool's clock function, so the test can move the pool's time on
  // without sleeping.
  auto at = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  PgPoolConfig config;
  config.conninfo = testing::pg_test_url();
  // With room for one connection, the second get has to deal with the same one that the first get
  // used.
  config.max_size = 1;
  config.clock = [at] { return *at; };
  auto pool = PgPool::build(config);
  ASSERT_TRUE(pool) << pool.error().display();
  std::string pid;
  {
    // Goes back to the pool at the end of this scope, and from then on counts as idle.
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn) << conn.error().display();
    auto rows = (*conn)->query("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(rows);
    pid = std::string(rows->value(0, 0));
  }
  const PgParam param{pg_oid::kText, pid, 1};
  // Ended from another session, so the pool gets no notice of it. The call only signals the
  // backend and returns before that has gone.
  ASSERT_TRUE(db().query("SELECT pg_terminate_backend($1::int)", std::span(&param, 1)));
  // Polls for up to 200 times 10 ms, about 2 s, until the backend has left the activity view, so
  // that the pool really meets a dead session.
  for (int i = 0; i < 200; ++i) {
    auto left = db().query("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", std::span(&param, 1));
    ASSERT_TRUE(left);
    if (left->value(0, 0) == be64(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *at += config.test_after_idle;
  // The clock now stands test_after_idle later, so the pool tests the connection before handing it
  // out, finds its session ended and opens a new one.
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn) << conn.error().display();
  auto rows = (*conn)->query("SELECT pg_backend_pid()::text");
  ASSERT_TRUE(rows) << rows.error().display();
  // A different backend pid proves that this is a new session.
  EXPECT_NE(rows->value(0, 0), pid);
}

TEST(PgConnectionConnect, UnreachableServerIsAConnectionLoss) {
  // Port 1 on the local host normally has no listener, so the connection is refused at once; the
  // timeout bounds the wait where it is not.
  auto conn = PgConnection::connect("postgresql://postgres@127.0.0.1:1/postgres?connect_timeout=2");
  ASSERT_FALSE(conn);
  const auto* storage = conn.error().get<core_error::Storage>();
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->kind, StorageErrorKind::ConnectionLost);
  // libpq's own messages may contain line breaks, and the error shown must be a single line.
  EXPECT_EQ(conn.error().display().find('\n'), std::string::npos) << conn.error().display();
}

}  // namespace
}  // namespace tarvok

// The PostgreSQL connection wrapper on a real server: binary parameters and results, simple
// queries, and the storage error kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "storage/postgres/connection.hpp"
#include "support/pg_test_schema.hpp"

namespace tarvok {
namespace {

std::string be64(std::int64_t v) {
  std::string out(8, '\0');
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xFF);
  return out;
}

class PgConnectionTest : public testing::PgSchemaTest {};

TEST_F(PgConnectionTest, BinaryParametersAndResultsRoundTrip) {
  ASSERT_TRUE(db().execute("CREATE TABLE v (i bigint, t text, b bytea, n text)"));
  const std::string bytes("\0\x01\xff", 3);
  const PgParam params[] = {
      {pg_oid::kInt8, be64(-5), 1},
      {pg_oid::kText, std::string("h\xc3\xa9"), 1},
      {pg_oid::kBytea, bytes, 1},
      {pg_oid::kText, std::nullopt, 1},
  };
  auto inserted = db().query("INSERT INTO v VALUES ($1, $2, $3, $4), ($1, $2, $3, $4)", params);
  ASSERT_TRUE(inserted) << inserted.error().display();
  EXPECT_EQ(inserted->affected_rows(), 2);

  auto rows = db().query("SELECT i, t, b, n FROM v");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->rows(), 2);
  ASSERT_EQ(rows->columns(), 4);
  EXPECT_EQ(rows->value(0, 0), be64(-5));
  EXPECT_EQ(rows->value(0, 1), "h\xc3\xa9");
  EXPECT_EQ(rows->value(0, 2), bytes);
  EXPECT_TRUE(rows->is_null(0, 3));
  EXPECT_EQ(rows->column_type(0), pg_oid::kInt8);
  EXPECT_EQ(rows->column_type(2), pg_oid::kBytea);
  EXPECT_EQ(rows->column_index("b"), 2);
}

TEST_F(PgConnectionTest, ColumnNamesMatchExactly) {
  auto rows = db().query(R"(SELECT 1 AS "Count", 2 AS count)");
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->column_index("count"), 1);
  EXPECT_EQ(rows->column_index("Count"), 0);
  EXPECT_EQ(rows->column_index("COUNT"), std::nullopt);
}

TEST_F(PgConnectionTest, TextParameterIsTypedByTheServer) {
  const PgParam param{0, std::string("41"), 0};
  auto rows = db().query("SELECT $1::bigint + 1 AS n", std::span(&param, 1));
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->value(0, 0), be64(42));
}

TEST_F(PgConnectionTest, FailuresCarryTheirKind) {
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
      {"SELEC 1", StorageErrorKind::Other},
  };
  for (const Case& c : cases) {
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
  EXPECT_EQ(db().transaction_state(), PgTransactionState::InFailedTransaction);
  ASSERT_TRUE(db().execute("ROLLBACK"));
  EXPECT_EQ(db().transaction_state(), PgTransactionState::Idle);
  auto rows = db().query("SELECT count(*) FROM a");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->value(0, 0), be64(2));
}

TEST(PgConnectionConnect, UnreachableServerIsAConnectionLoss) {
  auto conn = PgConnection::connect("postgresql://postgres@127.0.0.1:1/postgres?connect_timeout=2");
  ASSERT_FALSE(conn);
  const auto* storage = conn.error().get<core_error::Storage>();
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->kind, StorageErrorKind::ConnectionLost);
  EXPECT_EQ(conn.error().display().find('\n'), std::string::npos) << conn.error().display();
}

}  // namespace
}  // namespace tarvok

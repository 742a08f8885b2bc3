// Reading columns by name: the decoding rules and failure texts on both engines.
#include <gtest/gtest.h>

#include <string>

#include "migrations/core_migrations.hpp"
#include "storage/postgres/migration_session.hpp"
#include "storage/sql_common/migration_driver.hpp"
#include "storage/sql_common/row_readers.hpp"
#include "storage/sqlite/migration_session.hpp"
#include "storage/sqlite/named_columns.hpp"
#include "support/pg_test_schema.hpp"
#include "support/sqlite_test_file.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kMissing = "storage error: Column `count` was not present in query";
constexpr std::string_view kNull = "storage error: Unexpected null for non-null column";
// This text and the next are expected only from Postgres, where the reader sees raw bytes and
// checks their length; the missing-column and null texts are shared by both engines.
constexpr std::string_view kShort =
    "storage error: fewer than 8 bytes received while decoding a 64-bit integer: was a 32-bit integer expression "
    "declared as a 64-bit one?";
constexpr std::string_view kLong =
    "storage error: more than 8 bytes received while decoding a 64-bit integer: was an expression of another type "
    "declared as a 64-bit integer?";

// A value or the display text of its failure.
template <class T>
std::string shown(const Result<T>& r) {
  if (!r) return r.error().display();
  // Must be decided at compile time: std::to_string has no overload for std::string, so a plain if
  // would not compile for text results.
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    return std::to_string(*r);
  }
}

TEST(CheckUtf8, NamesWhereAndHow) {
  struct Case {
    std::string bytes;
    std::string_view want;
  };
  // The index is where the bad sequence starts, and the length counts the bytes that were still a
  // valid beginning. In ab e2 82 28 the sequence starts at 2 and breaks at its third byte, hence 2
  // bytes from index 2. A sequence cut off by the end of the input is called incomplete instead.
  const Case cases[] = {
      {"plain", ""},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},
      {"\xc3\x28", "storage error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe2\x82\x28", "storage error: invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xc0\x80", "storage error: invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xed\xa0\x80", "storage error: invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xf4\x90\x80\x80", "storage error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xe2\x82", "storage error: incomplete utf-8 byte sequence from index 1"},
  };
  for (const Case& c : cases) {
    auto r = check_utf8(c.bytes);
    // An empty string stands for accepted input, so both outcomes compare as text.
    EXPECT_EQ(r ? std::string() : r.error().display(), c.want) << c.want;
  }
}

class SqliteRowReaderTest : public testing::SqliteFileTest {
 protected:
  // The by-name reads of `column` on the first row of `sql`.
  std::pair<std::string, std::string> read(const std::string& sql, std::string_view column = "count") {
    auto stmt = conn().prepare_uncached(sql);
    EXPECT_TRUE(stmt) << stmt.error().display();
    // Both readers look at the current row, so the statement has to be stepped onto it first.
    EXPECT_TRUE(*stmt->step());
    return {shown(sqlite_bigint_by_name(*stmt, column)), shown(sqlite_text_by_name(*stmt, column))};
  }
};

TEST_F(SqliteRowReaderTest, DecodesByNameWithTheEnginesConversions) {
  struct Case {
    std::string sql;
    std::string bigint, text;
  };
  // SQLite converts on reading: 2.9 and -2.9 are cut towards zero to 2 and -2, and text that is
  // not a number reads as 0. Null would also convert to 0, so it has to be detected separately.
  // Names match by exact case, so "Count" is not count. The bytes c3 28 pass as a number but fail
  // the UTF-8 check as text.
  const Case cases[] = {
      {"SELECT 3 AS count", "3", "3"},
      {"SELECT '3' AS count", "3", "3"},
      {"SELECT 2.9 AS count", "2", "2.9"},
      {"SELECT -2.9 AS count", "-2", "-2.9"},
      {"SELECT 'abc' AS count", "0", "abc"},
      {"SELECT NULL AS count", std::string(kNull), std::string(kNull)},
      {R"(SELECT 1 AS "Count")", std::string(kMissing), std::string(kMissing)},
      {"SELECT CAST(x'C328' AS text) AS count", "0", "storage error: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    auto [bigint, text] = read(c.sql);
    EXPECT_EQ(bigint, c.bigint) << c.sql;
    EXPECT_EQ(text, c.text) << c.sql;
  }
}

TEST_F(SqliteRowReaderTest, CountAndVersionRows) {
  auto count = [&] {
    auto stmt = conn().prepare_uncached(kSqliteIsMigratedQuery);
    EXPECT_TRUE(stmt);
    return shown(read_count_row_sqlite(*stmt));
  };
  // On a fresh database the query still returns a row, holding 0, although no migration has
  // created the ledger yet.
  EXPECT_EQ(count(), "0");
  auto applied = run_migrations_sqlite(conn(), kCoreLedger, core_migrations());
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(count(), "1");

  // A query without rows is an error of its own and is not taken for a count of 0.
  auto none = conn().prepare_uncached("SELECT 1 AS count WHERE 0");
  ASSERT_TRUE(none);
  EXPECT_EQ(shown(read_count_row_sqlite(*none)), "storage error: Record not found");

  auto versions = load_applied_versions_sqlite(conn(), applied_versions_query(kCoreLedger, SqlDialect::Sqlite));
  ASSERT_TRUE(versions) << versions.error().display();
  // The ledger holds one row for each core migration after a full run.
  EXPECT_EQ(versions->size(), core_migrations().size());
  // The version is looked up by column name, so a query that calls it something else fails even
  // though it has a single column.
  auto bad = load_applied_versions_sqlite(conn(), "SELECT 1 AS vers");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "storage error: Column `version` was not present in query");
}

class PgRowReaderTest : public testing::PgSchemaTest {
 protected:
  // Reads row 0 in both forms, so the query must return a row. A failed query gives two empty
  // strings, which keeps the failed result from being dereferenced.
  std::pair<std::string, std::string> read(const std::string& sql, std::string_view column = "count") {
    auto result = db().query(sql);
    EXPECT_TRUE(result) << result.error().display();
    if (!result) return {};
    return {shown(pg_bigint_by_name(*result, 0, column)), shown(pg_text_by_name(*result, 0, column))};
  }
};

TEST_F(PgRowReaderTest, DecodesTheWireFormByName) {
  struct Case {
    std::string sql;
    std::string bigint, text;
  };
  // Postgres sends values in binary and nothing is converted. The bigint -7 starts with the byte
  // ff, which is not UTF-8, while the count 2 is seven zero bytes and 02, which is. A plain 5 is a
  // 4-byte integer and too short; the 11 letters and spaces of the greeting take 13 bytes and are
  // too long. Expected strings with zero bytes need an explicit length, or they would end at the
  // first one.
  const Case cases[] = {
      {"SELECT CAST(-7 AS bigint) AS count", "-7", "storage error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"SELECT COUNT(*) AS count FROM (VALUES (1), (2)) AS v", "2", std::string("\0\0\0\0\0\0\0\x02", 8)},
      {"SELECT 5 AS count", std::string(kShort), std::string("\0\0\0\x05", 4)},  // integer is 4 bytes
      {R"(SELECT '\x000102030405060708'::bytea AS count)", std::string(kLong),
       std::string("\0\x01\x02\x03\x04\x05\x06\x07\x08", 9)},
      {"SELECT 'héllo wörld'::text AS count", std::string(kLong), "héllo wörld"},
      {R"(SELECT '\xc328'::bytea AS count)", std::string(kShort),
       "storage error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"SELECT NULL::bigint AS count", std::string(kNull), std::string(kNull)},
      {R"(SELECT 1::bigint AS "Count")", std::string(kMissing), std::string(kMissing)},
  };
  for (const Case& c : cases) {
    auto [bigint, text] = read(c.sql);
    EXPECT_EQ(bigint, c.bigint) << c.sql;
    EXPECT_EQ(text, c.text) << c.sql;
  }
}

TEST_F(PgRowReaderTest, CountAndVersionRows) {
  auto count = [&] {
    auto result = db().query(kPgIsMigratedQuery);
    EXPECT_TRUE(result) << result.error().display();
    // An empty string on failure cannot be mistaken for a count such as "0".
    return result ? shown(read_count_row_pg(*result)) : std::string();
  };
  EXPECT_EQ(count(), "0");
  auto applied = run_migrations_pg(db(), kCoreLedger, core_migrations());
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(count(), "1");

  // The query itself succeeds with an empty result; the missing row is reported by the reader.
  auto none = db().query("SELECT 1::bigint AS count WHERE false");
  ASSERT_TRUE(none);
  EXPECT_EQ(shown(read_count_row_pg(*none)), "storage error: Record not found");

  auto versions = load_applied_versions_pg(db(), applied_versions_query(kCoreLedger, SqlDialect::Postgres));
  ASSERT_TRUE(versions) << versions.error().display();
  EXPECT_EQ(versions->size(), core_migrations().size());
}

// Pins the exact size of both texts in bytes, so even a change of spacing in either query shows up
// here.
TEST(FixedQueryTexts, LengthsAsSent) {
  EXPECT_EQ(kPgIsMigratedQuery.size(), 130u);
  EXPECT_EQ(kSqliteIsMigratedQuery.size(), 95u);
}

}  // namespace
}  // namespace tarvok

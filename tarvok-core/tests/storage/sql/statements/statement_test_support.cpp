/*
 * Renders a golden case once for each dialect and compares text, binds and cache flag, without a
 * database. The fixture helpers do run statements: they go through the inherited rows() and db(),
 * so a database error fails the test.
 */
#include "storage/sql/statements/statement_test_support.hpp"

namespace tarvok::sql::stmt_test {

void check_golden(const GoldenCase& c) {
  for (SqlDialect dialect : {PG, LITE}) {
    SCOPED_TRACE(std::string(c.name) + (dialect == PG ? " [pg]" : " [sqlite]"));
    const bool pg = dialect == PG;
    const std::string want_sql = pg ? c.pg_sql : c.sqlite_sql.value_or(golden::sqlite_text(c.pg_sql));
    // SQLite falls back to the PostgreSQL binds, so a case whose lists expand to one bind per
    // element has to give its own list.
    const std::vector<Bind>& want_binds = pg ? c.pg_binds : c.sqlite_binds ? *c.sqlite_binds : c.pg_binds;
    Rendered r = c.build(dialect);
    EXPECT_EQ(r.sql, want_sql);
    EXPECT_EQ(r.binds, want_binds) << "got " << debug_binds(r.binds) << "\nwant " << debug_binds(want_binds);
    EXPECT_EQ(r.cacheable, pg ? c.pg_cacheable : c.sqlite_cacheable);
  }
}

std::vector<std::string> StatementDbTest::texts(const Rendered& r) {
  return rows<std::string>(r, [](auto& row) { return row.text(); });
}

std::int64_t StatementDbTest::count(const Rendered& r) {
  std::vector<std::int64_t> got = rows<std::int64_t>(r, [](auto& row) { return row.int8(); });
  EXPECT_FALSE(got.empty()) << r.sql;
  return got.empty() ? -1 : got.front();
}

void StatementDbTest::sql(std::string_view text) {
  auto done = db().execute(text);
  ASSERT_TRUE(done) << text << ": " << done.error().display();
}

}  // namespace tarvok::sql::stmt_test

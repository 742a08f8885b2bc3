/*
 * Compares rendered statements with their expected text, binds and cacheability, and runs rendered
 * statements on a migrated database. Golden cases need no database, while the fixture picks the
 * PostgreSQL or SQLite binding by the dialect of the test at hand.
 */
#include "sql_statements/statement_test_support.hpp"

#include <regex>

#include "migrations/core_migrations.hpp"

namespace tarvok::sql::testing {

// `"id" = $1` becomes `id` in backquotes, then = ?. The numbers are lost, so the result fits the
// same binds only if each $n appears once and in rising order. Double quotes inside string
// literals are changed too.
std::string sqlite_form_of(const std::string& pg_sql) {
  std::string out = std::regex_replace(pg_sql, std::regex(R"(\$[0-9]+)"), "?");
  for (char& c : out) {
    if (c == '"') c = '`';
  }
  return out;
}

void check_golden(const GoldenCase& c) {
  for (SqlDialect dialect : {PG, LITE}) {
    SCOPED_TRACE(std::string(c.name) + (dialect == PG ? " [pg]" : " [sqlite]"));
    const bool pg = dialect == PG;
    const std::string want_sql = pg ? c.pg_sql : c.sqlite_sql.value_or(sqlite_form_of(c.pg_sql));
    const std::vector<Bind>& want_binds = pg ? c.pg_binds : c.sqlite_binds ? *c.sqlite_binds : c.pg_binds;
    Rendered r = c.build(dialect);
    EXPECT_EQ(r.sql, want_sql);
    EXPECT_EQ(r.binds, want_binds) << "got " << debug_binds(r.binds) << "\nwant " << debug_binds(want_binds);
    EXPECT_EQ(r.cacheable, pg ? c.pg_cacheable : c.sqlite_cacheable);
  }
}

void StatementDbTest::SetUp() {
  BothDialectsTest::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // checked before `db()` is used.
  if (IsSkipped() || HasFatalFailure()) return;
  auto applied = db().migrate(kCoreLedger, core_migrations());
  ASSERT_TRUE(applied) << applied.error().display();
}

std::int64_t StatementDbTest::exec(const Rendered& r) {
  auto n = d() == SqlDialect::Postgres ? pg_execute(pg(), r) : sqlite_execute(lite(), r);
  EXPECT_TRUE(n) << debug_statement(r) << ": " << n.error().display();
  return n ? *n : -1;
}

std::vector<std::string> StatementDbTest::texts(const Rendered& r) {
  return rows<std::string>(r, [](auto& row) { return row.text(); });
}

std::int64_t StatementDbTest::count(const Rendered& r) {
  std::vector<std::int64_t> got = rows<std::int64_t>(r, [](auto& row) { return row.int8(); });
  EXPECT_FALSE(got.empty()) << r.sql;
  // Further rows are ignored; -1 cannot be mistaken for a real count.
  return got.empty() ? -1 : got.front();
}

void StatementDbTest::sql(std::string_view text) {
  auto done = db().execute(text);
  // ASSERT_TRUE leaves only this helper, so the calling test runs on after a failure.
  ASSERT_TRUE(done) << text << ": " << done.error().display();
}

}  // namespace tarvok::sql::testing
